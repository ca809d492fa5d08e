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
    if (colours < 8) {
        // Without colours: grey, white (bold) and reverse, as a monochrome display shows them.
        // The monochrome attributes stand on black or light grey. A colour background shows as
        // black, so that a colour scheme looks as the monochrome one does: its text (grey or
        // white) plain, its highlight colours (bright yellow, cyan, ...) bold, black text
        // reverse. The bar and the fields, black on light grey, stay reverse.
        t.fg = t.bg = -1;
        const bool bright = (fg & 8) != 0;
        if (bg == 0 || bg == 7) {
            t.reverse = bg != 0;
            t.bold = bright;
        } else {
            t.reverse = (fg & 7) == 0;
            t.bold = bright && (fg & 7) != 7 && !t.reverse;
        }
        t.invisible = (fg & 7) == bg && !bright;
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
