#pragma once
// Windows: rectangles of the screen whose cells are saved when they open and put back when
// they close. Closing in the reverse order of opening gives back the screen cell for cell.
#include <vector>

struct WinRec {
    int top;
    int left;
    int bottom;
    int right;
    unsigned char* save;  // the cells under the window when it opened (the part on the screen)
    // The on-screen part of the rectangle that `save` holds, row by row.
    int save_top, save_left, save_bottom, save_right;
    std::vector<unsigned char> cells;  // owns what `save` points at
};

// Saves the rectangle; when draw is non-zero the arguments attribute, style and (only when
// style is not 2) the frame attribute follow, and the window is painted with draw_window.
WinRec* open_window(int top, int left, int bottom, int right, int draw, ...);
// Blanks in the attribute; unless style is 2 a frame (0 double, else single) in the frame
// attribute that follows.
void draw_window(int top, int left, int bottom, int right, int attribute, int style, ...);
// Puts back the cells under the window and frees it; always returns nullptr. nullptr, or a
// window that is not open, is ignored.
WinRec* close_window(WinRec* window);
// Shifts the window's contents by count rows or columns: directions 0-3 (up, down, left,
// right) inside the frame, 4-7 the same over the whole window. A non-zero attribute blanks what
// was vacated. Directions or counts outside those limits do nothing.
void scroll_window(WinRec* window, int count, int direction, int attribute);
// Scroll bars over the right frame column and the bottom frame row.
void vertical_bar(WinRec* window, int position, int total, int track_attribute,
                  int mark_attribute);
void horizontal_bar(WinRec* window, int position, int total, int attribute);

// Frees a window and keeps what is on the screen: for a menu that stays painted after its
// caller is done with it.
WinRec* forget_window(WinRec* window);
