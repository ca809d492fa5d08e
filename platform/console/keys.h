#pragma once
// The key codes that waitkey returns, as the PC's keyboard BIOS gives them: the character code
// 1-255 of a key that has one, else 256 + the key's scan code. The decoder makes them, the
// editor, the menus and the dialogs act on them.

// Keys with a character.
constexpr int kKeyBackspace = 8;
constexpr int kKeyTab = 9;
constexpr int kKeyReturn = 13;
constexpr int kKeyEscape = 27;
// Control-C: the terminal is in raw mode, so it arrives as a key; the keyboard hands it on as
// Escape.
constexpr int kKeyControlC = 3;
constexpr int kKeyCtrlBackspace = 127;

// Keys without one: 256 + the scan code.
constexpr int kKeyShiftTab = 256 + 15;
constexpr int kKeyF1 = 256 + 59, kKeyF2 = kKeyF1 + 1, kKeyF3 = kKeyF1 + 2, kKeyF4 = kKeyF1 + 3;
constexpr int kKeyF5 = kKeyF1 + 4, kKeyF6 = kKeyF1 + 5, kKeyF7 = kKeyF1 + 6, kKeyF8 = kKeyF1 + 7;
constexpr int kKeyF9 = kKeyF1 + 8, kKeyF10 = kKeyF1 + 9;
constexpr int kKeyHome = 256 + 71, kKeyUp = 256 + 72, kKeyPageUp = 256 + 73;
constexpr int kKeyLeft = 256 + 75, kKeyRight = 256 + 77;
constexpr int kKeyEnd = 256 + 79, kKeyDown = 256 + 80, kKeyPageDown = 256 + 81;
constexpr int kKeyInsert = 256 + 82, kKeyDelete = 256 + 83;

// Alt with a letter (either case): 256 + the letter key's scan code; 0 for anything else.
constexpr int alt_letter_key(char letter) {
    constexpr int kLetterScan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                     49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    if (letter >= 'a' && letter <= 'z') return 256 + kLetterScan[letter - 'a'];
    if (letter >= 'A' && letter <= 'Z') return 256 + kLetterScan[letter - 'A'];
    return 0;
}
