// The direct-video primitives on the in-memory screen.
#include "screen/video.h"

#include "platform/console/keys.h"
#include "screen/scrio.h"
#include "tests/screen/fixture.h"

namespace {
using namespace screen_test;

// Checks the drawing, saving, text and key primitives directly against snapshots of the in-memory
// screen. Most tests scramble the cells, call one primitive on a rectangle, then check both that
// the inside changed as asked and that every cell outside stayed the same. Coordinates count from
// 1 on 25 rows and 80 columns, except for getvch. Rectangles include all four of their edges.
class VideoTest : public ScreenTest {};

// The rectangles are a single cell, the whole screen, a block at the right edge, the first cell of
// the last row and part of one row. They catch an edge that is one off or a row that spills into
// the next.
TEST_F(VideoTest, RectanglesChangeExactlyTheirCells) {
    static const struct {
        Rect r;
    } cases[] = {{{7, 9, 7, 9}}, {{1, 1, 25, 80}}, {{3, 78, 5, 80}}, {{25, 1, 25, 1}}, {{2, 5, 2, 60}}};
    for (const auto& c : cases) {
        scramble();
        Cells before = snapshot();
        fillscreen(c.r.top, c.r.left, c.r.bottom, c.r.right, 'x', 0x1E);
        Cells after = snapshot();
        EXPECT_TRUE(outside_unchanged(before, after, c.r));
        for (int row = c.r.top; row <= c.r.bottom; ++row)
            for (int col = c.r.left; col <= c.r.right; ++col) {
                EXPECT_EQ(ch(after, row, col), 'x');
                EXPECT_EQ(at(after, row, col), 0x1E);
            }

        // Refills the screen with another pattern, since after the fill every character in the
        // rectangle is 'x' and a change to them could go unseen.
        scramble(2);
        before = snapshot();
        setattrib(c.r.top, c.r.left, c.r.bottom, c.r.right, 0x4F);
        after = snapshot();
        EXPECT_TRUE(outside_unchanged(before, after, c.r));
        for (int row = c.r.top; row <= c.r.bottom; ++row)
            for (int col = c.r.left; col <= c.r.right; ++col) {
                EXPECT_EQ(ch(after, row, col), ch(before, row, col));
                EXPECT_EQ(at(after, row, col), 0x4F);
            }
    }
}

TEST_F(VideoTest, SaveDrawRestoreGivesBackTheScreen) {
    scramble(3);
    Cells before = snapshot();
    const Rect r{4, 10, 12, 50};
    // Two bytes per cell, character then attribute: 9 rows of 41 columns need 738 bytes.
    std::vector<unsigned char> buffer((r.bottom - r.top + 1) * (r.right - r.left + 1) * 2);
    savescreen(r.top, r.left, r.bottom, r.right, buffer.data());
    // The buffer holds the cells row by row.
    EXPECT_EQ(buffer[0], ch(before, 4, 10));
    EXPECT_EQ(buffer[1], at(before, 4, 10));
    // Row 5, column 12 lies one full row of 41 cells and 2 more cells into the rectangle, which is
    // byte 86.
    EXPECT_EQ(buffer[(41 + 2) * 2], ch(before, 5, 12));
    // Wipes the whole screen, so the old cells can come back only from the buffer. For the same
    // reason only the rectangle is compared afterwards.
    fillscreen(1, 1, 25, 80, ' ', 0);
    drawbox(r.top, r.left, r.bottom, r.right, 0, 0x70);
    restorescreen(r.top, r.left, r.bottom, r.right, buffer.data());
    Cells after = snapshot();
    for (int row = r.top; row <= r.bottom; ++row)
        for (int col = r.left; col <= r.right; ++col) {
            EXPECT_EQ(ch(after, row, col), ch(before, row, col));
            EXPECT_EQ(at(after, row, col), at(before, row, col));
        }
    // An empty run (right = left - 1) copies nothing.
    restorescreen(3, 10, 3, 9, buffer.data());
    EXPECT_EQ(snapshot(), after);
}

// Style 0 draws the double frame and the other values tried, 1, 2 and -1, the single one. Two of
// the boxes are two columns wide, so they are all border and the loop over the inside does not
// run.
TEST_F(VideoTest, DrawboxFramesWithTheStyleAndKeepsTheInside) {
    static const struct {
        int style;
        bool dbl;
        Rect r;
    } cases[] = {{0, true, {2, 3, 9, 30}},  {1, false, {2, 3, 9, 30}}, {2, false, {5, 5, 7, 6}},
                 {-1, false, {1, 1, 25, 80}}, {0, true, {10, 40, 12, 41}}};
    for (const auto& c : cases) {
        scramble(4);
        Cells before = snapshot();
        drawbox(c.r.top, c.r.left, c.r.bottom, c.r.right, c.style, 0x3B);
        Cells after = snapshot();
        EXPECT_TRUE(framed(after, c.r, c.dbl, 0x3B)) << "style " << c.style;
        EXPECT_TRUE(outside_unchanged(before, after, c.r));
        for (int row = c.r.top + 1; row < c.r.bottom; ++row)
            for (int col = c.r.left + 1; col < c.r.right; ++col)
                EXPECT_EQ(ch(after, row, col), ch(before, row, col));
    }
}

TEST_F(VideoTest, PrintstringWritesCharactersOnlyAndRunsOnIntoTheNextRow) {
    fillscreen(1, 1, 25, 80, ' ', 0x00);
    // Gives the two target cells at the end of row 5 a colour different from the rest, so the
    // checks show that each character takes the attribute already in its cell.
    setattrib(5, 79, 5, 80, 0x1F);
    printstring(5, 79, "abc");
    Cells s = snapshot();
    EXPECT_EQ(ch(s, 5, 79), 'a');
    EXPECT_EQ(ch(s, 5, 80), 'b');
    EXPECT_EQ(ch(s, 6, 1), 'c');
    EXPECT_EQ(at(s, 5, 79), 0x1F);
    EXPECT_EQ(at(s, 6, 1), 0x00);  // black on black: written but invisible
    Cells before = snapshot();
    printstring(9, 9, "");
    EXPECT_EQ(snapshot(), before);
}

// Coordinates off the screen, rectangles in the wrong order and texts past the end of the
// buffer: whatever lies outside the screen is dropped, nothing else changes.
TEST_F(VideoTest, NothingOutsideTheScreenIsTouched) {
    static const struct {
        Rect r;
        Rect visible;  // the part on the screen; top > bottom when none
    } cases[] = {
        {{0, 0, 3, 3}, {1, 1, 3, 3}},         {{24, 78, 30, 90}, {24, 78, 25, 80}},
        {{-5, 10, -1, 20}, {1, 1, 0, 0}},     {{26, 1, 40, 80}, {1, 1, 0, 0}},
        {{10, 81, 12, 200}, {1, 1, 0, 0}},    {{12, 10, 8, 20}, {1, 1, 0, 0}},
        {{8, 20, 12, 10}, {1, 1, 0, 0}},      {{-30000, -30000, 30000, 30000}, {1, 1, 25, 80}},
    };
    // A visible part of {1, 1, 0, 0} contains no cell, so the outside check then covers the whole
    // screen and the loops over the inside do not run. For {24, 78, 30, 90} just the six cells in
    // rows 24-25 and columns 78-80 may change.
    for (const auto& c : cases) {
        scramble(5);
        Cells before = snapshot();
        fillscreen(c.r.top, c.r.left, c.r.bottom, c.r.right, '#', 0x2A);
        Cells after = snapshot();
        EXPECT_TRUE(outside_unchanged(before, after, c.visible));
        for (int row = c.visible.top; row <= c.visible.bottom; ++row)
            for (int col = c.visible.left; col <= c.visible.right; ++col) EXPECT_EQ(ch(after, row, col), '#');

        scramble(6);
        before = snapshot();
        setattrib(c.r.top, c.r.left, c.r.bottom, c.r.right, 0x11);
        drawbox(c.r.top, c.r.left, c.r.bottom, c.r.right, 0, 0x11);
        EXPECT_TRUE(outside_unchanged(before, snapshot(), c.visible));

        // Saving and restoring a rectangle partly off the screen uses only its own slots.
        long cells = (static_cast<long>(c.r.bottom) - c.r.top + 1) * (static_cast<long>(c.r.right) - c.r.left + 1);
        // Rectangles in the wrong order give a negative count, such as -3 * 11 = -33 for rows 12
        // to 8, and are left out. The upper limit leaves out the huge rectangle, whose buffer
        // would be too large to allocate here.
        if (cells > 0 && cells < 100000) {
            // Sized for the whole rectangle and not just its visible part: {0, 0, 3, 3} gets 16
            // cells although 9 are on the screen.
            std::vector<unsigned char> buffer(cells * 2, 0xEE);
            scramble(7);
            before = snapshot();
            savescreen(c.r.top, c.r.left, c.r.bottom, c.r.right, buffer.data());
            fillscreen(1, 1, 25, 80, ' ', 7);
            restorescreen(c.r.top, c.r.left, c.r.bottom, c.r.right, buffer.data());
            after = snapshot();
            for (int row = c.visible.top; row <= c.visible.bottom; ++row)
                for (int col = c.visible.left; col <= c.visible.right; ++col)
                    EXPECT_EQ(at(after, row, col), at(before, row, col));
        }
    }
    // A text that runs past the last cell stops there.
    scramble(8);
    Cells before = snapshot();
    printstring(25, 78, "WXYZ");
    Cells after = snapshot();
    EXPECT_EQ(text(after, 25, 78, 80), "WXY");
    EXPECT_TRUE(outside_unchanged(before, after, {25, 78, 25, 80}));
    // Off the screen, or starting left of column 1: only what falls on the screen shows.
    printstring(0, 5, "hidden");
    printstring(26, 5, "hidden");
    // A start past column 80 shows nothing, not even in the next row, whereas a text that starts
    // on the screen does run on into it.
    printstring(3, 81, "hidden");
    EXPECT_EQ(snapshot(), after);
    // The first three characters fall on columns -2, -1 and 0, so 'd' is the first one shown, at
    // column 1.
    printstring(3, -2, "abcdef");
    EXPECT_EQ(text(snapshot(), 3, 1, 3), "def");
}

TEST_F(VideoTest, SettextLeavesPageZero) {
    settext80();
    // The high byte holds the 80 columns, and the low byte must be zero.
    EXPECT_EQ(getvpg(), 80 << 8);
}

TEST_F(VideoTest, GetvchCountsFromZeroAndLeavesTheCursorThere) {
    fillscreen(4, 7, 4, 7, 'Q', 0x5E);
    // Row 3, column 6 counted from 0 is the cell that fillscreen calls row 4, column 7. The result
    // has the character in the low byte and the attribute in the high byte.
    EXPECT_EQ(getvch(3, 6, 0), 'Q' | (0x5E << 8));
    fillscreen(1, 1, 1, 1, 'Z', 0x07);
    EXPECT_EQ(getvch(0, 0, 0), 'Z' | (0x07 << 8));
}

TEST_F(VideoTest, WaitkeyReturnsTheKeyCodesInOrderAndFailsWhenTheyRunOut) {
    const std::vector<int> keys = {kKeyReturn, kKeyEscape, kKeyF1, kKeyUp, 'a', 255};
    console_use_keys(keys);
    for (int k : keys) EXPECT_EQ(waitkey(), k);
    // Running out of keys throws instead of blocking, so a test whose code waits once too often
    // fails and does not hang.
    EXPECT_THROW(waitkey(), std::runtime_error);
}

}  // namespace
