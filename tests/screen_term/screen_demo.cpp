// A small program on the screen library for the real-terminal test: a menu, an error box, a
// visible cursor and the disk-error prompt, as the utility uses them.
//
// screen_demo PIDFILE   writes its process id there (so the test can signal it), then runs.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/fatal.h"
#include "screen/dialog.h"
#include "screen/error.h"
#include "screen/menus.h"
#include "screen/popup.h"
#include "screen/video.h"
#include "screen/windio.h"

namespace {

void show_error() { dialog_error(19, 40, 1, "Demo error text"); }

void show_cursor() {
    cprintcenter(25, 40, 0x70, "Cursor at row 10, column 20");
    setcurpos(10, 20);
    setcursor(6, 7);
    waitkey();
    cursoroff();
    cprintcenter(25, 40, 0x70, " ");
}

void ask_disk() {
    // The file layer ends the program with status 2 when the operator chooses abort.
    int answer = error_handler(2);
    if (answer == 2) std::exit(2);
    char line[40];
    std::snprintf(line, sizeof line, "Answer %d", answer);
    cprintcenter(3, 40, gen_att, line);
}

// Work that runs without waiting for keys, drawing a progress box as the repair does.
void work() {
    char line[40];
    const auto start = std::chrono::steady_clock::now();
    for (long n = 1; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500); ++n) {
        fillscreen(10, 1, 24, 80, ' ', 7);
        std::snprintf(line, sizeof line, "Working: %ld", n);
        dialog_msg_np(19, 40, 1, line);
        usleep(500);
    }
    dialog_message(19, 40, 1, "Work done");
}

void leave() { std::exit(0); }

const MenuItem kMenu[] = {
    {"Message box", 0, show_error, nullptr, "Shows an error box", 0},
    {"Cursor", 0, show_cursor, nullptr, "Shows the cursor", 0},
    {"Prompt for a disk error", 0, ask_disk, nullptr, "The disk-error prompt", 0},
    {"Work without waiting", 0, work, nullptr, "Draws progress while it works", 0},
    {"eXit", 1, leave, nullptr, "Ends the demo", 0},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        if (FILE* f = std::fopen(argv[1], "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(getpid()));
            std::fclose(f);
        }
    }
    try {
        setcursor(6, 7);
        save_initial_video();
        menu_att = 31;
        menu_hotkey = 30;
        menu_highlight = 112;
        gen_att = 23;
        fillscreen(1, 1, 24, 80, ' ', gen_att);
        cprintcenter(1, 40, 0x70, "Screen demo");
        for (;;) popup(5, kMenu, 5, 2, gen_att, 0);
    } catch (const FatalStop& stop) {
        // As the utility's main ends a fatal stop: terminal given back, then the message.
        restore_initial_video();
        std::fputs(stop.message.c_str(), stop.stream == FatalStop::Stream::Output ? stdout : stderr);
        return stop.status;
    }
}
