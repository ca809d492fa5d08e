#pragma once
// The direct-video primitives: 80-column text mode, rectangles of cells, frames, text, keys.
//
// Rows 1-25 and columns 1-80, row before column; rectangles are top, left, bottom, right,
// inclusive. Only the low byte of a character or attribute is used. Cells outside the screen
// are never touched: a rectangle is clipped to the screen and one given in the wrong order is
// empty; a text runs on past column 80 into the next row and stops at the end of the screen.
#include <cstdint>

void settext80();
void fillscreen(int top, int left, int bottom, int right, int character, int attribute);
void setattrib(int top, int left, int bottom, int right, int attribute);
// The buffer holds (bottom - top + 1) x (right - left + 1) cells of two bytes, row by row.
void savescreen(int top, int left, int bottom, int right, unsigned char* buffer);
void restorescreen(int top, int left, int bottom, int right, const unsigned char* buffer);
// Style 0 draws a double frame, any other value a single one.
void drawbox(int top, int left, int bottom, int right, int style, int attribute);
// Writes the characters only; the cells keep their attributes.
void printstring(int row, int column, const char* text);
// The key's character code 1-255, or 256 + its scan code.
int waitkey();
// The key waiting, as waitkey would give it, without taking it and without waiting; 0 when
// none is.
int peekkey();

// printstring that stops at column 80 of its row: a label or a dialog line that does not fit
// is cut off instead of running into the next row.
void printstring_clipped(int row, int column, const char* text);
