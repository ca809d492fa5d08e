/*
 * Edits one line of text on the screen, a key at a time. input_alpha trims the text, waits for a
 * key, lets edit_key change the text and cursor held in a Field, then trims and redraws until
 * edit_key reports an ending key. Edits go straight into the caller's buffer, so there is no old
 * text to return to: Escape leaves it empty. Afterwards the field is repainted in gen_att and the
 * cursor position is put back.
 */
#include "app/menu/field_editor.h"

#include <cstdint>
#include <cstring>

#include "app/core/strings.h"
#include "platform/console/keys.h"
#include "screen/menus.h"
#include "screen/video.h"
#include "screen/windio.h"

namespace {

// The widest field the display buffer holds.
constexpr int kMaxWidth = 255;

struct Field {
    int row, column, width;
    char* text;
    int cursor;  // position in the text, 0-based
};

void draw_field(const Field& f) {
    char shown[kMaxWidth + 1];
    cprintstring(f.row, f.column, menu_highlight, LJ(f.text, shown, f.width));
}

bool allowed_char(const char* allowed, int key) {
    if (allowed[0] == '\0') return true;
    return std::strchr(allowed, key) != nullptr;
}

// Acts on one key; returns true when the key ends the editing.
bool edit_key(Field& f, int key, const char* allowed, int freemove, int& result) {
    int n = static_cast<int>(std::strlen(f.text));
    int last = f.column + f.width - 1;
    switch (key) {
        case kKeyLeft:
            if (f.cursor > 0) --f.cursor;
            return false;
        case kKeyRight:
            // The cursor stops on the last cell: with width 8 it goes no further than 7, even when
            // freemove is set.
            if (f.column + f.cursor < last && (freemove || f.cursor < n)) ++f.cursor;
            return false;
        case kKeyHome:
            f.cursor = 0;
            return false;
        case kKeyEnd:
            rtrunc(f.text);
            n = static_cast<int>(std::strlen(f.text));
            // A full field has no cell after its text, so the cursor lands on the last character:
            // 8 characters in width 8 give 7, while 5 give 5.
            f.cursor = (n == f.width) ? n - 1 : n;
            return false;
        case kKeyInsert:
            // The text never has trailing blanks here, so the cursor may stand past its end;
            // a blank opened there is trimmed again before the next key.
            if (n < f.width && f.cursor <= n) {
                std::memmove(f.text + f.cursor + 1, f.text + f.cursor,
                             static_cast<size_t>(n - f.cursor + 1));
                f.text[f.cursor] = ' ';
            }
            return false;
        case kKeyDelete:
            if (f.cursor < n)
                std::memmove(f.text + f.cursor, f.text + f.cursor + 1,
                             static_cast<size_t>(n - f.cursor));
            return false;
        case kKeyBackspace:
            // In a field of one cell the cursor never leaves 0, so the branch below could not
            // delete anything.
            if (f.width == 1) {
                f.text[0] = '\0';
            } else if (f.cursor > 0) {
                if (f.cursor <= n)
                    std::memmove(f.text + f.cursor - 1, f.text + f.cursor,
                                 static_cast<size_t>(n - f.cursor + 1));
                --f.cursor;
            }
            return false;
        case kKeyEscape:
            f.text[0] = '\0';
            f.cursor = 0;
            result = 0;
            return true;
        case kKeyCtrlBackspace:
            f.text[0] = '\0';
            f.cursor = 0;
            return false;
        case kKeyReturn:
        case kKeyTab:
            return true;
        default:
            break;
    }
    // Codes from 256 up that no case took end the editing with result still 1; codes below 1 are
    // ignored.
    if (key >= 256 || key < 1) return key >= 256;
    if (!allowed_char(allowed, key)) return false;
    char one[2] = {static_cast<char>(key), '\0'};
    // A blank typed at the end is trimmed after the key, yet the cursor has moved on: for "a b",
    // the b goes to position 3 and replace fills the gap again.
    replace(one, f.text, f.cursor + 1);
    if (f.cursor + 1 < f.width) ++f.cursor;
    return false;
}

}  // namespace

int input_alpha(int row, int column, int width, const char* allowed, char* text, int freemove,
                int retkey) {
    if (width < 1) width = 1;
    if (width > kMaxWidth) width = kMaxWidth;
    // A caller's text longer than the field is cut to it, so that no edit runs past the
    // buffer the caller sized for the field.
    if (std::strlen(text) > static_cast<size_t>(width)) text[width] = '\0';

    int saved_row, saved_col, saved_start, saved_end;
    getcurpos(&saved_row, &saved_col, &saved_start, &saved_end);
    Field f{row, column, width, text, 0};
    setcurpos(row, column);
    cursoron();
    draw_field(f);

    int result = 1;
    int key = 0;
    for (;;) {
        rtrunc(f.text);
        key = waitkey();
        if (edit_key(f, key, allowed, freemove, result)) break;
        rtrunc(f.text);
        draw_field(f);
        setcurpos(row, column + f.cursor);
    }

    size_t n = std::strlen(f.text);
    // Clears what a longer text left behind the terminator, up to the last of the buffer's width +
    // 1 bytes.
    for (size_t i = n + 1; i <= static_cast<size_t>(width); ++i) f.text[i] = '\0';
    char shown[kMaxWidth + 1];
    fillscreen(row, column, row, column + width - 1, ' ', gen_att);
    printstring(row, column, LJ(f.text, shown, width));
    setcurpos(saved_row, saved_col);
    cursoroff();
    return retkey ? key : result;
}
