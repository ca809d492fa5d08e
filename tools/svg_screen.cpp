#include "tools/svg_screen.h"

#include <cstdio>

#include "platform/console/cp437.h"
#include "platform/console/pc.h"

namespace {

// A cell is 9 by 16 pixels, as on the VGA's text mode.
constexpr int kCellWidth = 9;
constexpr int kCellHeight = 16;
constexpr int kBaseline = 13;

// The palette of the PC's text modes.
constexpr const char* kPalette[16] = {
    "#000000", "#0000aa", "#00aa00", "#00aaaa", "#aa0000", "#aa00aa", "#aa5500", "#aaaaaa",
    "#555555", "#5555ff", "#55ff55", "#55ffff", "#ff5555", "#ff55ff", "#ffff55", "#ffffff",
};

// Attribute bit 7 is blinking, not bright background, as the PC starts up: the background
// takes the low three bits of the high nibble.
int background(uint8_t attribute) { return (attribute >> 4) & 7; }
int foreground(uint8_t attribute) { return attribute & 15; }

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_glyph(std::string& out, uint8_t code) {
    const char32_t c = cp437_to_unicode(code);
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: append_utf8(out, c);
    }
}

bool blank(uint8_t code) { return code == 0 || code == ' ' || code == 0xFF; }

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

}  // namespace

std::string screen_svg(const uint8_t* video, const ScreenCursor& cursor, const std::string& title) {
    const int width = kScreenColumns * kCellWidth, height = kScreenRows * kCellHeight;
    char buf[256];
    std::string out;
    std::snprintf(buf, sizeof buf,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                  "role=\"img\">\n",
                  width, height, width, height);
    out += buf;
    out += "<title>" + escaped(title) + "</title>\n";
    std::snprintf(buf, sizeof buf, "<rect width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", width, height, kPalette[0]);
    out += buf;
    auto attr = [&](int row, int col) { return video[(row * kScreenColumns + col) * 2 + 1]; };
    auto code = [&](int row, int col) { return video[(row * kScreenColumns + col) * 2]; };

    // The backgrounds: one rectangle for each run of cells of one colour, black left out.
    for (int row = 0; row < kScreenRows; ++row) {
        for (int col = 0; col < kScreenColumns;) {
            const int bg = background(attr(row, col));
            int end = col + 1;
            while (end < kScreenColumns && background(attr(row, end)) == bg) ++end;
            if (bg != 0) {
                std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n",
                              col * kCellWidth, row * kCellHeight, (end - col) * kCellWidth, kCellHeight,
                              kPalette[bg]);
                out += buf;
            }
            col = end;
        }
    }

    // The characters: each on its own cell, so that the grid holds whatever the font's widths
    // (a list of positions in one text element is not honoured by every renderer). One group
    // per foreground colour and row.
    out += "<g font-family=\"'DejaVu Sans Mono', Consolas, Menlo, monospace\" font-size=\"16\">\n";
    for (int row = 0; row < kScreenRows; ++row) {
        for (int fg = 0; fg < 16; ++fg) {
            std::string glyphs;
            for (int col = 0; col < kScreenColumns; ++col) {
                const uint8_t a = attr(row, col), c = code(row, col);
                if (foreground(a) != fg || blank(c) || foreground(a) == background(a)) continue;
                std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\">", col * kCellWidth,
                              row * kCellHeight + kBaseline);
                glyphs += buf;
                append_glyph(glyphs, c);
                glyphs += "</text>";
            }
            if (glyphs.empty()) continue;
            std::snprintf(buf, sizeof buf, "<g fill=\"%s\">", kPalette[fg]);
            out += buf + glyphs + "</g>\n";
        }
    }
    out += "</g>\n";

    // The cursor: the scan lines of its shape, in the colour of the character under it.
    if (cursor.visible && cursor.row >= 0 && cursor.row < kScreenRows && cursor.column >= 0 &&
        cursor.column < kScreenColumns && cursor.start <= cursor.end && cursor.end < 8) {
        std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n",
                      cursor.column * kCellWidth, cursor.row * kCellHeight + cursor.start * 2, kCellWidth,
                      (cursor.end - cursor.start + 1) * 2, kPalette[foreground(attr(cursor.row, cursor.column))]);
        out += buf;
    }
    out += "</svg>\n";
    return out;
}
