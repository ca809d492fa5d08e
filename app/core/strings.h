#pragma once
// The text helpers of the repair and the field editor: fixed buffers, terminated strings; and
// the printf-style line of a message or a finding.

#include <string>

// Exactly `width` characters of `src` into `dst` (cut, or padded with blanks), terminated.
char* LJ(const char* src, char* dst, int width);
// Writes `data` into `text` from the 1-based `position`, filling a gap with blanks; the text
// ends after the written characters only when they reach its old end.
char* replace(const char* data, char* text, int position);
// As replace, but the text always ends right after the written characters.
char* repnull(const char* data, char* text, int position);
// Removes trailing characters of code 32 or less.
char* rtrunc(char* text);
// The text printf would write for `fmt` and its arguments, however long.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
