// The main menu's attributes in colour and in monochrome, read from the screen's cells while
// the menu waits for a key.
#include <gtest/gtest.h>

#include "app/menu/menu.h"
#include "fixture.h"
#include "platform/console/console.h"
#include "screen/dialog.h"
#include "screen/menus.h"
#include "screen/popup.h"

namespace {

class MenuScheme : public apptest::InScratchDir {};

TEST_F(MenuScheme, ColourAndMonochromeAttributes) {
    static const struct {
        int mono;
        int menu, hotkey, highlight, general;
    } cases[] = {
        {0, 31, 30, 112, 23},  // white and yellow on blue, the bar black on grey
        {1, 7, 15, 112, 7},    // grey and white on black
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mono ? "monochrome" : "colour");
        console_reset();
        mono = c.mono;
        set_attribute_scheme();
        EXPECT_EQ(menu_att, c.menu);
        EXPECT_EQ(menu_hotkey, c.hotkey);
        EXPECT_EQ(menu_highlight, c.highlight);
        EXPECT_EQ(gen_att, c.general);
        std::vector<uint8_t> shown;
        console_set_key_wait_hook([&] {
            const uint8_t* v = console_video_memory();
            shown.assign(v, v + 4000);
        });
        console_use_keys({apptest::kEscape});
        EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), apptest::kEscape);
        console_set_key_wait_hook(nullptr);
        ASSERT_EQ(shown.size(), 4000u);
        auto attr = [&](int row, int col) { return shown[static_cast<size_t>(((row - 1) * 80 + col - 1) * 2 + 1)]; };
        auto chr = [&](int row, int col) { return shown[static_cast<size_t>(((row - 1) * 80 + col - 1) * 2)]; };
        // The frame from (3, 2); the first item under the bar, the second in the menu's colours
        // with its hot key "X" marked.
        EXPECT_EQ(chr(3, 2), 0xC9);
        EXPECT_EQ(attr(3, 2), c.general & 0x0F);
        EXPECT_EQ(chr(4, 4), 'R');
        for (int col = 3; col <= 20; ++col) EXPECT_EQ(attr(4, col), c.highlight) << "bar column " << col;
        EXPECT_EQ(chr(5, 4), 'e');
        EXPECT_EQ(attr(5, 4), c.general);
        EXPECT_EQ(chr(5, 5), 'X');
        EXPECT_EQ(attr(5, 5), c.hotkey);
        EXPECT_EQ(attr(5, 6), c.general);

        // A dialog with buttons stands in the menu attribute.
        static const MenuItem ok[] = {{"Ok", 0, nullptr, nullptr, nullptr, 0}};
        console_set_key_wait_hook([&] {
            const uint8_t* v = console_video_memory();
            shown.assign(v, v + 4000);
        });
        console_use_keys({apptest::kReturn});
        EXPECT_EQ(dialog_menu(12, 40, 1, ok, 1, "Scheme"), 'O');
        console_set_key_wait_hook(nullptr);
        int found = 0;
        for (int row = 1; row <= 25; ++row)
            for (int col = 1; col + 5 <= 80; ++col)
                if (chr(row, col) == 'S' &&
                    chr(row, col + 1) == 'c' && chr(row, col + 5) == 'e') {
                    ++found;
                    for (int i = 0; i < 6; ++i) EXPECT_EQ(attr(row, col + i), c.menu);
                }
        EXPECT_EQ(found, 1);
    }
}

}  // namespace
