#pragma once
// Turns the bytes a terminal sends into the PC's key codes: characters 1-255, or 256 + the
// scan code for keys without a character.
#include <string_view>

struct KeyDecode {
    int length;  // bytes taken from the front; 0 when more bytes are needed to decide
    int key;     // the key code, or 0 when the bytes were swallowed (unknown or unmapped)
};

// Decodes the first key of `bytes`. `final` says no more bytes follow soon (the terminal was
// quiet for a while): a lone Escape is then the Escape key and an unfinished sequence is
// swallowed. `utf8` says how characters above 127 arrive: UTF-8, or one byte of ISO 8859-1.
KeyDecode decode_key(std::string_view bytes, bool final, bool utf8);

// Key codes with no character.
constexpr int kKeyShiftTab = 271;
constexpr int kKeyF1 = 315;
constexpr int kKeyF10 = 324;
constexpr int kKeyHome = 327, kKeyUp = 328, kKeyPageUp = 329, kKeyLeft = 331, kKeyRight = 333;
constexpr int kKeyEnd = 335, kKeyDown = 336, kKeyPageDown = 337, kKeyInsert = 338;
constexpr int kKeyDelete = 339;
