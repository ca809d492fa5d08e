/*
 * Prompts for a base name, appends the extension and runs the repair on it with the current
 * output. The name stays in the global fName from prompt to repair, and the field editor works in
 * it directly. A guard keeps repairing set while the repair runs, which decides the status when
 * the program is left from behind the size notice; stopStatus carries an exit status to the main
 * menu's loop.
 */
#include "app/menu/fix_file.h"

#include <cstring>

#include "app/menu/field_editor.h"
#include "app/core/repair.h"
#include "app/menu/screen_output.h"
#include "btree/isam.h"
#include "platform/fatal.h"
#include "screen/dialog.h"
#include "screen/menus.h"
#include "screen/video.h"
#include "screen/windio.h"
#include "screen/window.h"

char fName[kFNameSize];

namespace {

const char kFileChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789$#&@!%()-{}_";

int stopStatus = -1;
bool repairing = false;

// Set while a repair runs, however it ends.
struct Repairing {
    Repairing() { repairing = true; }
    // Also clears the flag when a FatalStop unwinds through fix_file.
    ~Repairing() { repairing = false; }
    Repairing(const Repairing&) = delete;
    Repairing& operator=(const Repairing&) = delete;
};

}  // namespace

bool menu_repair_under_way() { return repairing; }

int menu_stop_status() { return stopStatus; }
void set_menu_stop_status(int status) { stopStatus = status; }

void clear_message_area() { fillscreen(10, 1, 24, 80, ' ', 7); }

int ask_file_name(int row, int column) {
    char allowed[sizeof kFileChars];
    std::memcpy(allowed, kFileChars, sizeof kFileChars);
    printone(row, column - 2, 175);
    cprintcenter(25, 40, 112, "Cursor keys to edit - ESCape to quit - RETURN to accept");
    WinRec* win = open_window(row, column, row + 6, column + 27, 1, gen_att, 0, gen_att & 15);
    printstring(row + 2, column + 2, "Enter name of mail file");
    printstring(row + 4, column + 7, "Name:         ");
    int got;
    for (;;) {
        got = input_alpha(row + 4, column + 13, 8, allowed, fName, 0, 0);
        // Escape empties the name too, so got is tested first; otherwise leaving the prompt would
        // bring up the error box.
        if (got != 0 && fName[0] == '\0') {
            dialog_error(20, 40, 1, "You must specify a file name");
            continue;
        }
        break;
    }
    close_window(win);
    return got;
}

void fix_file() {
    // The editor starts from what fName holds: a name kept as "BOX.DT" would otherwise become
    // "BOX.DT.DT".
    fName[0] = '\0';
    if (ask_file_name(4, 23) == 0) return;
    std::strncat(fName, ".DT", sizeof fName - std::strlen(fName) - 1);
    // The name as typed, in the current folder: the header's fileName holds exactly it. Record
    // 1's unreasonable index count ends the program with 255 once its box was answered.
    Repairing under_way;
    if (repair_mail_file({isam::current(), fName, repair_output()}) == RepairStatus::Fatal) fatal_stop(255);
}
