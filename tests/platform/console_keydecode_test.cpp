// The key decoder against the byte strings that xterm, tmux/screen and the Linux console send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console/keydecode.h"

namespace {

// Decodes everything as the terminal loop does: while more may come, then once the terminal
// has gone quiet.
std::vector<int> decode_all(std::string bytes, bool utf8 = true) {
    std::vector<int> keys;
    while (!bytes.empty()) {
        KeyDecode d = decode_key(bytes, false, utf8);
        if (d.length == 0) d = decode_key(bytes, true, utf8);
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
        {"any", "\x7f", {8}},
        {"any", "\x08", {8}},
        {"any", "\t", {9}},
        {"any", "\r", {13}},
        {"any", "\n", {13}},
        {"any", "\x1b", {27}},
        {"any", "\x01\x1a", {1, 26}},
        {"xterm", "\x1b[Z", {271}},
        {"xterm", "\x1bOP\x1bOQ\x1bOR\x1bOS", {315, 316, 317, 318}},
        {"xterm", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", {319, 320, 321, 322, 323, 324}},
        {"xterm", "\x1b[A\x1b[B\x1b[C\x1b[D", {328, 336, 333, 331}},
        {"xterm", "\x1bOA\x1bOB\x1bOC\x1bOD", {328, 336, 333, 331}},
        {"xterm", "\x1b[H\x1b[F\x1bOH\x1bOF", {327, 335, 327, 335}},
        {"xterm", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {338, 339, 329, 337}},
        {"xterm", "\x1bOM", {13}},
        {"xterm", "\x1b[1;5A\x1b[1;2D", {328, 331}},
        {"xterm", "\x1b[27;5;127~", {127}},
        {"xterm", "\x1b[27;5;8~", {127}},
        {"xterm", "\x1b[27;2;9~", {271}},
        {"kitty", "\x1b[127;5u\x1b[127u", {127, 8}},
        {"xterm", "\x1bx\x1b" "a\x1bQ", {256 + 45, 256 + 30, 256 + 16}},
        {"tmux", "\x1b[1~\x1b[4~", {327, 335}},
        {"tmux", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {315, 316, 317, 318}},
        {"rxvt", "\x1b[7~\x1b[8~", {327, 335}},
        {"linux", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", {315, 316, 317, 318, 319}},
        {"linux", "\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~", {327, 338, 339, 335, 329, 337}},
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
        {"any", "\x1b\x1b[A", {27, 328}},
        {"any", "\x1b" "5", {}},
        // UTF-8 characters that code page 437 has, and one it lacks.
        {"utf8", "\xc3\xa9", {0x82}},
        {"utf8", "\xc3\x87\xc3\xbc", {0x80, 0x81}},
        {"utf8", "\xe2\x96\x91", {0xB0}},
        {"utf8", "\xc2\xbb", {0xAF}},
        {"utf8", "\xe2\x82\xac" "a", {'a'}},
        {"utf8", "\xf0\x9f\x98\x80" "b", {'b'}},
        {"utf8", "\x80\xff" "c", {'c'}},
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
    EXPECT_EQ(decode_key("\x1b", true, true).key, 27);
    EXPECT_EQ(decode_key("\x1bO", true, true).key, 256 + 24);
}

TEST(ConsoleKeyDecode, EightBitInputWithoutUtf8) {
    // ISO 8859-1 bytes: é, Ç, and ¤ (which code page 437 lacks).
    EXPECT_EQ(decode_all("\xe9\xc7\xa4z", false), (std::vector<int>{0x82, 0x80, 'z'}));
}

}  // namespace
