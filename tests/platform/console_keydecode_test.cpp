// The key decoder against the byte strings that xterm, tmux/screen and the Linux console send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console/keydecode.h"

namespace {

// Decodes everything as the terminal loop does: while more may come, then once the terminal
// has gone quiet.
std::vector<int> decode_all(std::string bytes, bool utf8 = true, int backspace = 0) {
    std::vector<int> keys;
    while (!bytes.empty()) {
        KeyDecode d = decode_key(bytes, false, utf8, backspace);
        if (d.length == 0) d = decode_key(bytes, true, utf8, backspace);
        EXPECT_GT(d.length, 0) << "no progress";
        if (d.length <= 0) break;
        bytes.erase(0, d.length);
        if (d.key) keys.push_back(d.key);
    }
    return keys;
}

TEST(ConsoleKeyDecode, TerminalSequences) {
    static const struct {
        const char* terminal;
        std::string bytes;
        std::vector<int> keys;
    } cases[] = {
        {"any", "a", {'a'}},
        {"any", "Zz9 ~", {'Z', 'z', '9', ' ', '~'}},
        {"any", "\x7f", {kKeyBackspace}},
        {"any", "\x08", {kKeyBackspace}},
        {"any", "\t", {kKeyTab}},
        {"any", "\r", {kKeyReturn}},
        {"any", "\n", {kKeyReturn}},
        {"any", "\x1b", {kKeyEscape}},
        {"any", "\x01\x1a", {1, 26}},
        {"xterm", "\x1b[Z", {kKeyShiftTab}},
        {"xterm", "\x1bOP\x1bOQ\x1bOR\x1bOS", {kKeyF1, kKeyF2, kKeyF3, kKeyF4}},
        {"xterm", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", {kKeyF5, kKeyF6, kKeyF7, kKeyF8, kKeyF9, kKeyF10}},
        {"xterm", "\x1b[A\x1b[B\x1b[C\x1b[D", {kKeyUp, kKeyDown, kKeyRight, kKeyLeft}},
        {"xterm", "\x1bOA\x1bOB\x1bOC\x1bOD", {kKeyUp, kKeyDown, kKeyRight, kKeyLeft}},
        {"xterm", "\x1b[H\x1b[F\x1bOH\x1bOF", {kKeyHome, kKeyEnd, kKeyHome, kKeyEnd}},
        {"xterm", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {kKeyInsert, kKeyDelete, kKeyPageUp, kKeyPageDown}},
        {"xterm", "\x1bOM", {kKeyReturn}},
        {"xterm", "\x1b[1;5A\x1b[1;2D", {kKeyUp, kKeyLeft}},
        {"xterm", "\x1b[;5~", {kKeyHome}},  // an empty first number is 1
        {"xterm", "\x1b[27;5;127~", {kKeyCtrlBackspace}},
        {"xterm", "\x1b[27;5;8~", {kKeyCtrlBackspace}},
        {"xterm", "\x1b[27;2;9~", {kKeyShiftTab}},
        {"kitty", "\x1b[127;5u\x1b[127u", {kKeyCtrlBackspace, kKeyBackspace}},
        {"xterm", "\x1bx\x1b" "a\x1bQ", {alt_letter_key('x'), alt_letter_key('a'), alt_letter_key('Q')}},
        {"tmux", "\x1b[1~\x1b[4~", {kKeyHome, kKeyEnd}},
        {"tmux", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {kKeyF1, kKeyF2, kKeyF3, kKeyF4}},
        {"rxvt", "\x1b[7~\x1b[8~", {kKeyHome, kKeyEnd}},
        {"linux", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", {kKeyF1, kKeyF2, kKeyF3, kKeyF4, kKeyF5}},
        {"linux", "\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~", {kKeyHome, kKeyInsert, kKeyDelete, kKeyEnd, kKeyPageUp, kKeyPageDown}},
        {"keypad", "\x1bOp\x1bOy\x1bOn\x1bOk\x1bOm", {'0', '9', '.', '+', '-'}},
        // Unknown sequences are swallowed whole, never leaking characters.
        {"xterm", "\x1b[23~a", {'a'}},
        {"xterm", "\x1b[?1;2c", {}},
        {"xterm", "\x1b[200~x", {'x'}},
        {"xterm", "\x1b[1;5E", {}},
        {"xterm", "\x1bOZb", {'b'}},
        {"mouse", "\x1b[M !!q", {'q'}},
        {"any", "\x1b[", {}},
        {"any", "\x1b[12;3", {}},
        {"any", "\x1b\x1b[A", {kKeyEscape, kKeyUp}},
        {"any", "\x1b" "5", {}},
        // UTF-8 characters that code page 437 has, and one it lacks.
        {"utf8", "\xc3\xa9", {0x82}},
        {"utf8", "\xc3\x87\xc3\xbc", {0x80, 0x81}},
        {"utf8", "\xe2\x96\x91", {0xB0}},
        {"utf8", "\xc2\xbb", {0xAF}},
        {"utf8", "\xe2\x82\xac" "a", {'a'}},
        {"utf8", "\xf0\x9f\x98\x80" "b", {'b'}},
        {"utf8", "\x80\xff" "c", {'c'}},
        // Overlong forms (of 'i' and of e acute) are no characters.
        {"utf8", "\xc1\xa9" "d", {'d'}},
        {"utf8", "\xe0\x83\xa9" "d", {'d'}},
        {"utf8", "\xf0\x80\x81\xa9" "d", {'d'}},
        {"utf8", "\xc3", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.keys) << c.terminal << " " << testing::PrintToString(c.bytes);
}

TEST(ConsoleKeyDecode, WaitsForTheRestOfASequence) {
    static const std::string partial[] = {"\x1b", "\x1b[", "\x1b[1", "\x1b[1;", "\x1bO", "\x1b[[", "\xc3", "\xe2\x96"};
    for (const auto& p : partial) {
        EXPECT_EQ(decode_key(p, false, true).length, 0) << testing::PrintToString(p);
        // Once the terminal is quiet, all of it is taken.
        EXPECT_EQ(decode_key(p, true, true).length, static_cast<int>(p.size())) << testing::PrintToString(p);
    }
    // A lone Escape becomes the key only then; ESC O alone is Alt-O.
    EXPECT_EQ(decode_key("\x1b", true, true).key, kKeyEscape);
    EXPECT_EQ(decode_key("\x1bO", true, true).key, alt_letter_key('O'));
}

TEST(ConsoleKeyDecode, ControlBackspaceIsTheByteThatBackspaceDoesNotSend) {
    static const struct {
        const char* kbs;  // the terminal's Backspace key (terminfo kbs)
        std::string bytes;
        std::vector<int> keys;
    } cases[] = {
        {"\x7f", "\x7f", {kKeyBackspace}},
        {"\x7f", "\x08", {kKeyCtrlBackspace}},
        {"\x08", "\x08", {kKeyBackspace}},
        {"\x08", "\x7f", {kKeyCtrlBackspace}},
        {"\x7f", "a\x08\x7f\x08", {'a', kKeyCtrlBackspace, kKeyBackspace, kKeyCtrlBackspace}},
        // The report of Control-Backspace counts whatever the terminal's Backspace is.
        {"\x08", "\x1b[127;5u\x1b[8;5u", {kKeyCtrlBackspace, kKeyCtrlBackspace}},
        {"\x7f", "\x1b[127;5u", {kKeyCtrlBackspace}},
        // Unknown: both are Backspace.
        {nullptr, "\x7f\x08", {kKeyBackspace, kKeyBackspace}},
        {"\x1b[3~", "\x7f\x08", {kKeyBackspace, kKeyBackspace}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_all(c.bytes, true, backspace_byte(c.kbs)), c.keys)
            << testing::PrintToString(c.kbs ? c.kbs : "(none)") << " " << testing::PrintToString(c.bytes);
    EXPECT_EQ(backspace_byte("\x7f"), 0x7F);
    EXPECT_EQ(backspace_byte("\x08"), 0x08);
    EXPECT_EQ(backspace_byte(""), 0);
    EXPECT_EQ(backspace_byte("\x08\x08"), 0);
}

TEST(ConsoleKeyDecode, EscapeDelayFromTheEnvironment) {
    static const struct {
        const char* value;
        int ms;
    } cases[] = {{nullptr, 100}, {"", 100}, {"0", 0}, {"25", 25}, {"1000", 1000}, {"0x20", 32},
                 {"-5", 100}, {"12ms", 100}, {"abc", 100}, {" ", 100}, {"99999999999999999999", 100}};
    for (const auto& c : cases) EXPECT_EQ(escape_delay_ms(c.value), c.ms) << (c.value ? c.value : "(unset)");
}

TEST(ConsoleKeyDecode, EightBitInputWithoutUtf8) {
    // ISO 8859-1 bytes: é, Ç, and ¤ (which code page 437 lacks).
    EXPECT_EQ(decode_all("\xe9\xc7\xa4z", false), (std::vector<int>{0x82, 0x80, 'z'}));
}

}  // namespace
