#include "platform/console/colour.h"

namespace {
// PC colour order is black, blue, green, cyan, red, magenta, brown, grey; curses swaps the
// roles of blue and red, and of cyan and brown (yellow).
constexpr int kCurses[8] = {0, 4, 2, 6, 1, 5, 3, 7};
}  // namespace

int pc_to_curses_colour(int pc, int colours) {
    int base = kCurses[pc & 7];
    return (colours >= 16 && (pc & 8)) ? base + 8 : base;
}

TermColour map_attribute(uint8_t attribute, int colours) {
    int fg = attribute & 0x0F;
    int bg = (attribute >> 4) & 0x07;
    TermColour t{};
    t.blink = (attribute & 0x80) != 0;
    if (colours <= 0) {
        // Without colours: grey, white (bold) and reverse, as a monochrome display shows them.
        t.fg = t.bg = -1;
        t.reverse = bg != 0;
        t.bold = (fg & 8) != 0;
        t.invisible = (fg & 7) == bg && !t.bold;
        return t;
    }
    t.fg = pc_to_curses_colour(fg, colours);
    t.bg = kCurses[bg];
    if (colours < 16) t.bold = (fg & 8) != 0;
    if (t.fg == 0 && t.bg == 0) {
        // Black on black would need pair 0, which belongs to the terminal's default colours:
        // show a blank in grey on black instead (or the dark grey of a bold black as grey).
        t.invisible = !t.bold;
        t.fg = 7;
        t.bold = false;
    }
    return t;
}

int colour_pair(int fg, int bg, int colours) {
    int n = colours >= 16 ? 16 : 8;
    return bg * n + fg;
}
