#include "screen/video.h"

#include <algorithm>
#include <cstdint>

#include "platform/console/console.h"
#include "platform/console/pc.h"

namespace {

constexpr int kMonoMode = 7;

// Byte offset of the cell (row, column), both within the screen.
int celloffset(int row, int column) { return (row - 1) * kScreenColumns * 2 + (column - 1) * 2; }

// Cuts the rectangle to the screen; false when nothing of it is left.
bool clip(int& top, int& left, int& bottom, int& right) {
    if (top > bottom || left > right) return false;
    top = std::max(top, 1);
    left = std::max(left, 1);
    bottom = std::min(bottom, kScreenRows);
    right = std::min(right, kScreenColumns);
    return top <= bottom && left <= right;
}

void put(uint8_t* video, int row, int column, int character, int attribute) {
    if (row < 1 || row > kScreenRows || column < 1 || column > kScreenColumns) return;
    int at = celloffset(row, column);
    video[at] = static_cast<uint8_t>(character);
    video[at + 1] = static_cast<uint8_t>(attribute);
}

// The first cell of a text run at (row, column) and how many leading characters fall before
// column 1; false when the run starts off the screen.
bool run_start(int row, int column, int& at, long& skip) {
    if (row < 1 || row > kScreenRows || column > kScreenColumns) return false;
    skip = column < 1 ? 1L - column : 0;
    at = celloffset(row, std::max(column, 1));
    return true;
}

}  // namespace

void settext80() {
    // The terminal check comes first, before anything is changed.
    console_attach();
    int mode = bios_video_mode();
    if (mode != 2 && mode != 3 && mode != kMonoMode) bios_set_video_mode(3);
    bios_select_page(0);
    // The screen is memory shown by the terminal: there is no segment to choose and no retrace
    // to wait for, whatever the adapter.
}

void fillscreen(int top, int left, int bottom, int right, int character, int attribute) {
    VideoUpdate update;
    if (!clip(top, left, bottom, right)) return;
    uint8_t* video = video_memory();
    for (int r = top; r <= bottom; ++r) {
        uint8_t* cell = video + celloffset(r, left);
        for (int c = left; c <= right; ++c, cell += 2) {
            cell[0] = static_cast<uint8_t>(character);
            cell[1] = static_cast<uint8_t>(attribute);
        }
    }
    video_memory_changed();
}

void setattrib(int top, int left, int bottom, int right, int attribute) {
    VideoUpdate update;
    if (!clip(top, left, bottom, right)) return;
    uint8_t* video = video_memory();
    for (int r = top; r <= bottom; ++r) {
        uint8_t* cell = video + celloffset(r, left);
        for (int c = left; c <= right; ++c, cell += 2) cell[1] = static_cast<uint8_t>(attribute);
    }
    video_memory_changed();
}

void savescreen(int top, int left, int bottom, int right, unsigned char* buffer) {
    const long width = static_cast<long>(right) - left + 1;
    const int t0 = top, l0 = left;
    if (buffer == nullptr || !clip(top, left, bottom, right)) return;
    const uint8_t* video = video_memory();
    for (int r = top; r <= bottom; ++r) {
        unsigned char* slot = buffer + ((static_cast<long>(r) - t0) * width + (left - l0)) * 2;
        std::copy_n(video + celloffset(r, left), (right - left + 1) * 2, slot);
    }
}

void restorescreen(int top, int left, int bottom, int right, const unsigned char* buffer) {
    VideoUpdate update;
    const long width = static_cast<long>(right) - left + 1;
    const int t0 = top, l0 = left;
    if (buffer == nullptr || !clip(top, left, bottom, right)) return;
    uint8_t* video = video_memory();
    for (int r = top; r <= bottom; ++r) {
        const unsigned char* slot = buffer + ((static_cast<long>(r) - t0) * width + (left - l0)) * 2;
        std::copy_n(slot, (right - left + 1) * 2, video + celloffset(r, left));
    }
    video_memory_changed();
}

void drawbox(int top, int left, int bottom, int right, int style, int attribute) {
    VideoUpdate update;
    if (top > bottom || left > right) return;
    const bool dbl = style == 0;
    const int tl = dbl ? 0xC9 : 0xDA, horizontal = dbl ? 0xCD : 0xC4, tr = dbl ? 0xBB : 0xBF;
    const int vertical = dbl ? 0xBA : 0xB3, bl = dbl ? 0xC8 : 0xC0, br = dbl ? 0xBC : 0xD9;
    uint8_t* video = video_memory();
    // Only the part of the frame on the screen is drawn.
    const int from = std::max(left + 1, 1), to = std::min(right - 1, kScreenColumns);
    put(video, top, left, tl, attribute);
    for (int c = from; c <= to; ++c) put(video, top, c, horizontal, attribute);
    put(video, top, right, tr, attribute);
    for (int r = std::max(top + 1, 1); r <= std::min(bottom - 1, kScreenRows); ++r) {
        put(video, r, left, vertical, attribute);
        put(video, r, right, vertical, attribute);
    }
    if (bottom > top) {
        put(video, bottom, left, bl, attribute);
        for (int c = from; c <= to; ++c) put(video, bottom, c, horizontal, attribute);
        put(video, bottom, right, br, attribute);
    }
    video_memory_changed();
}

namespace {

// Writes the characters of text from (row, column) on, stopping before the byte offset `end`.
void print_run(int row, int column, const char* text, int end) {
    VideoUpdate update;
    int at;
    long skip;
    if (text == nullptr || !run_start(row, column, at, skip)) return;
    for (; *text && skip > 0; ++text, --skip) {
    }
    uint8_t* video = video_memory();
    for (; *text && at < end; ++text, at += 2) video[at] = static_cast<uint8_t>(*text);
    video_memory_changed();
}

}  // namespace

// The buffer is linear: past column 80 the text goes on in the next row, up to the end.
void printstring(int row, int column, const char* text) { print_run(row, column, text, kVideoBytes); }

void printstring_clipped(int row, int column, const char* text) {
    print_run(row, column, text, celloffset(row, kScreenColumns) + 2);
}

int waitkey() {
    KbdKey key = kbd_read_key();
    if (key.character != 0) return key.character;
    return 256 + key.scan;
}

int peekkey() {
    KbdKey key{};
    if (!kbd_peek_key(key)) return 0;
    if (key.character != 0) return key.character;
    return 256 + key.scan;
}
