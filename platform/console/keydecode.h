#pragma once
// Turns the bytes a terminal sends into the PC's key codes (platform/console/keys.h).
#include <string_view>

#include "platform/console/keys.h"

struct KeyDecode {
    int length;  // bytes taken from the front; 0 when more bytes are needed to decide
    int key;     // the key code, or 0 when the bytes were swallowed (unknown or unmapped)
};

// Decodes the first key of `bytes`. `final` says no more bytes follow soon (the terminal was
// quiet for a while): a lone Escape is then the Escape key and an unfinished sequence is
// swallowed. `utf8` says how characters above 127 arrive: UTF-8, or one byte of ISO 8859-1.
// `backspace` is the byte the terminal's Backspace key sends (see backspace_byte): the other
// of DEL and ^H is then Control-Backspace. With 0 both are Backspace.
KeyDecode decode_key(std::string_view bytes, bool final, bool utf8, int backspace = 0);

// The byte of the terminal's Backspace key from its terminfo `kbs` string: 0x7F for "^?",
// 0x08 for "^H", and 0 for anything else (missing, or a longer sequence).
int backspace_byte(const char* kbs);

// How long, in milliseconds, the rest of an escape sequence may take before a lone Escape is
// the Escape key: the value of ESCDELAY when it is a whole number of 0 or more, as ncurses
// reads it, else 100.
int escape_delay_ms(const char* escdelay);
