// The cursor, single cells, coloured and centred text, and the start-up screen.
#include "screen/windio.h"

#include "screen/video.h"
#include "screen/window.h"
#include "tests/screen/fixture.h"

namespace {
using namespace screen_test;

// Checks screen output by comparing whole snapshots: a test scrambles the cells, takes a snapshot,
// calls the output function and compares, so a stray write elsewhere fails as well as a missing
// one. Position and shape of the cursor are read back through getcurpos instead. Rows and columns
// count from 1, on a screen of 25 by 80.
class WindioTest : public ScreenTest {};

struct Cursor {
    int row, column, start, end;
};
Cursor cursor() {
    Cursor c{};
    getcurpos(&c.row, &c.column, &c.start, &c.end);
    return c;
}

TEST_F(WindioTest, CursorShapeComesBackAfterBeingHidden) {
    // Start state: shape 6/7, never remembered.
    Cursor c0 = cursor();
    cursoroff();
    EXPECT_EQ(cursor().start, 32);
    cursoron();
    EXPECT_EQ(cursor().start, c0.start);
    EXPECT_EQ(cursor().end, c0.end);

    // The second half starts from a reset console, so that the shape remembered above cannot stand
    // in for the one set here.
    console_reset();
    setcursor(2, 12);
    cursoroff();
    cursoron();
    EXPECT_EQ(cursor().start, 2);
    EXPECT_EQ(cursor().end, 12);
    // Only setcursor changes the remembered shape later on.
    setcursor(6, 7);
    cursoroff();
    cursoron();
    EXPECT_EQ(cursor().start, 6);
    EXPECT_EQ(cursor().end, 7);
}

TEST_F(WindioTest, CursorPositionIsOneBased) {
    setcurpos(12, 34);
    Cursor c = cursor();
    EXPECT_EQ(c.row, 12);
    EXPECT_EQ(c.column, 34);
    fillone(3, 4, 'k', 0x1F);
    EXPECT_EQ(cursor().row, 3);
    EXPECT_EQ(cursor().column, 4);
}

TEST_F(WindioTest, SingleCellOutput) {
    scramble();
    Cells before = snapshot();
    fillone(2, 80, 'A', 0x1F);
    printone(3, 1, 'B');
    // Recolours the cell just filled: the 'A' must stay while 0x70 replaces 0x1F.
    setone(2, 80, 0x70);
    Cells s = snapshot();
    EXPECT_EQ(ch(s, 2, 80), 'A');
    EXPECT_EQ(at(s, 2, 80), 0x70);
    EXPECT_EQ(ch(s, 3, 1), 'B');
    EXPECT_EQ(at(s, 3, 1), at(before, 3, 1));
    Cells expect = before;
    put(expect, 2, 80, 'A', 0x70);
    put(expect, 3, 1, 'B', at(before, 3, 1));
    EXPECT_EQ(s, expect);
    // Off the screen nothing is written.
    fillone(26, 1, 'x', 7);
    // Each call misses by a different edge: row 26 and column 81 are one past the end, 0 is one
    // before the start, and -1 is negative.
    fillone(1, 81, 'x', 7);
    setone(0, 0, 7);
    printone(-1, 5, 'x');
    EXPECT_EQ(snapshot(), s);
}

TEST_F(WindioTest, CentredAndColouredText) {
    static const struct {
        const char* text;
        int from, to;
    } centred[] = {{"abcd", 38, 41}, {"abc", 39, 41}, {"a", 40, 40}, {"", 40, 39}};
    // The text starts at 40 - length / 2 in whole numbers: "abcd" gives 38 and "abc" gives 39. The
    // empty text has to before from, so its range holds no cells.
    for (const auto& c : centred) {
        scramble();
        Cells before = snapshot();
        printcenter(5, 40, c.text);
        Cells s = snapshot();
        EXPECT_EQ(text(s, 5, c.from, c.to), c.text);
        EXPECT_TRUE(outside_unchanged(before, s, {5, c.from, 5, c.to}));
        for (int col = c.from; col <= c.to; ++col) EXPECT_EQ(at(s, 5, col), at(before, 5, col));

        scramble(2);
        before = snapshot();
        cprintcenter(7, 40, 0x70, c.text);
        s = snapshot();
        // Unlike printcenter, the coloured form owns the whole row: it blanks and colours columns
        // 1 to 80 even when the text is empty.
        EXPECT_TRUE(outside_unchanged(before, s, {7, 1, 7, 80}));
        for (int col = 1; col <= 80; ++col) {
            EXPECT_EQ(at(s, 7, col), 0x70);
            if (col < c.from || col > c.to) {
                EXPECT_EQ(ch(s, 7, col), ' ');
            }
        }
        EXPECT_EQ(text(s, 7, c.from, c.to), c.text);
    }
    scramble(3);
    Cells before = snapshot();
    cprintstring(9, 10, 0x4E, "Hello");
    Cells s = snapshot();
    EXPECT_EQ(text(s, 9, 10, 14), "Hello");
    EXPECT_TRUE(outside_unchanged(before, s, {9, 10, 9, 14}));
    for (int col = 10; col <= 14; ++col) EXPECT_EQ(at(s, 9, col), 0x4E);
    cprintstring(9, 10, 0x4E, "");
    EXPECT_EQ(snapshot(), s);
    // A coloured text that reaches the edge stops there, text and colour alike.
    cprintstring(11, 78, 0x4E, "edge");
    // The empty text above changed nothing, so s still serves as the state before this call.
    Cells e = snapshot();
    EXPECT_EQ(text(e, 11, 78, 80), "edg");
    EXPECT_TRUE(outside_unchanged(s, e, {11, 78, 11, 80}));
}

TEST_F(WindioTest, InitialVideoIsSavedAndGivenBack) {
    scramble(9);
    setcurpos(7, 21);
    setcursor(3, 9);
    Cells operator_screen = snapshot();
    save_initial_video();
    Cells s = snapshot();
    for (int row = 1; row <= 25; ++row)
        for (int col = 1; col <= 80; ++col) {
            ASSERT_EQ(ch(s, row, col), ' ');
            ASSERT_EQ(at(s, row, col), 7);
        }
    EXPECT_EQ(cursor().start, 32);
    WinRec* w = open_window(5, 5, 10, 30, 1, 0x1F, 0, 0x0F);
    (void)w;
    setcurpos(20, 20);
    cursoroff();
    // The window is still open and the cursor moved and hidden, so the restore has to bring
    // everything back without any close_window.
    restore_initial_video();
    EXPECT_EQ(snapshot(), operator_screen);
    Cursor c = cursor();
    EXPECT_EQ(c.row, 7);
    EXPECT_EQ(c.column, 21);
    EXPECT_EQ(c.start, 3);
    EXPECT_EQ(c.end, 9);
}

}  // namespace
