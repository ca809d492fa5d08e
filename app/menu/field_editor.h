#pragma once
// The one-line field editor (its text helpers are in strings.h).

// Edits `text` in place in a field of `width` cells at (row, column). `allowed` lists the
// characters that may be typed ("" accepts every character); a nonzero `freemove` lets Right
// move past the end of the text. Returns the ending key's code when `retkey` is nonzero, else
// 1 for any ending key but Escape and 0 for Escape. `text` must hold width + 1 characters.
int input_alpha(int row, int column, int width, const char* allowed, char* text, int freemove,
                int retkey);
