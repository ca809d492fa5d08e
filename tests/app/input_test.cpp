// The one-line field editor: keys in, text, result and screen out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/menu/field_editor.h"
#include "fixture.h"
#include "platform/console/keys.h"
#include "screen/windio.h"

namespace {

using apptest::kEscape;
using apptest::kReturn;

// The set has no dot, blank or backslash. The row "characters outside the set" relies on that:
// those three keys leave the text empty and the editor still waiting for Return.
const char kFileChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789$#&@!%()-{}_";

// Gives each test a freshly reset screen and the fixed colours, highlight 112 and plain 23, that
// the attribute checks compare against.
class FieldEditor : public apptest::InScratchDir {};

// Each row is one editing session: the keys are queued first, then the editor takes them until one
// ends it. A row's last key must therefore be the one that ends the session.
TEST_F(FieldEditor, KeysGiveTextAndResult) {
    static const struct {
        const char* name;
        const char* start;
        int width;
        const char* allowed;
        // With freemove 1 the cursor may pass the end of the text and the gap becomes blanks: "ab"
        // with End, Right, Right, X gives "ab  X", while 0 gives "abX". With retkey 1 the result
        // is the code of the ending key instead of 1, or 0 for Escape.
        int freemove, retkey;
        std::vector<int> keys;
        const char* want;
        int result;
    } cases[] = {
        {"typed name", "", 8, kFileChars, 0, 0, {'m', 'a', 'i', 'l', kReturn}, "mail", 1},
        {"escape empties", "", 8, kFileChars, 0, 0, {'a', 'b', kEscape}, "", 0},
        {"characters outside the set", "", 8, kFileChars, 0, 0, {'.', ' ', '\\', kReturn}, "", 1},
        {"ninth replaces eighth", "", 8, kFileChars, 0, 0,
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', kReturn}, "abcdefgi", 1},
        {"delete under the cursor", "abcd", 8, "", 0, 0, {kKeyRight, kKeyRight, kKeyDelete, kReturn}, "abd", 1},
        {"backspace moves left", "abcd", 8, "", 0, 0, {kKeyRight, kKeyRight, kKeyBackspace, 'X', kReturn},
         "aXd", 1},
        {"insert opens a blank", "abcd", 8, "", 0, 0, {kKeyRight, kKeyInsert, kReturn}, "a bcd", 1},
        {"insert in a full field", "abcdefgh", 8, "", 0, 0, {kKeyRight, kKeyInsert, kReturn}, "abcdefgh", 1},
        {"right stops past the text", "ab", 8, "", 0, 0, {kKeyEnd, kKeyRight, kKeyRight, 'X', kReturn}, "abX", 1},
        {"free move reaches further", "ab", 8, "", 1, 0, {kKeyEnd, kKeyRight, kKeyRight, 'X', kReturn},
         "ab  X", 1},
        {"free move stops at the last cell", "", 4, "", 1, 0,
         {kKeyRight, kKeyRight, kKeyRight, kKeyRight, kKeyRight, 'X', kReturn}, "   X", 1},
        {"end on a full field", "abcdefgh", 8, "", 0, 0, {kKeyEnd, 'X', kReturn}, "abcdefgX", 1},
        {"home then type", "abcd", 8, "", 0, 0, {kKeyEnd, kKeyHome, 'Z', kReturn}, "Zbcd", 1},
        {"left at the start stays", "ab", 8, "", 0, 0, {kKeyLeft, 'q', kReturn}, "qb", 1},
        {"up ends", "ab", 8, "", 0, 0, {kKeyUp}, "ab", 1},
        {"down ends with its code", "ab", 8, "", 0, 1, {kKeyDown}, "ab", kKeyDown},
        {"return key code", "", 8, "", 0, 1, {'x', kReturn}, "x", kReturn},
        {"tab ends", "", 8, "", 0, 0, {'x', kKeyTab}, "x", 1},
        {"control-backspace empties and goes on", "abc", 8, "", 0, 0, {kKeyCtrlBackspace, 'z', kReturn},
         "z", 1},
        {"backspace in a one-cell field", "a", 1, "", 0, 0, {kKeyBackspace, kReturn}, "", 1},
        // The blank itself is trimmed at once, but the cursor has moved past it.
        {"a blank at the end", "ab", 8, "", 0, 0, {kKeyEnd, ' ', kReturn}, "ab", 1},
        {"a blank then a letter", "ab", 8, "", 0, 0, {kKeyEnd, ' ', 'c', kReturn}, "ab c", 1},
        {"empty set takes anything", "", 8, "", 0, 0, {'.', ' ', 'x', kReturn}, ". x", 1},
        {"a key without code ends, escape code", "ab", 8, "", 0, 1, {kEscape}, "", kEscape},
    };
    for (const auto& c : cases) {
        // The fixture resets the console once per test, not per row, so without this a row would
        // start on the screen the previous one left.
        console_reset();
        char text[300];
        // Filler that is not zero makes the check of the cleared tail meaningful: for "ab" in a
        // field of 8, the bytes after the copied terminator are still 'Z' unless the editor clears
        // them.
        std::memset(text, 'Z', sizeof text);
        std::strcpy(text, c.start);
        console_use_keys(c.keys);
        int got = input_alpha(8, 36, c.width, c.allowed, text, c.freemove, c.retkey);
        EXPECT_STREQ(text, c.want) << c.name;
        EXPECT_EQ(got, c.result) << c.name;
        // Catches an editor that ends too early, which could still return the right text and
        // result.
        EXPECT_EQ(console_keys_left(), 0u) << c.name;
        // The buffer is zeroed from the terminator to the field's width.
        for (int i = static_cast<int>(std::strlen(text)); i <= c.width; ++i)
            EXPECT_EQ(text[i], '\0') << c.name << " at " << i;
    }
}

TEST_F(FieldEditor, FieldIsHighlightedWhileEditingAndPlainAfterwards) {
    // Eight cells plus the terminator.
    char text[9] = "";
    bool seen = false;
    console_set_key_wait_hook([&] {
        // Only the first wait is examined, before any key has been taken; later waits return at
        // once.
        if (seen) return;
        seen = true;
        for (int col = 36; col <= 43; ++col) EXPECT_EQ(console_attr(8, col), menu_highlight);
        EXPECT_EQ(console_attr(8, 44), 7);  // the cell after the field is not touched
    });
    console_use_keys({'m', 'a', 'i', 'l', kReturn});
    // A position away from the field, so that reading 3, 3 afterwards shows the editor put the
    // cursor back.
    setcurpos(3, 3);
    ASSERT_EQ(input_alpha(8, 36, 8, kFileChars, text, 0, 0), 1);
    // Without this the test would pass even if the hook, and the colour checks in it, never ran.
    EXPECT_TRUE(seen);
    // Columns count from 1 but the string from 0, so column 36 is index 35.
    EXPECT_EQ(console_row_text(8).substr(35, 8), "mail    ");
    for (int col = 36; col <= 43; ++col) EXPECT_EQ(console_attr(8, col), gen_att) << col;
    int row, col, start, end;
    getcurpos(&row, &col, &start, &end);
    EXPECT_EQ(row, 3);
    EXPECT_EQ(col, 3);
    EXPECT_EQ(start, 0x20);  // hidden again
}

}  // namespace
