/*
 * Shows centred text dialogs: menus and message boxes that wait for a key, and boxes that are only
 * drawn. Each call builds a Dialog, then begin hides the cursor, collects the lines and sets the
 * colours, paint computes the rectangle and draws it, and finish restores cursor and colours. The
 * colours pass through the globals menu_att and menu_hotkey, so begin has to run before any
 * drawing and finish after the last of it.
 */
#include "screen/dialog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "platform/console/keys.h"
#include "platform/console/pc.h"
#include "platform/fatal.h"
#include "screen/saved.h"
#include "screen/video.h"
#include "screen/windio.h"

namespace {

constexpr int kBoxAtt = 0x2F;
constexpr int kErrorAtt = 0x4F, kErrorHotkey = 0x4E;
constexpr int kMessageAtt = 0x5F, kMessageHotkey = 0x5E;
constexpr int kOkWidth = 6;
// Longer texts are cut to this; a dialog is never wider than the screen anyway.
constexpr size_t kLongestText = 1000;

enum class Kind { Menu, Box, Error, Message, Painted };

// The fixed line goes to standard output once main has given the terminal back.
[[noreturn]] void out_of_memory() { fatal_stop(1, "Out of Memory\n", FatalStop::Stream::Output); }

// Null counts as empty, and the cap keeps the result well inside an int for the sums in paint.
int length(const char* text) {
    return static_cast<int>(std::min(std::strlen(text ? text : ""), kLongestText));
}

const char* text_or_empty(const char* text) { return text ? text : ""; }

// The one button of the message boxes.
const MenuItem kOkButton = {"Ok", 0, nullptr, nullptr, "", 0};

// What a dialog keeps while it is up: the cursor and colours it restores, its lines, its
// rectangle and its window.
struct Dialog {
    // Construct it before begin runs, since begin hides the cursor and overwrites the colours that
    // finish restores through these members.
    Dialog(Kind k, int r, int c) : kind(k), row(r), column(c) {}
    Kind kind;
    int row, column;
    SavedCursor cursor;
    SavedColours colours;
    std::vector<const char*> lines;
    std::vector<int> button_columns;
    int top = 0, left = 0, bottom = 0, right = 0;
    WinRec* window = nullptr;
};

// ap must hold count values of type const char*. Only the pointers are kept, so the texts have to
// outlive the painting; a null one becomes an empty line.
void begin(Dialog& d, int count, va_list ap) {
    d.cursor.hide();
    try {
        for (int i = 0; i < count; ++i) d.lines.push_back(text_or_empty(va_arg(ap, const char*)));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
    // On a monochrome screen, and for Kind::Menu on any screen, the current colours stay in force.
    if (!mono) {
        switch (d.kind) {
            case Kind::Box: menu_att = kBoxAtt; break;
            case Kind::Error:
                menu_att = kErrorAtt;
                menu_hotkey = kErrorHotkey;
                break;
            case Kind::Message:
            case Kind::Painted:
                menu_att = kMessageAtt;
                if (d.kind == Kind::Message) menu_hotkey = kMessageHotkey;
                break;
            case Kind::Menu: break;
        }
    }
}

// Places and paints the box for a text width w (the widest line, or the buttons' row).
void paint(Dialog& d, int w) {
    const int n = static_cast<int>(d.lines.size());
    const bool buttons = d.kind == Kind::Menu || d.kind == Kind::Error || d.kind == Kind::Message;
    if (buttons) {
        // Two border rows, a blank row on each side of the text and three rows for the buttons
        // make n + 7. With n = 2 and row 12 the box spans rows 8 to 16, the text is on 10 and 11,
        // and the button frame on 13 to 15.
        d.top = d.row - (n + 7) / 2;
        d.bottom = d.top + n + 6;
    } else {
        // Without buttons the height is n + 4: n = 2 and row 12 give rows 9 to 14, with the text
        // on 11 and 12.
        d.top = d.row - (n + 4) / 2;
        d.bottom = d.top + n + 3;
    }
    // A border and a blank column on each side add 4 to the width: w = 10 at column 40 gives
    // columns 33 to 46.
    d.left = d.column - (w + 4) / 2;
    d.right = d.left + w + 3;
    // Painted is drawn without a window record, so d.window stays null.
    if (d.kind == Kind::Painted)
        draw_window(d.top, d.left, d.bottom, d.right, menu_att, 0, menu_att & 0x0F);
    else
        d.window = open_window(d.top, d.left, d.bottom, d.right, 1, menu_att, 0, menu_att & 0x0F);
    for (int i = 0; i < n; ++i) {
        // Centred like printcenter, but a line wider than the screen is cut at its edges.
        printstring_clipped(d.top + i + 2, d.column - length(d.lines[i]) / 2, d.lines[i]);
    }
}

// Takes the dialog away and gives back the cursor and the colours.
void finish(Dialog& d) {
    VideoUpdate update;
    // Box and Painted are left on the screen; only the dialogs that waited for a key are closed
    // here.
    if (d.kind != Kind::Box && d.kind != Kind::Painted) d.window = close_window(d.window);
    d.lines.clear();
    d.button_columns.clear();
    d.cursor.restore();
    d.colours.restore();
}

int widest(const Dialog& d) {
    int w = 0;
    for (const char* line : d.lines) w = std::max(w, length(line));
    return w;
}

void show_lines(Kind kind, int row, int column, int count, va_list ap, WinRec** window) {
    VideoUpdate update;
    Dialog d{kind, row, column};
    begin(d, std::max(count, 0), ap);
    paint(d, widest(d));
    // Handed over before finish; for Kind::Box finish leaves the window open, so the pointer is
    // still good for the caller.
    if (window) *window = d.window;
    finish(d);
}

void ok_dialog(Kind kind, int row, int column, int count, va_list ap) {
    Dialog d{kind, row, column};
    {
        VideoUpdate update;
        begin(d, std::max(count, 0), ap);
        // The button frame is six columns wide, from column - 3 to column + 2, so a shorter text
        // must not make the box narrower than that.
        paint(d, std::max(widest(d), kOkWidth));
        drawbox(d.bottom - 3, column - 3, d.bottom - 1, column + 2, 0, menu_att);
        hotstring(d.bottom - 2, column - 1, kOkButton.hot, menu_hotkey, kOkButton.text);
    }
    for (;;) {
        int key = waitkey();
        // Return or the button's own hot key ends the wait; other keys are ignored.
        if (key == kKeyReturn || choose_by_hot_key(&kOkButton, 1, key) == 0) break;
    }
    finish(d);
}

}  // namespace

namespace {

// dialog_menu, with the button Escape chooses (-1: none).
int menu_dialog(int row, int column, int button_count, const MenuItem* buttons, int escape, int count,
                va_list ap) {
    // Without a button the dialog could never be left.
    if (button_count < 1 || buttons == nullptr) return 0;
    Dialog d{Kind::Menu, row, column};
    std::optional<VideoUpdate> update(std::in_place);
    begin(d, std::max(count, 0), ap);
    std::vector<int> label(static_cast<size_t>(button_count));
    // Each button takes its label plus 4 columns, with one column between neighbours, hence the
    // start at button_count - 1. Labels of 3 and 2 letters give 1 + 7 + 6 = 14.
    int b = button_count - 1;
    for (int i = 0; i < button_count; ++i) {
        label[i] = length(buttons[i].text);
        b += label[i] + 4;
    }
    paint(d, std::max(widest(d), b));
    try {
        d.button_columns.resize(static_cast<size_t>(button_count));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
    const int box_top = d.bottom - 3, box_bottom = d.bottom - 1;
    // Centres the row of buttons: with b = 14 and column 40 the frames cover columns 33 to 39 and
    // 41 to 46.
    int x = column - b / 2;
    for (int i = 0; i < button_count; ++i) {
        d.button_columns[i] = x;
        // Style 0 marks the selected button and 1 the others; the first starts out selected.
        drawbox(box_top, x, box_bottom, x + label[i] + 3, i == 0 ? 0 : 1, menu_att);
        hotstring(d.bottom - 2, x + 2, buttons[i].hot, menu_hotkey, text_or_empty(buttons[i].text));
        x += label[i] + 5;
    }
    auto frame_button = [&](int i, int style) {
        drawbox(box_top, d.button_columns[i], box_bottom, d.button_columns[i] + label[i] + 3, style, menu_att);
    };

    // Ends the drawing scope opened above before the first wait for a key.
    update.reset();

    int selected = 0;
    for (;;) {
        int key = waitkey();
        // Return and Escape are turned into a button's hot key, so that all choices go through the
        // one lookup below. Buttons therefore need different hot keys for Return to reach the
        // framed one.
        if (key == kKeyReturn) key = hot_key_char(buttons[selected]);
        if (key == kKeyEscape && escape >= 0 && escape < button_count) key = hot_key_char(buttons[escape]);
        if (key == kKeyLeft || key == kKeyRight) {
            // With a single button there is nowhere to move.
            if (button_count == 1) continue;
            VideoUpdate move;
            frame_button(selected, 1);
            // The selection wraps round: with three buttons, Left from 0 goes to 2 and Right from
            // 2 goes to 0.
            if (key == kKeyLeft)
                selected = selected == 0 ? button_count - 1 : selected - 1;
            else
                selected = selected == button_count - 1 ? 0 : selected + 1;
            frame_button(selected, 0);
            continue;
        }
        const int chosen = choose_by_hot_key(buttons, button_count, key);
        if (chosen < 0) continue;
        // The dialog is gone before the action runs, so the action starts with the restored
        // colours and can put up dialogs of its own.
        finish(d);
        if (buttons[chosen].action) {
            buttons[chosen].action();
            // The action may have moved the cursor; the caller gets it back where it was.
            d.cursor.restore_position();
            return 0;
        }
        // A button without an action is reported by its key in upper case, also when Return or
        // Escape chose it; 0 means that an action ran.
        return upper_key(key);
    }
}

}  // namespace

// The arguments after count are the text lines, all const char*. Passing -1 leaves Escape without
// a button.
int dialog_menu(int row, int column, int button_count, const MenuItem* buttons, int count, ...) {
    va_list ap;
    va_start(ap, count);
    const int chosen = menu_dialog(row, column, button_count, buttons, -1, count, ap);
    va_end(ap);
    return chosen;
}

// escape is an index into buttons; one out of range makes Escape choose nothing.
int dialog_menu_escape(int row, int column, int button_count, const MenuItem* buttons, int escape, int count,
                       ...) {
    va_list ap;
    va_start(ap, count);
    const int chosen = menu_dialog(row, column, button_count, buttons, escape, count, ap);
    va_end(ap);
    return chosen;
}

// Returns at once with the box still up; closing the window is left to the caller.
WinRec* dialog_box(int row, int column, int count, ...) {
    WinRec* window = nullptr;
    va_list ap;
    va_start(ap, count);
    show_lines(Kind::Box, row, column, count, ap, &window);
    va_end(ap);
    return window;
}

// Returns only after the Ok button has been chosen and the window closed.
void dialog_error(int row, int column, int count, ...) {
    va_list ap;
    va_start(ap, count);
    ok_dialog(Kind::Error, row, column, count, ap);
    va_end(ap);
}

void dialog_message(int row, int column, int count, ...) {
    va_list ap;
    va_start(ap, count);
    ok_dialog(Kind::Message, row, column, count, ap);
    va_end(ap);
}

// Does not wait and gives back no window, so the painted text stays until something else draws
// over it.
void dialog_msg_np(int row, int column, int count, ...) {
    va_list ap;
    va_start(ap, count);
    show_lines(Kind::Painted, row, column, count, ap, nullptr);
    va_end(ap);
}
