#pragma once
// Screen tests run on the in-memory screen; every test starts from a blank one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/console/console.h"

namespace screen_test {

using Cells = std::vector<uint8_t>;

inline Cells snapshot() {
    const uint8_t* v = console_video_memory();
    return Cells(v, v + 4000);
}

// Cell (row, column) of a snapshot, 1-based: character and attribute.
inline int ch(const Cells& s, int r, int c) { return s[((r - 1) * 80 + (c - 1)) * 2]; }
inline int at(const Cells& s, int r, int c) { return s[((r - 1) * 80 + (c - 1)) * 2 + 1]; }

// Gives every cell its own character and attribute, so that any move or overwrite shows.
inline void scramble(unsigned seed = 1) {
    uint8_t* v = const_cast<uint8_t*>(console_video_memory());
    unsigned x = seed * 2654435761u + 12345u;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(x >> 16);
    }
}

inline void put(Cells& s, int r, int c, int character, int attribute) {
    s[((r - 1) * 80 + (c - 1)) * 2] = static_cast<uint8_t>(character);
    s[((r - 1) * 80 + (c - 1)) * 2 + 1] = static_cast<uint8_t>(attribute);
}

struct Rect {
    int top, left, bottom, right;
    bool contains(int r, int c) const { return r >= top && r <= bottom && c >= left && c <= right; }
};

// Every cell outside `r` equals the one in `before`.
inline ::testing::AssertionResult outside_unchanged(const Cells& before, const Cells& after, Rect r) {
    for (int row = 1; row <= 25; ++row)
        for (int col = 1; col <= 80; ++col)
            if (!r.contains(row, col) &&
                (ch(before, row, col) != ch(after, row, col) || at(before, row, col) != at(after, row, col)))
                return ::testing::AssertionFailure() << "cell " << row << "," << col << " changed";
    return ::testing::AssertionSuccess();
}

// The frame on the border of `r` in the style's characters and the attribute.
inline ::testing::AssertionResult framed(const Cells& s, Rect r, bool dbl, int attribute) {
    const int tl = dbl ? 0xC9 : 0xDA, hz = dbl ? 0xCD : 0xC4, tr = dbl ? 0xBB : 0xBF;
    const int vt = dbl ? 0xBA : 0xB3, bl = dbl ? 0xC8 : 0xC0, br = dbl ? 0xBC : 0xD9;
    for (int row = r.top; row <= r.bottom; ++row)
        for (int col = r.left; col <= r.right; ++col) {
            int want;
            if (row == r.top) want = col == r.left ? tl : col == r.right ? tr : hz;
            else if (row == r.bottom) want = col == r.left ? bl : col == r.right ? br : hz;
            else if (col == r.left || col == r.right) want = vt;
            else continue;
            if (ch(s, row, col) != want || at(s, row, col) != attribute)
                return ::testing::AssertionFailure()
                       << "frame cell " << row << "," << col << " is " << ch(s, row, col) << "/"
                       << at(s, row, col) << ", want " << want << "/" << attribute;
        }
    return ::testing::AssertionSuccess();
}

// Text of row `row` from column `from` to `to`.
inline std::string text(const Cells& s, int row, int from, int to) {
    std::string out;
    for (int c = from; c <= to; ++c) out.push_back(static_cast<char>(ch(s, row, c)));
    return out;
}

class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override { console_reset(); }
    void TearDown() override { console_reset(); }
};

}  // namespace screen_test
