// Windows: saving, painting, closing, scrolling and scroll bars.
#include "screen/window.h"

#include <random>

#include "screen/video.h"
#include "screen/windio.h"
#include "tests/screen/fixture.h"

namespace {
using namespace screen_test;

// Checks that windows give back what they cover and that scrolling and scroll bars touch only
// their own cells. Most checks compare a snapshot from before a call with one from after it.
// Windows may overlap, so they are closed in the reverse of the order they were opened: each close
// puts back the cells as they stood when that window was opened, including parts of the windows
// below it.
class WindowTest : public ScreenTest {};

TEST_F(WindowTest, OpenPaintsAndCloseRestores) {
    scramble();
    Cells before = snapshot();
    WinRec* plain = open_window(3, 4, 8, 20, 0);
    EXPECT_EQ(snapshot(), before);  // draw 0 changes nothing
    WinRec* blue = open_window(5, 10, 9, 30, 1, 0x1F, 2);
    Cells s = snapshot();
    // The blank area reaches the outermost rows and columns, so type 2 leaves no frame.
    for (int r = 5; r <= 9; ++r)
        for (int c = 10; c <= 30; ++c) {
            EXPECT_EQ(ch(s, r, c), ' ');
            EXPECT_EQ(at(s, r, c), 0x1F);
        }
    // Overlaps the blue window on rows 7-9, columns 25-30, so what it saves includes cells of
    // another window.
    WinRec* framed_window = open_window(7, 25, 12, 60, 1, 0x4E, 0, 0x0E);
    s = snapshot();
    EXPECT_TRUE(framed(s, {7, 25, 12, 60}, true, 0x0E));
    EXPECT_EQ(at(s, 8, 26), 0x4E);
    framed_window = close_window(framed_window);
    EXPECT_EQ(framed_window, nullptr);
    blue = close_window(blue);
    plain = close_window(plain);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(close_window(nullptr), nullptr);
}

// Random windows opened over random drawing and closed in reverse order give back every cell.
TEST_F(WindowTest, NestedWindowsClosedInReverseGiveBackTheScreen) {
    // The fixed seed repeats the same run of numbers each time, so a failing round can be reached
    // again.
    std::mt19937 rng(20240601);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 200; ++round) {
        scramble(round);
        // Each window is kept with the screen as it was just before it opened, which is what
        // closing it must bring back.
        std::vector<std::pair<WinRec*, Cells>> stack;
        int depth = pick(1, 8);
        for (int i = 0; i < depth; ++i) {
            // Some windows hang over the edges of the screen.
            int top = pick(-2, 25), left = pick(-3, 80);
            int bottom = top + pick(0, 12), right = left + pick(0, 40);
            Cells under = snapshot();
            WinRec* w;
            switch (pick(0, 2)) {
                case 0: w = open_window(top, left, bottom, right, 0); break;
                case 1: w = open_window(top, left, bottom, right, 1, pick(0, 255), 2); break;
                default: w = open_window(top, left, bottom, right, 1, pick(0, 255), pick(0, 1), pick(0, 255));
            }
            stack.emplace_back(w, under);
            // Draw inside the window, on the part of it that is on the screen.
            const int t = std::max(top, 1), l = std::max(left, 1);
            const int b = std::min(bottom, 25), r = std::min(right, 80);
            // A window wholly off the screen has nothing to draw on: top and bottom both -2 give t
            // = 1 and b = -2, and the loop is skipped. The same test keeps the ranges given to
            // pick from being empty.
            for (int k = pick(0, 4); k > 0 && t <= b && l <= r; --k) {
                switch (pick(0, 3)) {
                    case 0: fillscreen(pick(t, b), pick(l, r), b, r, pick(0, 255), pick(0, 255)); break;
                    case 1: {
                        // Cut to the visible width, because text running past the right edge of
                        // the window would change cells that closing it does not restore. With
                        // left 78 and right 90, l is 78 and r is 80, leaving "dra".
                        std::string label = std::string("drawn over").substr(0, r - l + 1);
                        printstring(pick(t, b), l, label.c_str());
                        break;
                    }
                    case 2: setattrib(t, l, b, r, pick(0, 255)); break;
                    // Takes the unclipped corners, so frames that lie partly off the screen are
                    // drawn too.
                    default: drawbox(top, left, bottom, right, pick(0, 1), pick(0, 255));
                }
            }
        }
        while (!stack.empty()) {
            auto [w, under] = stack.back();
            stack.pop_back();
            close_window(w);
            // The pop comes first, so the depth shown is the number of windows still open beneath
            // the one that failed.
            ASSERT_EQ(snapshot(), under) << "round " << round << " depth " << stack.size();
        }
    }
}

TEST_F(WindowTest, ScrollShiftsTheRegionAndBlanksWhatItVacates) {
    // A framed window on rows 5-11, columns 10-30; its inside holds rows "A".."E".
    static const struct {
        int count, direction, attribute;
        bool whole;  // directions 4-7 move the frame too
    } cases[] = {{1, 0, 0x07, false}, {2, 1, 0x07, false}, {3, 2, 0x07, false}, {4, 3, 0x07, false},
                 {1, 4, 0x07, true},  {2, 5, 0x1F, true},  {5, 6, 0x07, true},  {1, 7, 0x07, true},
                 {1, 0, 0, false},    {5, 0, 0x30, false}, {19, 2, 0x07, false}};
    for (const auto& c : cases) {
        console_reset();
        WinRec* w = open_window(5, 10, 11, 30, 1, 0x1F, 0, 0x0F);
        for (int i = 0; i < 5; ++i) {
            std::string line(19, static_cast<char>('A' + i));
            // Even columns hold digits that change along the row, odd ones a letter that changes
            // from row to row, so a shift by the wrong amount shows in either direction. The
            // second row begins "0b2b4b".
            for (int k = 0; k < 19; ++k) line[k] = static_cast<char>(k % 2 ? 'a' + i : '0' + k % 10);
            printstring(6 + i, 11, line.c_str());
        }
        Cells before = snapshot();
        scroll_window(w, c.count, c.direction, c.attribute);
        Cells after = snapshot();
        // The whole window is 7 rows by 21 columns; without its frame it is 5 by 19.
        const Rect region = c.whole ? Rect{5, 10, 11, 30} : Rect{6, 11, 10, 29};
        EXPECT_TRUE(outside_unchanged(before, after, region));
        const int h = region.bottom - region.top + 1, wdt = region.right - region.left + 1;
        for (int r = 0; r < h; ++r)
            for (int col = 0; col < wdt; ++col) {
                int sr = r, sc = col;
                // Works backwards, finding for each cell the one its content should have come
                // from. The low two bits give the way: 0 up, 1 down, 2 left, 3 right. Scrolling
                // down by 2, the third row (r = 2) comes from row 0, while rows 0 and 1 have no
                // source and count as vacated.
                switch (c.direction & 3) {
                    case 0: sr = r + c.count; break;
                    case 1: sr = r - c.count; break;
                    case 2: sc = col + c.count; break;
                    default: sc = col - c.count;
                }
                const int row = region.top + r, column = region.left + col;
                if (sr >= 0 && sr < h && sc >= 0 && sc < wdt) {
                    EXPECT_EQ(ch(after, row, column), ch(before, region.top + sr, region.left + sc));
                    EXPECT_EQ(at(after, row, column), at(before, region.top + sr, region.left + sc));
                } else if (c.attribute) {
                    EXPECT_EQ(ch(after, row, column), ' ');
                    EXPECT_EQ(at(after, row, column), c.attribute);
                } else {
                    // With attribute 0 nothing is blanked: after scrolling up by 1 the last row
                    // still shows its old text. Only the character is compared here.
                    EXPECT_EQ(ch(after, row, column), ch(before, row, column));
                }
            }
        close_window(w);
    }
}

TEST_F(WindowTest, ScrollOutsideItsLimitsDoesNothing) {
    WinRec* w = open_window(5, 10, 11, 30, 1, 0x1F, 0, 0x0F);
    printstring(6, 11, "some text");
    Cells before = snapshot();
    static const struct {
        int count, direction;
    } cases[] = {{1, -1}, {1, 8}, {0, 0}, {-3, 1}, {6, 0}, {6, 1}, {20, 2}, {8, 4}, {22, 6}, {100000, 3}};
    // The inside is 5 rows by 19 columns and the whole window 7 by 21. A count equal to that size
    // still scrolls, as the test above shows with 5 and 19; one more, as in 6, 20, 8 and 22, must
    // change nothing. Directions outside 0-7 and counts below 1 are refused as well.
    for (const auto& c : cases) {
        scroll_window(w, c.count, c.direction, 0x07);
        EXPECT_EQ(snapshot(), before) << c.count << " " << c.direction;
    }
    scroll_window(nullptr, 1, 0, 0x07);
    EXPECT_EQ(snapshot(), before);
    close_window(w);
}

TEST_F(WindowTest, ScrollBarsPutTheThumbInProportion) {
    static const struct {
        int position, total, thumb;  // thumb offset from the first track cell
    } cases[] = {{0, 0, 0}, {0, 10, 0}, {10, 10, 5}, {5, 10, 2}, {1, 3, 1}, {-5, 10, 0}, {50, 10, 5}, {2, -4, 0}};
    // The vertical thumb has 6 cells, so its offset is the position, held between 0 and total,
    // times 5 / total, rounded down: 5 of 10 gives 25 / 10 = 2, and 50 of 10 is held to 10 and
    // gives 5. A total of 0 or less puts it on the first cell.
    for (const auto& c : cases) {
        console_reset();
        // Rows 3-12 give a vertical track of rows 5-10; columns 20-40 a horizontal one of 22-38.
        WinRec* w = open_window(3, 20, 12, 40, 1, 0x1F, 0, 0x0F);
        // The arrows stand in the mark attribute, the thumb in its bright form.
        vertical_bar(w, c.position, c.total, 0x17, 0x16);
        Cells s = snapshot();
        EXPECT_EQ(ch(s, 4, 40), 0x18);
        EXPECT_EQ(at(s, 4, 40), 0x16);
        EXPECT_EQ(ch(s, 11, 40), 0x19);
        EXPECT_EQ(at(s, 11, 40), 0x16);
        for (int r = 5; r <= 10; ++r) {
            bool thumb = r == 5 + c.thumb;
            EXPECT_EQ(ch(s, r, 40), thumb ? 0xB2 : 0xB1) << "row " << r;
            // The bright form is the mark attribute with bit 0x08 set: 0x16 becomes 0x1E.
            EXPECT_EQ(at(s, r, 40), thumb ? 0x1E : 0x17) << "row " << r;
        }
        horizontal_bar(w, c.position, c.total * 3, 0x30);
        s = snapshot();
        // The track of 17 cells gives 16 steps: position 5 of 30 is 80 / 30 = 2, hence column 24.
        // The total is tested first because 0 would divide by zero and a negative one would hand
        // std::clamp an upper bound below its lower one.
        const int hthumb = c.total > 0 ? 22 + static_cast<int>(std::clamp(c.position, 0, c.total * 3) * 16L / (c.total * 3)) : 22;
        EXPECT_EQ(ch(s, 12, 21), 0x1B);
        EXPECT_EQ(ch(s, 12, 39), 0x1A);
        for (int col = 22; col <= 38; ++col) {
            EXPECT_EQ(ch(s, 12, col), col == hthumb ? 0xB2 : 0xB1) << "column " << col;
            // No mark attribute is passed here, so the thumb differs from the track by its
            // character alone.
            EXPECT_EQ(at(s, 12, col), 0x30);
        }
        close_window(w);
    }
    // Windows too small for a bar are left alone.
    WinRec* small = open_window(3, 3, 6, 6, 1, 0x1F, 0, 0x0F);
    // In the layout above the arrows sit just inside the corners. In a window of 4 by 4 they would
    // take both cells between the corners and leave no track.
    Cells before = snapshot();
    vertical_bar(small, 1, 2, 0x17, 0x1E);
    horizontal_bar(small, 1, 2, 0x17);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(WindowTest, WindowsOverTheEdgeSaveOnlyWhatIsOnTheScreen) {
    scramble(11);
    Cells before = snapshot();
    // Sizes that overflowed 16 bits once must neither crash nor corrupt.
    WinRec* huge = open_window(-200, -300, 400, 500, 1, 0x1F, 0, 0x0F);
    // Only rows 20-25 and columns 70-80 of this one are on the screen, and they lie over the huge
    // window, so it must close first.
    WinRec* edge = open_window(20, 70, 30, 95, 1, 0x2F, 1, 0x0A);
    close_window(edge);
    close_window(huge);
    EXPECT_EQ(snapshot(), before);
    // Lies wholly beyond the last row and column, so neither opening nor closing it may change a
    // cell.
    WinRec* off = open_window(30, 90, 40, 100, 1, 0x2F, 1, 0x0A);
    EXPECT_EQ(snapshot(), before);
    close_window(off);
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
