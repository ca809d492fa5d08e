#include "platform/console/keydecode.h"

#include <vector>

#include "platform/console/cp437.h"

namespace {

constexpr int kBackspace = 8, kTab = 9, kReturn = 13, kEscape = 27, kCtrlBackspace = 127;
constexpr uint8_t kEsc = 0x1B;

// Scan codes of the letters a-z, which Alt combinations report.
constexpr int kLetterScan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

int alt_letter(uint8_t c) {
    if (c >= 'a' && c <= 'z') return 256 + kLetterScan[c - 'a'];
    if (c >= 'A' && c <= 'Z') return 256 + kLetterScan[c - 'A'];
    return 0;
}

KeyDecode need_more(std::string_view bytes, bool final) {
    // Whatever was begun and never finished is swallowed whole.
    return final ? KeyDecode{static_cast<int>(bytes.size()), 0} : KeyDecode{0, 0};
}

std::vector<int> parameters(std::string_view p) {
    std::vector<int> out;
    int value = 0;
    bool any = false;
    for (char c : p) {
        if (c >= '0' && c <= '9') {
            if (value < 100000) value = value * 10 + (c - '0');
            any = true;
        } else if (c == ';' || c == ':') {
            out.push_back(any ? value : 1);
            value = 0;
            any = false;
        } else {
            return {};  // private markers: no key of ours
        }
    }
    if (any || !out.empty()) out.push_back(any ? value : 1);
    return out;
}

// The key of a "code; modifiers" report (xterm's modifyOtherKeys and the CSI u form), or 0.
int other_key(int code, int modifiers) {
    bool shift = modifiers > 1 && ((modifiers - 1) & 1);
    bool ctrl = modifiers > 1 && ((modifiers - 1) & 4);
    switch (code) {
        case 8:
        case 127: return ctrl ? kCtrlBackspace : kBackspace;
        case 9: return shift ? kKeyShiftTab : kTab;
        case 13: return kReturn;
        case 27: return kEscape;
        default:
            if (code >= 32 && code < 127 && (modifiers <= 1 || modifiers == 2)) return code;
            return 0;
    }
}

int tilde_key(int n) {
    switch (n) {
        case 1: case 7: return kKeyHome;
        case 2: return kKeyInsert;
        case 3: return kKeyDelete;
        case 4: case 8: return kKeyEnd;
        case 5: return kKeyPageUp;
        case 6: return kKeyPageDown;
        case 11: case 12: case 13: case 14: case 15: return kKeyF1 + (n - 11);
        case 17: case 18: case 19: case 20: case 21: return kKeyF1 + 5 + (n - 17);
        default: return 0;
    }
}

int cursor_key(uint8_t final_byte) {
    switch (final_byte) {
        case 'A': return kKeyUp;
        case 'B': return kKeyDown;
        case 'C': return kKeyRight;
        case 'D': return kKeyLeft;
        case 'H': return kKeyHome;
        case 'F': return kKeyEnd;
        case 'P': return kKeyF1;
        case 'Q': return kKeyF1 + 1;
        case 'R': return kKeyF1 + 2;
        case 'S': return kKeyF1 + 3;
        default: return 0;
    }
}

// ESC [ ...
KeyDecode decode_csi(std::string_view b, bool final) {
    size_t i = 2;
    if (b.size() > 2 && b[2] == '[') {
        // The Linux console's F1-F5: ESC [ [ A to E.
        if (b.size() < 4) return need_more(b, final);
        uint8_t c = static_cast<uint8_t>(b[3]);
        int key = (c >= 'A' && c <= 'E') ? kKeyF1 + (c - 'A') : 0;
        return {4, key};
    }
    while (i < b.size() && static_cast<uint8_t>(b[i]) >= 0x30 && static_cast<uint8_t>(b[i]) <= 0x3F)
        ++i;
    size_t params_end = i;
    while (i < b.size() && static_cast<uint8_t>(b[i]) >= 0x20 && static_cast<uint8_t>(b[i]) <= 0x2F)
        ++i;
    if (i == b.size()) return need_more(b, final);
    uint8_t f = static_cast<uint8_t>(b[i]);
    if (f < 0x40 || f > 0x7E) return {static_cast<int>(i), 0};  // broken off: drop what came
    int length = static_cast<int>(i + 1);
    if (params_end != i) return {length, 0};  // intermediates: no key of ours
    std::vector<int> p = parameters(b.substr(2, params_end - 2));
    bool plain = params_end == 2;
    if (!plain && p.empty()) return {length, 0};
    if (f == 'M' && plain) {
        // A mouse report carries three more bytes.
        if (b.size() < static_cast<size_t>(length) + 3) return need_more(b, final);
        return {length + 3, 0};
    }
    if (f == 'Z') return {length, kKeyShiftTab};
    if (f == '~') {
        if (p.empty()) return {length, 0};
        if (p[0] == 27 && p.size() >= 3) return {length, other_key(p[2], p[1])};
        return {length, tilde_key(p[0])};
    }
    if (f == 'u') {
        if (p.empty()) return {length, 0};
        return {length, other_key(p[0], p.size() > 1 ? p[1] : 1)};
    }
    return {length, cursor_key(f)};
}

// ESC O x: cursor and function keys in application mode, and the keypad.
KeyDecode decode_ss3(std::string_view b, bool final) {
    if (b.size() == 2) return final ? KeyDecode{2, alt_letter('O')} : KeyDecode{0, 0};
    size_t i = 2;
    while (i < b.size() && ((b[i] >= '0' && b[i] <= '9') || b[i] == ';')) ++i;
    if (i == b.size()) return need_more(b, final);
    uint8_t f = static_cast<uint8_t>(b[i]);
    int length = static_cast<int>(i + 1);
    if (f < 0x40 || f > 0x7E) return {static_cast<int>(i), 0};
    if (f == 'M') return {length, kReturn};
    if (f >= 'p' && f <= 'y') return {length, '0' + (f - 'p')};
    switch (f) {
        case 'j': return {length, '*'};
        case 'k': return {length, '+'};
        case 'l': return {length, ','};
        case 'm': return {length, '-'};
        case 'n': return {length, '.'};
        case 'o': return {length, '/'};
        case 'X': return {length, '='};
        default: return {length, cursor_key(f)};
    }
}

KeyDecode decode_escape(std::string_view b, bool final) {
    if (b.size() == 1) return final ? KeyDecode{1, kEscape} : KeyDecode{0, 0};
    uint8_t c = static_cast<uint8_t>(b[1]);
    if (c == '[') return decode_csi(b, final);
    if (c == 'O') return decode_ss3(b, final);
    if (c == kEsc) return {1, kEscape};  // Escape twice: the first is a key of its own
    int alt = alt_letter(c);
    if (alt) return {2, alt};
    // Alt with anything else has no key code here.
    return {2, 0};
}

KeyDecode decode_utf8(std::string_view b, bool final) {
    uint8_t c = static_cast<uint8_t>(b[0]);
    int n = 0;
    char32_t u = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        u = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        u = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        u = c & 0x07;
    } else {
        return {1, 0};  // a stray continuation byte or an invalid lead
    }
    for (int k = 1; k < n; ++k) {
        if (static_cast<size_t>(k) >= b.size()) return need_more(b, final);
        uint8_t cc = static_cast<uint8_t>(b[k]);
        if ((cc & 0xC0) != 0x80) return {k, 0};
        u = (u << 6) | (cc & 0x3F);
    }
    return {n, unicode_to_cp437(u)};
}

}  // namespace

KeyDecode decode_key(std::string_view bytes, bool final, bool utf8) {
    if (bytes.empty()) return {0, 0};
    uint8_t c = static_cast<uint8_t>(bytes[0]);
    if (c == kEsc) return decode_escape(bytes, final);
    if (c == 0x7F || c == 0x08) return {1, kBackspace};
    if (c == '\r' || c == '\n') return {1, kReturn};
    if (c == 0) return {1, 0};
    if (c < 0x80) return {1, c};
    if (!utf8) return {1, unicode_to_cp437(c)};
    return decode_utf8(bytes, final);
}
