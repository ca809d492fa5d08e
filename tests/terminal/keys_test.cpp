// The keyboard and the screen as a terminal gives and shows them, where a decoder table cannot
// tell: the terminal's own Backspace key, a terminal without colours, keys typed while the
// screen is too small, and an escape sequence that arrives in two parts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../app/fixture.h"
#include "tmux.h"

namespace {

using apptest::shell_quote;
using apptest::Tmux;

using apptest::kMenuText;
using apptest::kNamePrompt;
using apptest::kProgram;

// The text in the name field (8 cells after "Name: "), without trailing blanks.
std::string name_field(const std::string& screen) {
    size_t at = screen.find("Name: ");
    if (at == std::string::npos) return "<no field>";
    std::string field = screen.substr(at + 6, 8);
    while (!field.empty() && field.back() == ' ') field.pop_back();
    return field;
}

// The line of the screen that holds `text`, or "".
std::string line_with(const std::string& screen, const std::string& text) {
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) return line;
    return "";
}

// Whether reverse video is on for the character at byte `pos` of a line captured with its
// attributes (or, when a sequence starts there, for the character after it).
bool reverse_at(const std::string& line, size_t pos) {
    bool reverse = false;
    for (size_t i = line.find("\x1b["); i != std::string::npos && i <= pos; i = line.find("\x1b[", i + 1)) {
        size_t end = line.find_first_not_of("0123456789;", i + 2);
        if (end == std::string::npos || line[end] != 'm') continue;
        std::string params = line.substr(i + 2, end - i - 2);
        if (params.empty()) params = "0";
        std::istringstream p(params);
        for (std::string n; std::getline(p, n, ';');) {
            if (n.empty() || n == "0" || n == "27") reverse = false;
            if (n == "7") reverse = true;
        }
    }
    return reverse;
}

// Whether any character of the line shows in reverse video.
bool any_reverse(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            i = line.find('m', i);  // past the sequence: only characters count
            if (i == std::string::npos) break;
        } else if (reverse_at(line, i)) {
            return true;
        }
    }
    return false;
}

class TerminalKeys : public apptest::InScratchDir {
protected:
    void SetUp() override {
        apptest::InScratchDir::SetUp();
        if (!apptest::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    }
    // From the menu into the name field.
    static void open_field(Tmux& t) {
        ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
        t.send("r", true);
        ASSERT_TRUE(t.wait_for(kNamePrompt)) << t.screen();
    }
    static bool field_shows(Tmux& t, const std::string& want) {
        return Tmux::poll([&] { return name_field(t.screen()) == want; }, 15);
    }
    static bool gone(Tmux& t, const std::string& text) {
        return Tmux::poll([&] { return t.screen().find(text) == std::string::npos; }, 15);
    }
    // Out of the field with Escape, and out of the program with X.
    static void leave(Tmux& t) {
        t.send("Escape");
        // X only once the Escape has acted: right behind it, the two would be Alt-X.
        EXPECT_TRUE(gone(t, kNamePrompt)) << t.screen();
        EXPECT_TRUE(t.wait_for(kMenuText));
        t.send("x", true);
        EXPECT_EQ(t.wait_exit(), 0);
    }
    // A private terminfo entry: xterm-256color whose Backspace key sends ^H.
    std::string terminfo_with_ctrl_h_backspace() {
        const std::filesystem::path source = dir_ / "ctrl-h.src";
        std::ofstream(source) << "parcelon-ctrl-h|xterm whose Backspace sends ^H,\n\tkbs=^H,\n\tuse=xterm-256color,\n";
        const std::filesystem::path db = dir_ / "terminfo";
        std::filesystem::create_directories(db);
        const std::string cmd = "tic -x -o " + shell_quote(db.string()) + " " + shell_quote(source.string()) + " 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return db.string();
    }
};

TEST_F(TerminalKeys, ControlBackspaceIsTheByteTheBackspaceKeyDoesNotSend) {
    const std::string db = terminfo_with_ctrl_h_backspace();
    static const struct {
        const char* name;
        const char* term;
        bool private_entry;
        const char* backspace;  // the bytes of Backspace and Control-Backspace on that terminal
        const char* ctrl_backspace;
    } cases[] = {
        {"kbs=^?", "xterm-256color", false, "7f", "08"},
        {"kbs=^H", "parcelon-ctrl-h", true, "08", "7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string env = c.private_entry ? "TERMINFO=" + shell_quote(db) + " " : "";
        Tmux t(dir_, env + kProgram + " c n", c.term);
        open_field(t);
        t.send("MAIL", true);
        ASSERT_TRUE(field_shows(t, "MAIL")) << t.screen();
        t.send_bytes(c.backspace);
        EXPECT_TRUE(field_shows(t, "MAI")) << t.screen();
        // Control-Backspace empties the field and the editing goes on.
        t.send_bytes(c.ctrl_backspace);
        t.send("Z", true);
        EXPECT_TRUE(field_shows(t, "Z")) << t.screen();
        // The report of a terminal that tells the keys apart itself: CSI 127;5u.
        t.send("QQ", true);
        ASSERT_TRUE(field_shows(t, "ZQQ")) << t.screen();
        t.send_bytes("1b 5b 31 32 37 3b 35 75");
        t.send("Y", true);
        EXPECT_TRUE(field_shows(t, "Y")) << t.screen();
        leave(t);
    }
}

TEST_F(TerminalKeys, ColoursOnAMonochromeTerminalKeepTheBarAndTheFieldVisible) {
    // vt100 has no colours: the colour scheme shows as the monochrome one does.
    Tmux t(dir_, kProgram + " c n", "vt100");
    ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
    std::string screen = t.screen_with_colours();
    const std::string bar = line_with(screen, kMenuText), other = line_with(screen, "it File Repair");
    ASSERT_FALSE(bar.empty()) << screen;
    ASSERT_FALSE(other.empty()) << screen;
    EXPECT_TRUE(reverse_at(bar, bar.find(kMenuText))) << "the selected bar is not reverse";
    EXPECT_FALSE(any_reverse(other)) << "the item beside the bar is reverse too";

    t.send("r", true);
    ASSERT_TRUE(t.wait_for(kNamePrompt)) << t.screen();
    screen = t.screen_with_colours();
    const std::string field = line_with(screen, "Name:"), prompt = line_with(screen, kNamePrompt);
    ASSERT_FALSE(field.empty()) << screen;
    EXPECT_TRUE(reverse_at(field, field.find("Name:") + 6)) << "the name field is not reverse";
    EXPECT_FALSE(reverse_at(field, field.find("Name:"))) << "the box around the field is reverse too";
    EXPECT_FALSE(any_reverse(prompt)) << "the box around the field is reverse too";
    leave(t);
}

TEST_F(TerminalKeys, BehindTheSizeNoticeOnlyAResizeCounts) {
    Tmux t(dir_, kProgram + " c n");
    ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
    t.resize(60, 20);
    ASSERT_TRUE(t.wait_for("needs 80 columns and 24 lines")) << t.screen();
    // X would leave the program and R open the name field: neither may act unseen.
    t.send("x", true);
    t.send("r", true);
    // Both have been read (and dropped) before the screen grows again.
    ASSERT_TRUE(Tmux::poll([&] { return t.unread_input() == 0; }, 15));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(t.unread_input(), 0);
    EXPECT_EQ(t.wait_exit(0.2), -1) << "X quit behind the size notice";
    t.resize(80, 25);
    ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
    EXPECT_EQ(t.screen().find(kNamePrompt), std::string::npos) << "R acted behind the size notice";
    EXPECT_EQ(t.wait_exit(0.2), -1);
    t.send("x", true);
    EXPECT_EQ(t.wait_exit(), 0);
}

TEST_F(TerminalKeys, AnEscapeSequenceInTwoPartsIsOneKey) {
    {
        // Left arrow whose second part comes 300 ms after the Escape, well inside ESCDELAY.
        Tmux t(dir_, "ESCDELAY=2000 " + kProgram + " c n");
        open_field(t);
        t.send("MAIL", true);
        ASSERT_TRUE(field_shows(t, "MAIL")) << t.screen();
        t.send_bytes("1b");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        t.send("[D", true);
        // Left moved the cursor onto the L; the typed name is kept.
        t.send("Z", true);
        EXPECT_TRUE(field_shows(t, "MAIZ")) << t.screen();
        leave(t);
    }
    for (const char* env : {"ESCDELAY=50 ", ""}) {
        // A lone Escape is the Escape key once the wait is over (50 ms, or 100 by default): the
        // field closes, and what comes after it is keys of the menu.
        SCOPED_TRACE(env);
        Tmux t(dir_, env + kProgram + " c n");
        open_field(t);
        t.send("MAIL", true);
        ASSERT_TRUE(field_shows(t, "MAIL")) << t.screen();
        t.send_bytes("1b");
        EXPECT_TRUE(gone(t, kNamePrompt)) << t.screen();
        t.send("[D", true);
        EXPECT_TRUE(t.wait_for(kMenuText));
        EXPECT_EQ(t.wait_exit(0.2), -1);
        t.send("x", true);
        EXPECT_EQ(t.wait_exit(), 0);
    }
}

}  // namespace
