// Code page 437 and colours as the terminal shows them.
#include <gtest/gtest.h>

#include <set>

#include "platform/console/colour.h"
#include "platform/console/cp437.h"

namespace {

TEST(ConsoleCp437, GlyphsOfTheFrameAndMarkerCharacters) {
    static const struct {
        uint8_t c;
        char32_t u;
    } cases[] = {{0x00, U' '}, {0x41, U'A'}, {0xC9, U'╔'}, {0xCD, U'═'}, {0xBB, U'╗'}, {0xBA, U'║'},
                 {0xC8, U'╚'}, {0xBC, U'╝'}, {0xDA, U'┌'}, {0xC4, U'─'}, {0xBF, U'┐'}, {0xB3, U'│'},
                 {0xC0, U'└'}, {0xD9, U'┘'}, {0xAF, U'»'}, {0xB1, U'▒'}, {0xB2, U'▓'}, {0x18, U'↑'},
                 {0x19, U'↓'}, {0x1A, U'→'}, {0x1B, U'←'}, {0x82, U'é'}, {0x81, U'ü'}, {0xE1, U'ß'},
                 {0xFF, U'\u00A0'}, {0x7F, U'⌂'}};
    for (const auto& c : cases) EXPECT_EQ(cp437_to_unicode(c.c), c.u) << int(c.c);
}

TEST(ConsoleCp437, EveryUpperCharacterHasItsOwnGlyphAndComesBack) {
    std::set<char32_t> seen;
    for (int c = 0x80; c < 0x100; ++c) {
        char32_t u = cp437_to_unicode(static_cast<uint8_t>(c));
        EXPECT_TRUE(seen.insert(u).second) << c;
        EXPECT_EQ(unicode_to_cp437(u), c);
        // Without UTF-8 every character still shows as something printable.
        char a = cp437_ascii(static_cast<uint8_t>(c));
        EXPECT_TRUE(a >= 32 && a < 127) << c;
    }
    EXPECT_EQ(unicode_to_cp437(U'€'), 0);
    EXPECT_EQ(unicode_to_cp437(U'☺'), 0);  // typed symbols never become control codes
}

TEST(ConsoleCp437, LineDrawingStandIns) {
    static const struct {
        uint8_t c;
        char acs;
        char ascii;
    } cases[] = {{0xDA, 'l', '+'}, {0xD9, 'j', '+'}, {0xC4, 'q', '-'}, {0xB3, 'x', '|'}, {0xB1, 'a', '#'},
                 {'A', 0, 'A'}, {0xAF, 0, '>'},
                 // Double lines have no stand-in in the line-drawing set: their ASCII one keeps
                 // a double frame apart from a single one. So has the dark shade.
                 {0xC9, 0, '+'}, {0xBB, 0, '+'}, {0xC8, 0, '+'}, {0xBC, 0, '+'}, {0xCD, 0, '='},
                 {0xBA, 0, '|'}, {0xB2, 0, '#'}};
    for (const auto& c : cases) {
        EXPECT_EQ(cp437_line_drawing(c.c), c.acs) << int(c.c);
        EXPECT_EQ(cp437_ascii(c.c), c.ascii) << int(c.c);
    }
}

// Without UTF-8, a double and a single frame, and the light and the dark shade, never show the same.
TEST(ConsoleCp437, WithoutUtf8DoubleAndSingleLinesAndTheShadesStayApart) {
    auto shown = [](uint8_t c) { return std::make_pair(cp437_line_drawing(c), cp437_line_drawing(c) ? 0 : cp437_ascii(c)); };
    static const std::pair<uint8_t, uint8_t> pairs[] = {{0xC9, 0xDA}, {0xBB, 0xBF}, {0xC8, 0xC0}, {0xBC, 0xD9},
                                                        {0xCD, 0xC4}, {0xB0, 0xB2}};
    for (const auto& [a, b] : pairs) EXPECT_NE(shown(a), shown(b)) << int(a) << " and " << int(b);
}

TEST(ConsoleColour, AttributesOnSixteenEightAndNoColours) {
    // Curses numbers: 0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white.
    static const struct {
        uint8_t attribute;
        int colours;
        TermColour want;
    } cases[] = {
        {0x07, 16, {7, 0, false, false, false, false}},
        {0x1F, 16, {15, 4, false, false, false, false}},
        {0x1F, 8, {7, 4, true, false, false, false}},
        {0x4E, 16, {11, 1, false, false, false, false}},
        {0x4E, 8, {3, 1, true, false, false, false}},
        {0x2F, 8, {7, 2, true, false, false, false}},
        {0x5F, 16, {15, 5, false, false, false, false}},
        {0x30, 16, {0, 6, false, false, false, false}},
        {0x70, 8, {0, 7, false, false, false, false}},
        {0x8C, 16, {9, 0, false, true, false, false}},
        {0x00, 16, {7, 0, false, false, false, true}},
        {0x08, 8, {7, 0, false, false, false, false}},
        {0x08, 16, {8, 0, false, false, false, false}},
        // No colours: the monochrome scheme shows as grey, white and reverse.
        {0x07, 0, {-1, -1, false, false, false, false}},
        {0x0F, 0, {-1, -1, true, false, false, false}},
        {0x70, 0, {-1, -1, false, false, true, false}},
        {0x00, 0, {-1, -1, false, false, false, true}},
        {0x77, 0, {-1, -1, false, false, true, true}},
        // No colours, colour attributes: as the monochrome scheme shows its own. Text in white or
        // grey on a colour is plain, highlight colours are bold, black on a colour is reverse.
        {0x1F, 0, {-1, -1, false, false, false, false}},
        {0x1E, 0, {-1, -1, true, false, false, false}},
        {0x17, 0, {-1, -1, false, false, false, false}},
        {0x4F, 0, {-1, -1, false, false, false, false}},
        {0x4E, 0, {-1, -1, true, false, false, false}},
        {0x5B, 0, {-1, -1, true, false, false, false}},
        {0x30, 0, {-1, -1, false, false, true, false}},
        {0x9F, 0, {-1, -1, false, true, false, false}},
        {0x11, 0, {-1, -1, false, false, false, true}},
        {0x19, 0, {-1, -1, true, false, false, false}},
    };
    for (const auto& c : cases) {
        TermColour t = map_attribute(c.attribute, c.colours);
        EXPECT_EQ(t.fg, c.want.fg) << int(c.attribute) << "/" << c.colours;
        EXPECT_EQ(t.bg, c.want.bg) << int(c.attribute) << "/" << c.colours;
        EXPECT_EQ(t.bold, c.want.bold) << int(c.attribute) << "/" << c.colours;
        EXPECT_EQ(t.blink, c.want.blink) << int(c.attribute) << "/" << c.colours;
        EXPECT_EQ(t.reverse, c.want.reverse) << int(c.attribute) << "/" << c.colours;
        EXPECT_EQ(t.invisible, c.want.invisible) << int(c.attribute) << "/" << c.colours;
    }
}

TEST(ConsoleColour, SchemesStayReadableWithoutColours) {
    // Menu fill, hot-key letter and highlight bar of the monochrome scheme, the colour scheme and
    // the red one: on a terminal without colours the three differ in every scheme.
    static const uint8_t schemes[][3] = {{7, 15, 112}, {31, 30, 112}, {79, 78, 112}};
    auto look = [](uint8_t a) {
        TermColour t = map_attribute(a, 0);
        return t.bold + 2 * t.reverse + 4 * t.invisible;
    };
    for (const auto& s : schemes) {
        EXPECT_NE(look(s[0]), look(s[1])) << int(s[0]);
        EXPECT_NE(look(s[0]), look(s[2])) << int(s[0]);
        EXPECT_NE(look(s[1]), look(s[2])) << int(s[0]);
        // And the colour scheme shows as the monochrome one does.
        EXPECT_EQ(look(s[0]), look(schemes[0][0]));
        EXPECT_EQ(look(s[1]), look(schemes[0][1]));
    }
    // The general text and the dialogs' fills against the name field (black on grey).
    for (uint8_t fill : {7, 23, 71, 0x2F, 0x4F, 0x5F}) EXPECT_NE(look(fill), look(112)) << int(fill);
}

TEST(ConsoleColour, PairsAreDistinctAndFitTheTerminal) {
    for (int colours : {8, 16}) {
        std::set<int> pairs;
        const int limit = colours == 16 ? 128 : 64;
        for (int a = 0; a < 128; ++a) {
            TermColour t = map_attribute(static_cast<uint8_t>(a), colours);
            int p = colour_pair(t.fg, t.bg, colours);
            // Pair 0 is the terminal's own default colours and never stands for an attribute.
            EXPECT_GT(p, 0) << a;
            EXPECT_LT(p, limit) << a;
            pairs.insert(p * 2 + t.bold);
        }
        EXPECT_GE(pairs.size(), static_cast<size_t>(colours == 16 ? 127 : 63));
    }
}

}  // namespace
