#pragma once
// How a PC attribute byte shows on a terminal of 16, 8 or no colours.
#include <cstdint>

struct TermColour {
    int fg;          // terminal colour number (curses order), -1 on a terminal without colours
    int bg;
    bool bold;       // bright foreground on an 8-colour terminal, or high intensity without colour
    bool blink;      // attribute bit 7
    bool reverse;    // without colours: a light background
    bool invisible;  // without colours: foreground equal to the background
};

// `colours` is the terminal's number of colours (0 when it has none).
TermColour map_attribute(uint8_t attribute, int colours);
// The colour pair number for a foreground and background (curses numbers) on a terminal of
// `colours` colours: white on black is pair 0, the terminal's default.
int colour_pair(int fg, int bg, int colours);
// The curses colour number of a PC colour 0-15 (bit 3 intensity, kept only with 16 colours).
int pc_to_curses_colour(int pc, int colours);
