// The console's test seam: start state, key source, hooks and the in-memory screen.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/console/pc.h"

namespace {

// Exercises the console without a terminal, feeding it scripted keys and hooks and reading the
// result back from its in-memory screen. The console's state is global, so a reset runs on both
// sides of each test. That matters for the hooks too: they capture test locals by reference and
// must not outlive them into a later test. The bios_ calls count rows and columns from 0, while
// the console_ readers count from 1.
class ConsoleSeam : public ::testing::Test {
protected:
    void SetUp() override { console_reset(); }
    void TearDown() override { console_reset(); }
};

TEST_F(ConsoleSeam, ResetGivesABlankScreenAndTheStartCursor) {
    // From cell 0, a count of 5000 exceeds the 25 * 80 = 2000 cells of the screen, so the write
    // has to be cut off.
    bios_write_cell(0, 'X', 0x1F, 5000);  // runs to the end of the screen, no further
    bios_set_cursor_position(0, 24, 79);
    bios_set_cursor_shape(0x20, 0);
    EXPECT_EQ(console_char(1, 1), 'X');
    console_reset();
    EXPECT_TRUE(console_headless());
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(console_row_text(r), std::string(80, ' '));
    EXPECT_EQ(console_attr(25, 80), 7);
    int row, column, start, end;
    bios_cursor(0, &row, &column, &start, &end);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(column, 0);
    EXPECT_EQ(start, 6);
    EXPECT_EQ(end, 7);
    EXPECT_EQ(console_row_text(0), "");
    EXPECT_EQ(console_row_text(26), "");
    // Off the screen the character reads as 0, which differs from the space of a blank cell.
    EXPECT_EQ(console_char(1, 81), 0);
}

TEST_F(ConsoleSeam, KeysComeInOrderWithTheHookBeforeEachAndFailWhenUsedUp) {
    console_use_keys({'a', kKeyF1, kKeyEscape});
    std::vector<size_t> left_at_wait;
    console_set_key_wait_hook([&] { left_at_wait.push_back(console_keys_left()); });
    // Declarators in one declaration are evaluated left to right, so the three reads take the keys
    // in order.
    KbdKey a = kbd_read_key(), f1 = kbd_read_key(), esc = kbd_read_key();
    EXPECT_EQ(a.character, 'a');
    EXPECT_EQ(f1.character, 0);
    // A key code of 256 or more arrives as character 0 with the code less 256 in scan.
    EXPECT_EQ(f1.scan, kKeyF1 - 256);
    EXPECT_EQ(esc.character, kKeyEscape);
    // The hook runs before the key is taken, so the first wait still counts all 3.
    EXPECT_EQ(left_at_wait, (std::vector<size_t>{3, 2, 1}));
    EXPECT_THROW(kbd_read_key(), std::runtime_error);
    // A reset forgets the keys: waiting then fails at once too.
    console_use_keys({kKeyReturn});
    console_reset();
    EXPECT_THROW(kbd_read_key(), std::runtime_error);
}

// A peek shows the next key without taking it and never waits; Control-C reads as Escape.
TEST_F(ConsoleSeam, PeekLeavesTheKeyAndControlCIsEscape) {
    KbdKey k{};
    EXPECT_FALSE(kbd_peek_key(k)) << "no key source: nothing waiting, and no wait";
    console_use_keys({kKeyControlC, 'a', kKeyF1});
    int waits = 0;
    console_set_key_wait_hook([&] { ++waits; });
    ASSERT_TRUE(kbd_peek_key(k));
    EXPECT_EQ(k.character, kKeyEscape);
    ASSERT_TRUE(kbd_peek_key(k));
    EXPECT_EQ(k.character, kKeyEscape) << "still there";
    EXPECT_EQ(console_keys_left(), 3u);
    EXPECT_EQ(kbd_read_key().character, kKeyEscape);
    ASSERT_TRUE(kbd_peek_key(k));
    EXPECT_EQ(k.character, 'a');
    EXPECT_EQ(kbd_read_key().character, 'a');
    ASSERT_TRUE(kbd_peek_key(k));
    EXPECT_EQ(k.character, 0);
    EXPECT_EQ(k.scan, kKeyF1 - 256);
    EXPECT_EQ(kbd_read_key().scan, kKeyF1 - 256);
    // With the keys used up a peek returns false, where a read would throw.
    EXPECT_FALSE(kbd_peek_key(k));
    EXPECT_EQ(waits, 3) << "only reads wait for a key";
}

TEST_F(ConsoleSeam, SleepGoesToTheHook) {
    std::vector<int> slept;
    console_set_sleep_hook([&](int s) { slept.push_back(s); });
    console_sleep_seconds(3);
    console_sleep_seconds(0);
    EXPECT_EQ(slept, (std::vector<int>{3, 0}));
    console_reset();
    console_sleep_seconds(3);  // headless without a hook: returns at once
    // Still 2 entries: the reset dropped the hook, so the second sleep of 3 was not recorded.
    EXPECT_EQ(slept.size(), 2u);
}

TEST_F(ConsoleSeam, HeadlessAttachTouchesNoTerminal) {
    console_attach();
    EXPECT_FALSE(console_attached());
    console_detach();
    console_flush();
    EXPECT_FALSE(console_attached());
}

TEST_F(ConsoleSeam, BiosCellsAndPages) {
    bios_set_cursor_position(0, 3, 5);
    bios_write_cell(0, 'A', 0x4E, 1);
    // The character is in the low byte and the attribute in the high one: 0x41 and 0x4E give
    // 0x4E41.
    EXPECT_EQ(bios_read_cell(0), 'A' | (0x4E << 8));
    bios_write_char(0, 'B', 1);
    // Writing only a character keeps the cell's attribute.
    EXPECT_EQ(bios_read_cell(0), 'B' | (0x4E << 8));
    // There is only page 0; the cursor off the screen writes nothing.
    bios_set_cursor_position(1, 3, 5);
    bios_write_cell(1, 'C', 7, 1);
    EXPECT_EQ(bios_read_cell(1), 0);
    bios_set_cursor_position(0, 30, 5);
    bios_write_cell(0, 'D', 7, 1);
    // BIOS row 3 is console row 4, and the unchanged B shows that neither refused write landed
    // there.
    EXPECT_EQ(console_row_text(4).substr(5, 1), "B");
    EXPECT_EQ(bios_video_mode(), 3);
    EXPECT_NE(bios_ega_info(), 0x10);
}

}  // namespace
