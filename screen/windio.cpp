/*
 * Cursor control and short text output over the BIOS calls and the video primitives. Positions
 * count from 1 here; setcurpos and getcurpos convert to and from the BIOS's count from 0.
 * cursoroff and cursoron share one remembered shape, and the start-up screen is kept as a window
 * between save_initial_video and restore_initial_video.
 */
#include "screen/windio.h"

#include <cstdlib>
#include <cstring>

#include "platform/console/console.h"
#include "platform/console/pc.h"
#include "screen/video.h"
#include "screen/window.h"

namespace {

constexpr int kHiddenStart = 0x20;

// The cursor shape that cursoron shows; -1/-1 until it is first needed.
int g_shape_start = -1;
int g_shape_end = -1;

struct StartupScreen {
    WinRec* window = nullptr;
    int row = 1, column = 1, start = -1, end = -1;
    bool saved = false;
};
StartupScreen g_startup;
bool g_exit_handler_registered = false;

// Has to run before the shape is changed: read after hiding, it would make cursoron show the
// hidden shape.
void savecursor() {
    if (g_shape_start != -1 || g_shape_end != -1) return;
    int row, column;
    bios_cursor(0, &row, &column, &g_shape_start, &g_shape_end);
}

void reset_windio() {
    g_shape_start = g_shape_end = -1;
    g_startup = StartupScreen{};
}

const bool g_reset_registered = (console_on_reset(reset_windio), true);

int length(const char* text) { return text ? static_cast<int>(std::strlen(text)) : 0; }

}  // namespace

void setcurpos(int row, int column) { bios_set_cursor_position(0, row - 1, column - 1); }

void getcurpos(int* row, int* column, int* start, int* end) {
    int r, c, s, e;
    bios_cursor(0, &r, &c, &s, &e);
    if (row) *row = r + 1;
    if (column) *column = c + 1;
    if (start) *start = s;
    if (end) *end = e;
}

void cursoroff() {
    savecursor();
    bios_set_cursor_shape(kHiddenStart, 0);
}

void cursoron() {
    savecursor();
    bios_set_cursor_shape(g_shape_start, g_shape_end);
}

void setcursor(int start, int end) {
    g_shape_start = start;
    g_shape_end = end;
    cursoron();
}

void fillone(int row, int column, int character, int attribute) {
    setcurpos(row, column);
    bios_write_cell(0, character, attribute, 1);
}

void printone(int row, int column, int character) {
    setcurpos(row, column);
    bios_write_char(0, character, 1);
}

// The read and the write both work at the cursor, so it is moved first; the character read back is
// written again unchanged.
void setone(int row, int column, int attribute) {
    VideoUpdate update;
    setcurpos(row, column);
    int cell = bios_read_cell(0);
    bios_write_cell(0, cell & 0xFF, attribute, 1);
}

void cprintstring(int row, int column, int attribute, const char* text) {
    VideoUpdate update;
    int n = length(text);
    if (n == 0) return;
    // Both stop at column 80, so that the text never shows without its colour.
    fillscreen(row, column, row, column + n - 1, ' ', attribute);
    printstring_clipped(row, column, text);
}

void printcenter(int row, int column, const char* text) {
    // Half the length, rounded down, goes left of the centre: on column 40, five characters fill
    // 38-42 and four fill 38-41.
    printstring(row, column - length(text) / 2, text);
}

void cprintcenter(int row, int column, int attribute, const char* text) {
    VideoUpdate update;
    fillscreen(row, 1, row, kScreenColumns, ' ', attribute);
    printcenter(row, column, text);
}

void save_initial_video() {
    settext80();
    VideoUpdate update;
    // The shape must be read before cursoroff replaces it.
    getcurpos(&g_startup.row, &g_startup.column, &g_startup.start, &g_startup.end);
    cursoroff();
    // Style 2 has no frame, so no frame attribute follows.
    g_startup.window = open_window(1, 1, kScreenRows, kScreenColumns, 1, 7, 2);
    g_startup.saved = true;
    // A console reset leaves this flag set, because the exit handler stays registered.
    if (!g_exit_handler_registered) {
        std::atexit(restore_initial_video);
        g_exit_handler_registered = true;
    }
}

// Can run by a direct call and again at exit: the second time the screen is left alone and only
// console_detach is called.
void restore_initial_video() {
    if (g_startup.saved) {
        VideoUpdate update;
        g_startup.window = close_window(g_startup.window);
        setcurpos(g_startup.row, g_startup.column);
        // setcursor, not cursoron, because the remembered shape may have changed since the start.
        setcursor(g_startup.start, g_startup.end);
        g_startup.saved = false;
    }
    console_detach();
}
