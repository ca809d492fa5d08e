// The program's start: display flag, start-up picture, title rows and the main menu.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/menu/menu.h"

#include "app/core/exit_status.h"
#include "app/menu/fix_file.h"
#include "app/menu/splash.h"
#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/console/pc.h"
#include "platform/fatal.h"
#include "platform/files/critical.h"
#include "platform/files/dosfile.h"
#include "screen/error.h"
#include "screen/menus.h"
#include "screen/popup.h"
#include "screen/video.h"
#include "screen/windio.h"
#include "screen/window.h"

MenuItem main_menu[2] = {
    {"Rebuild mail file ", 0, fix_file, nullptr, "Attempt to recover a mail file", 0},
    {"eXit File Repair", 1, exit_repair, nullptr, "Quit Parcelon file repair utility", 0},
};

namespace {
const char kConfigFile[] = "CONFIG.PCN";
}  // namespace

void exit_repair() {
    // A missing or read-only CONFIG.PCN is left alone: the choice is simply not stored.
    write_file_byte0(kConfigFile, static_cast<unsigned char>(mono & 0xFF));
    set_menu_stop_status(0);
}

namespace {

// q or Control-C behind the size notice of a terminal too small: the program ends as "eXit
// File Repair" ends it; during a repair, with the status of a stopped one and the line that
// says what to do next.
void leave_behind_size_notice() {
    exit_repair();
    if (menu_repair_under_way())
        fatal_stop(kStatusStopped,
                   std::string("Left while ") + fName + " was being repaired: rebuild the file again to finish.\n");
    fatal_stop(0);
}

}  // namespace

int run_main_menu() {
    set_menu_stop_status(-1);
    for (;;) {
        // Control-C leaves as "eXit File Repair" does; Escape shows the menu again.
        if (popup(2, main_menu, 3, 2, gen_att, 0) == kKeyEscape && kbd_break_typed()) exit_repair();
        if (menu_stop_status() >= 0) return menu_stop_status();
    }
}

namespace {

void read_display_flag() {
    std::vector<unsigned char> byte;
    if (read_file_prefix(kConfigFile, 1, byte) && !byte.empty()) mono = byte[0];
}

}  // namespace

void set_attribute_scheme() {
    if (mono) {
        menu_att = 7;
        menu_hotkey = 15;
        menu_highlight = 112;
        gen_att = 7;
    } else {
        menu_att = 31;
        menu_hotkey = 30;
        menu_highlight = 112;
        gen_att = 23;
    }
}

void paint_title_rows() {
    cprintcenter(1, 40, 112, "Parcelon - v2.0 - FILE REPAIR UTILITY");
    fillscreen(2, 1, 2, 80, ' ', 0);
}

namespace {

int first_upper(const char* arg) { return std::toupper(static_cast<unsigned char>(arg[0])); }

}  // namespace

int menu_main(int argc, char** argv) {
    // Without a usable terminal nothing is touched: one line says why.
    const std::string problem = console_terminal_problem();
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    set_critical_handler(error_handler);
    console_set_leave(leave_behind_size_notice);
    std::printf(" ");
    std::fflush(stdout);
    setcursor(6, 7);
    save_initial_video();
    read_display_flag();
    if (argc > 1) mono = first_upper(argv[1]) == 'B' ? 1 : 0;
    if (!(argc > 2 && first_upper(argv[2]) == 'N')) splash_screen();
    set_attribute_scheme();
    paint_title_rows();
    return run_main_menu();
}

int finish_fatal_stop(const FatalStop& stop) {
    file_write_back_all();
    restore_initial_video();  // the start-up screen, then the terminal given back
    console_detach();
    FILE* out = stop.stream == FatalStop::Stream::Output ? stdout : stderr;
    std::fputs(stop.message.c_str(), out);
    std::fflush(out);
    return stop.status;
}
