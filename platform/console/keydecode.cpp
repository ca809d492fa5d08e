/*
 * Turns the raw bytes of a terminal into key codes, one key per call. decode_key sorts by the
 * first byte and passes escape sequences to decode_escape, which splits them between decode_csi
 * and decode_ss3, and high bytes to decode_utf8 or straight to the code page. Each result pairs
 * the bytes consumed with a key: 0 consumed asks for more input, and key 0 with a length means
 * bytes swallowed without a key. With `final` set, non-empty input consumes at least one byte, so
 * a calling loop moves on. No state is kept between calls.
 */
#include "platform/console/keydecode.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/console/cp437.h"

namespace {

constexpr uint8_t kEsc = 0x1B, kDel = 0x7F, kCtrlH = 0x08;
constexpr int kDefaultEscapeDelayMs = 100;

int alt_letter(uint8_t c) { return alt_letter_key(static_cast<char>(c)); }

KeyDecode need_more(std::string_view bytes, bool final) {
    // Whatever was begun and never finished is swallowed whole.
    return final ? KeyDecode{static_cast<int>(bytes.size()), 0} : KeyDecode{0, 0};
}

// An empty field counts as 1: ";5" gives 1, 5 and "5;" gives 5, 1. The result is empty both for no
// parameters and for refused ones, so decode_csi tells the two apart itself.
std::vector<int> parameters(std::string_view p) {
    std::vector<int> out;
    int value = 0;
    bool any = false;
    for (char c : p) {
        if (c >= '0' && c <= '9') {
            // Further digits are dropped once the value reaches 100000, so it stays below 1000000
            // and cannot overflow.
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
    // The modifier number is one more than a bit mask: 5 is mask 4, Control; 6 is mask 5, Shift
    // with Control.
    bool shift = modifiers > 1 && ((modifiers - 1) & 1);
    bool ctrl = modifiers > 1 && ((modifiers - 1) & 4);
    switch (code) {
        case 8:
        case 127: return ctrl ? kKeyCtrlBackspace : kKeyBackspace;
        case 9: return shift ? kKeyShiftTab : kKeyTab;
        case 13: return kKeyReturn;
        case 27: return kKeyEscape;
        default:
            // Printable codes pass only without modifiers or with Shift alone; other combinations
            // give no key.
            if (code >= 32 && code < 127 && (modifiers <= 1 || modifiers == 2)) return code;
            return 0;
    }
}

// The numbers skip 16, hence two ranges: 15 gives kKeyF1 + 4 and 17 gives kKeyF1 + 5. This needs
// consecutive function key codes.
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
    // Parameter bytes come first, then intermediates, then one final byte that names the function.
    while (i < b.size() && static_cast<uint8_t>(b[i]) >= 0x30 && static_cast<uint8_t>(b[i]) <= 0x3F)
        ++i;
    size_t params_end = i;
    while (i < b.size() && static_cast<uint8_t>(b[i]) >= 0x20 && static_cast<uint8_t>(b[i]) <= 0x2F)
        ++i;
    if (i == b.size()) return need_more(b, final);
    uint8_t f = static_cast<uint8_t>(b[i]);
    // The offending byte is not counted, so an ESC that interrupts a sequence starts the next one.
    if (f < 0x40 || f > 0x7E) return {static_cast<int>(i), 0};  // broken off: drop what came
    int length = static_cast<int>(i + 1);
    if (params_end != i) return {length, 0};  // intermediates: no key of ours
    std::vector<int> p = parameters(b.substr(2, params_end - 2));
    // Separates a sequence without parameters, which is valid, from one whose parameters were
    // refused.
    bool plain = params_end == 2;
    if (!plain && p.empty()) return {length, 0};
    // Those bytes must go with the report, 6 in all, or they would be decoded as typed characters.
    if (f == 'M' && plain) {
        // A mouse report carries three more bytes.
        if (b.size() < static_cast<size_t>(length) + 3) return need_more(b, final);
        return {length + 3, 0};
    }
    if (f == 'Z') return {length, kKeyShiftTab};
    if (f == '~') {
        if (p.empty()) return {length, 0};
        // Here the modifiers precede the code: ESC [ 27 ; 2 ; 9 ~ becomes other_key(9, 2),
        // Shift-Tab.
        if (p[0] == 27 && p.size() >= 3) return {length, other_key(p[2], p[1])};
        return {length, tilde_key(p[0])};
    }
    if (f == 'u') {
        if (p.empty()) return {length, 0};
        // Here the code comes first, and absent modifiers count as 1, meaning none.
        return {length, other_key(p[0], p.size() > 1 ? p[1] : 1)};
    }
    // Parameters are ignored here, so ESC [ 1 ; 5 A is plain Up.
    return {length, cursor_key(f)};
}

// ESC O x: cursor and function keys in application mode, and the keypad.
KeyDecode decode_ss3(std::string_view b, bool final) {
    // ESC O alone may be Alt-O or the start of a longer sequence; only `final` settles it.
    if (b.size() == 2) return final ? KeyDecode{2, alt_letter('O')} : KeyDecode{0, 0};
    size_t i = 2;
    while (i < b.size() && ((b[i] >= '0' && b[i] <= '9') || b[i] == ';')) ++i;
    if (i == b.size()) return need_more(b, final);
    uint8_t f = static_cast<uint8_t>(b[i]);
    int length = static_cast<int>(i + 1);
    if (f < 0x40 || f > 0x7E) return {static_cast<int>(i), 0};
    if (f == 'M') return {length, kKeyReturn};
    // Keypad digits follow the letters in order: 's' is '0' + 3, the character '3'.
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
    // A lone ESC is the Escape key only once nothing follows it; until then it may begin a
    // sequence.
    if (b.size() == 1) return final ? KeyDecode{1, kKeyEscape} : KeyDecode{0, 0};
    uint8_t c = static_cast<uint8_t>(b[1]);
    if (c == '[') return decode_csi(b, final);
    if (c == 'O') return decode_ss3(b, final);
    // Only one byte is taken, so ESC ESC [ A yields Escape and then Up.
    if (c == kEsc) return {1, kKeyEscape};  // Escape twice: the first is a key of its own
    int alt = alt_letter(c);
    if (alt) return {2, alt};
    // Alt with anything else has no key code here.
    return {2, 0};
}

KeyDecode decode_utf8(std::string_view b, bool final) {
    uint8_t c = static_cast<uint8_t>(b[0]);
    int n = 0;
    char32_t u = 0;
    // C0 and C1 are left out because they could only begin overlong forms.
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
        // Stops before the byte that does not continue the character, leaving it to be decoded by
        // itself.
        if ((cc & 0xC0) != 0x80) return {k, 0};
        // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
        u = (u << 6) | (cc & 0x3F);
    }
    // An overlong form (a character spelled in more bytes than it needs), a surrogate and a
    // value past U+10FFFF are no characters: the sequence is swallowed whole.
    if ((n == 3 && u < 0x800) || (n == 4 && u < 0x10000) || (u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF)
        return {n, 0};
    return {n, unicode_to_cp437(u)};
}

}  // namespace

KeyDecode decode_key(std::string_view bytes, bool final, bool utf8, int backspace) {
    if (bytes.empty()) return {0, 0};
    uint8_t c = static_cast<uint8_t>(bytes[0]);
    if (c == kEsc) return decode_escape(bytes, final);
    if (c == kDel || c == kCtrlH) {
        // Terminals send Control-Backspace as the one of the two that Backspace does not send.
        bool ctrl = (backspace == kDel || backspace == kCtrlH) && c != backspace;
        return {1, ctrl ? kKeyCtrlBackspace : kKeyBackspace};
    }
    if (c == '\r' || c == '\n') return {1, kKeyReturn};
    if (c == 0) return {1, 0};
    // Control characters not handled above come back as their own codes.
    if (c < 0x80) return {1, c};
    // Without UTF-8 the byte value itself is taken as the Unicode code point, as in Latin-1.
    if (!utf8) return {1, unicode_to_cp437(c)};
    return decode_utf8(bytes, final);
}

// Accepts only a one-byte string holding 0x7F or 0x08; the 0 for anything else makes decode_key
// treat both as Backspace.
int backspace_byte(const char* kbs) {
    if (kbs == nullptr || kbs[0] == '\0' || kbs[1] != '\0') return 0;
    uint8_t c = static_cast<uint8_t>(kbs[0]);
    return (c == kDel || c == kCtrlH) ? c : 0;
}

int escape_delay_ms(const char* escdelay) {
    if (escdelay == nullptr || *escdelay == '\0') return kDefaultEscapeDelayMs;
    char* end = nullptr;
    errno = 0;
    // Base 0 also accepts hexadecimal and octal, so "0x64" is 100. errno is cleared beforehand
    // because strtol sets it only on failure.
    long value = std::strtol(escdelay, &end, 0);
    if (end == escdelay || *end != '\0' || errno == ERANGE || value < 0 || value > INT_MAX)
        return kDefaultEscapeDelayMs;
    return static_cast<int>(value);
}
