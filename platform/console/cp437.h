#pragma once
// Code page 437, the PC's character set, kept in the cells and translated only on output.
#include <cstdint>

// The Unicode code point of a cell character; code 0 shows as a blank.
char32_t cp437_to_unicode(uint8_t c);
// The code-page-437 code of a typed character, or 0 when it has none.
uint8_t unicode_to_cp437(char32_t u);
// For a terminal without UTF-8: the VT100 line-drawing character that stands for `c`
// ('l' top-left corner, 'q' horizontal line, ...), or 0 when there is none: the set has no
// double lines, so that those show in ASCII.
char cp437_line_drawing(uint8_t c);
// A plain ASCII stand-in for `c`.
char cp437_ascii(uint8_t c);
