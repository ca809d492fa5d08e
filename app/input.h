#pragma once
// The one-line field editor and the small string helpers that go with it.

// Edits `text` in place in a field of `width` cells at (row, column). `allowed` lists the
// characters that may be typed ("" accepts every character); a nonzero `freemove` lets Right
// move past the end of the text. Returns the ending key's code when `retkey` is nonzero, else
// 1 for any ending key but Escape and 0 for Escape. `text` must hold width + 1 characters.
int input_alpha(int row, int column, int width, const char* allowed, char* text, int freemove,
                int retkey);

// Exactly `width` characters of `src` into `dst` (cut, or padded with blanks), terminated.
char* LJ(const char* src, char* dst, int width);
// Writes `data` into `text` from the 1-based `position`, filling a gap with blanks; the text
// ends after the written characters only when they reach its old end.
char* replace(const char* data, char* text, int position);
// As replace, but the text always ends right after the written characters.
char* repnull(const char* data, char* text, int position);
// Removes trailing characters of code 32 or less.
char* rtrunc(char* text);
