#pragma once
// The 80x25 text screen as an SVG picture: every cell in the colours of the PC's 16-colour
// palette, its character as the Unicode glyph of code page 437, in a monospace font.
#include <cstdint>
#include <string>

struct ScreenCursor {
    bool visible = false;
    int row = 0, column = 0;  // 0-based, as the video BIOS counts
    int start = 6, end = 7;   // scan lines of the 8-line character cell
};

// `video` is the 4000 bytes of the screen (character, attribute, row by row). `title` is the
// picture's accessible description. The same cells always give the same bytes.
std::string screen_svg(const uint8_t* video, const ScreenCursor& cursor, const std::string& title);
