/*
 * Saves the cells under a window so that closing it brings them back, and also scrolls windows and
 * paints scroll bars on their borders. open_window puts a record in one shared list and hands out
 * a plain pointer; the functions that take this pointer look it up in the list before using the
 * record, so a pointer not found there is ignored. Overlapping windows have to be closed in
 * reverse order, since each holds the screen as it was when it opened.
 */
#include "screen/window.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "platform/console/console.h"
#include "platform/console/pc.h"
#include "platform/fatal.h"
#include "screen/video.h"
#include "screen/windio.h"

namespace {

constexpr int kNoFrame = 2;

// Every open window; the records are handed out as plain handles.
std::vector<std::unique_ptr<WinRec>>& open_windows() {
    // Built on first use, so the list is ready whatever the order of static initialisation.
    static std::vector<std::unique_ptr<WinRec>> windows;
    return windows;
}

// Drops the records without repainting; handles given out before are dead afterwards.
void reset_windows() { open_windows().clear(); }
const bool g_reset_registered = (console_on_reset(reset_windows), true);

// The fixed line goes to standard output once main has given the terminal back.
[[noreturn]] void out_of_memory(const char* text) { fatal_stop(1, text, FatalStop::Stream::Output); }

// Compares addresses only and never reads through the pointer, so a closed handle can be looked
// up.
std::vector<std::unique_ptr<WinRec>>::iterator find_window(const WinRec* window) {
    auto& windows = open_windows();
    return std::find_if(windows.begin(), windows.end(),
                        [window](const std::unique_ptr<WinRec>& w) { return w.get() == window; });
}

bool is_open(const WinRec* window) {
    return window != nullptr && find_window(window) != open_windows().end();
}

// The fill covers the border cells too, so the frame has to come second.
void paint(int top, int left, int bottom, int right, int attribute, int style, int frame) {
    fillscreen(top, left, bottom, right, ' ', attribute);
    if (style != kNoFrame) drawbox(top, left, bottom, right, style, frame);
}

}  // namespace

// A non-zero draw must be followed by the int arguments attribute and style, and by a frame
// attribute unless style is 2. With draw 0 nothing more is read and the screen is only saved.
WinRec* open_window(int top, int left, int bottom, int right, int draw, ...) {
    VideoUpdate update;
    WinRec* w = nullptr;
    try {
        auto record = std::make_unique<WinRec>();
        record->top = top;
        record->left = left;
        record->bottom = bottom;
        record->right = right;
        // Only the part on the screen can change, so only that part is saved; its size is
        // exact, whatever the coordinates.
        int st = std::max(top, 1), sl = std::max(left, 1);
        int sb = std::min(bottom, kScreenRows), sr = std::min(right, kScreenColumns);
        if (st > sb || sl > sr) {
            // Wholly off the screen: the empty rectangle has save_top above save_bottom, which
            // makes both the save here and the restore in close_window skip it.
            st = sl = 1;
            sb = sr = 0;
        } else {
            // Two bytes a cell: rows 24-26 and columns 70-85 keep 2 x 11 cells, 44 bytes.
            record->cells.resize(static_cast<size_t>(sb - st + 1) * (sr - sl + 1) * 2);
        }
        record->save_top = st;
        record->save_left = sl;
        record->save_bottom = sb;
        record->save_right = sr;
        // Points into the vector's storage, so cells must not be resized after this.
        record->save = record->cells.data();
        w = record.get();
        open_windows().push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        out_of_memory("Not enough memory to open window\n");
    }
    // Must come before paint, which overwrites these cells.
    if (w->save_top <= w->save_bottom)
        savescreen(w->save_top, w->save_left, w->save_bottom, w->save_right, w->save);
    if (draw) {
        va_list ap;
        va_start(ap, draw);
        int attribute = va_arg(ap, int);
        int style = va_arg(ap, int);
        int frame = style != kNoFrame ? va_arg(ap, int) : 0;
        va_end(ap);
        paint(top, left, bottom, right, attribute, style, frame);
    }
    return w;
}

// Keeps no record, so what it covers cannot be brought back by close_window.
void draw_window(int top, int left, int bottom, int right, int attribute, int style, ...) {
    VideoUpdate update;
    int frame = 0;
    if (style != kNoFrame) {
        va_list ap;
        va_start(ap, style);
        frame = va_arg(ap, int);
        va_end(ap);
    }
    paint(top, left, bottom, right, attribute, style, frame);
}

WinRec* close_window(WinRec* window) {
    VideoUpdate update;
    if (window == nullptr) return nullptr;
    auto it = find_window(window);
    if (it == open_windows().end()) return nullptr;
    if (window->save_top <= window->save_bottom)
        restorescreen(window->save_top, window->save_left, window->save_bottom, window->save_right,
                      window->save);
    // Erasing frees the saved cells, so it has to follow the restore.
    open_windows().erase(it);
    // The null lets a caller overwrite its handle; a later record could get the same address.
    return nullptr;
}

// Ends the record but leaves the screen as it is, for a window that is to stay painted.
WinRec* forget_window(WinRec* window) {
    auto it = find_window(window);
    if (window != nullptr && it != open_windows().end()) open_windows().erase(it);
    return nullptr;
}

// Directions 0-3 move the cells up, down, left and right inside the frame; 4-7 do the same with
// the border included. Direction 6 gives d = 2 and inside false: the whole window goes left. A
// count larger than the area does nothing.
void scroll_window(WinRec* window, int count, int direction, int attribute) {
    VideoUpdate update;
    if (!is_open(window) || direction < 0 || direction > 7) return;
    const bool inside = direction < 4;
    const int top = window->top + inside, bottom = window->bottom - inside;
    const int left = window->left + inside, right = window->right - inside;
    const int height = bottom - top + 1, width = right - left + 1;
    const int d = direction & 3;
    const bool vertical = d < 2;
    if (height < 1 || width < 1 || count < 1 || count > (vertical ? height : width)) return;

    // Only the part on the screen moves.
    const int ct = std::max(top, 1), cb = std::min(bottom, kScreenRows);
    const int cl = std::max(left, 1), cr = std::min(right, kScreenColumns);
    if (ct > cb || cl > cr) return;
    const int rows = cb - ct + 1, cols = cr - cl + 1;
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(static_cast<size_t>(rows) * cols * 2);
    } catch (const std::bad_alloc&) {
        out_of_memory("Not enough memory to allocate scroll buffer\n");
    }
    savescreen(ct, cl, cb, cr, buffer.data());
    const size_t row_bytes = static_cast<size_t>(cols) * 2;
    unsigned char* b = buffer.data();
    // The ranges overlap, so moves towards the start copy forwards and moves towards the end copy
    // backwards. Up by 1 in 5 rows puts rows 1-4 on 0-3. When count reaches the visible size no
    // cell would survive, and the copy is skipped.
    if (d == 0 && count < rows) {
        std::copy(b + count * row_bytes, b + rows * row_bytes, b);
    } else if (d == 1 && count < rows) {
        std::copy_backward(b, b + (rows - count) * row_bytes, b + rows * row_bytes);
    } else if (d == 2 && count < cols) {
        for (int r = 0; r < rows; ++r) {
            unsigned char* line = b + r * row_bytes;
            std::copy(line + count * 2, line + row_bytes, line);
        }
    } else if (d == 3 && count < cols) {
        for (int r = 0; r < rows; ++r) {
            unsigned char* line = b + r * row_bytes;
            std::copy_backward(line, line + row_bytes - count * 2, line + row_bytes);
        }
    }
    restorescreen(ct, cl, cb, cr, b);
    // With attribute 0 the strip left behind keeps its old cells.
    if (attribute == 0) return;
    // Blanks the strip the move left: up by 2 in rows 5-14 clears rows 13-14.
    switch (d) {
        case 0: fillscreen(bottom - count + 1, left, bottom, right, ' ', attribute); break;
        case 1: fillscreen(top, left, top + count - 1, right, ' ', attribute); break;
        case 2: fillscreen(top, right - count + 1, bottom, right, ' ', attribute); break;
        default: fillscreen(top, left, bottom, left + count - 1, ' ', attribute); break;
    }
}

namespace {
// The thumb's offset along a track of `span` cells beyond the first.
int thumb_offset(int position, int total, int span) {
    // Also keeps the range valid for clamp and the divisor above zero.
    if (total <= 0) {
        position = 0;
        total = 1;
    }
    // A position outside the track would put the thumb over the arrows or the frame.
    position = std::clamp(position, 0, total);
    // Position 25 of 100 over a span of 10 gives 2, and position 100 gives 10, the last cell. The
    // product is taken in 64 bits so that it cannot overflow.
    return static_cast<int>(static_cast<long long>(position) * span / total);
}
}  // namespace

void vertical_bar(WinRec* window, int position, int total, int track_attribute,
                  int mark_attribute) {
    VideoUpdate update;
    // Five rows are the least: two corners, two arrows and one track cell.
    if (!is_open(window) || window->bottom < window->top + 4) return;
    const int top = window->top, bottom = window->bottom, right = window->right;
    fillone(top + 1, right, 0x18, mark_attribute);
    fillscreen(top + 2, right, bottom - 2, right, 0xB1, track_attribute);
    fillone(bottom - 1, right, 0x19, mark_attribute);
    // Drawn after the track, which would cover it. In rows 1-25 the track is 3-23, so position 50
    // of 100 lands on row 13. Bit 0x08 makes the thumb's foreground bright.
    fillone(top + 2 + thumb_offset(position, total, bottom - top - 4), right, 0xB2,
            mark_attribute | 0x08);
}

// Works as vertical_bar does, along the bottom border, with one attribute for arrows, track and
// thumb.
void horizontal_bar(WinRec* window, int position, int total, int attribute) {
    VideoUpdate update;
    if (!is_open(window) || window->right < window->left + 4) return;
    const int left = window->left, bottom = window->bottom, right = window->right;
    fillone(bottom, left + 1, 0x1B, attribute);
    fillscreen(bottom, left + 2, bottom, right - 2, 0xB1, attribute);
    fillone(bottom, right - 1, 0x1A, attribute);
    fillone(bottom, left + 2 + thumb_offset(position, total, right - left - 4), 0xB2, attribute);
}
