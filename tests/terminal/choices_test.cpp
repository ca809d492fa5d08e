// The choices of the menu program on every terminal: the selected button can be seen without
// UTF-8 and without the line-drawing set, and the ways out (Control-C in the main menu, Escape
// at "Stop the repair?" and at the disk-error prompt) do what they say.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../app/fixture.h"
#include "tmux.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

using apptest::file_bytes;
using apptest::le16;
using apptest::Tmux;

using apptest::kMenuText;
using apptest::kNamePrompt;
using apptest::kProgram;

// The characters of a line, one per column (UTF-8 sequences kept whole).
std::vector<std::string> glyphs(const std::string& line) {
    std::vector<std::string> out;
    for (size_t i = 0; i < line.size();) {
        size_t n = 1;
        while (i + n < line.size() && (static_cast<unsigned char>(line[i + n]) & 0xC0) == 0x80) ++n;
        out.push_back(line.substr(i, n));
        i += n;
    }
    return out;
}

struct Buttons {
    std::string yes_frame, no_frame;  // the frame above each label, in the column of its first letter
    bool found = false;
};

// The frames above "Yes" and "No" of the Stop question.
Buttons stop_buttons(const std::string& screen) {
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    Buttons b;
    for (size_t r = 1; r < lines.size(); ++r) {
        const std::vector<std::string> row = glyphs(lines[r]), above = glyphs(lines[r - 1]);
        std::string text;
        for (const std::string& g : row) text += g.size() == 1 ? g : "?";
        const size_t yes = text.find(" Yes "), no = text.find(" No ", yes == std::string::npos ? 0 : yes);
        if (yes == std::string::npos || no == std::string::npos || no + 1 >= above.size()) continue;
        b.yes_frame = above[yes + 1];
        b.no_frame = above[no + 1];
        b.found = true;
    }
    return b;
}

class Choices : public apptest::InScratchDir {
protected:
    void SetUp() override {
        apptest::InScratchDir::SetUp();
        if (!apptest::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    }
    static void repair_mail(Tmux& t) {
        ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
        t.send("r", true);
        ASSERT_TRUE(t.wait_for(kNamePrompt)) << t.screen();
        t.send("MAIL", true);
        t.send("Enter");
    }
};

// Without UTF-8 (LANG=C) and on a terminal without colours (vt100), the selected button of
// "Stop the repair?" is framed otherwise than the other, before and after Right; Escape there
// is No, and the repair runs to its end.
TEST_F(Choices, TheSelectedButtonShowsWithoutUtf8AndEscapeAtTheStopQuestionIsNo) {
    MailSetShape s = testsupport::crashed_set(500000);
    ASSERT_EQ(make_mail_set(s), "");
    Tmux t(dir_, "LC_ALL=C LANG=C " + kProgram + " c n", "vt100");
    ASSERT_NO_FATAL_FAILURE(repair_mail(t));
    ASSERT_TRUE(t.wait_for("Building index MAIL.nx0", 60)) << t.screen();
    t.send("Escape");
    ASSERT_TRUE(t.wait_for("Stop the repair?")) << t.screen();
    Buttons before;
    ASSERT_TRUE(Tmux::poll([&] { return (before = stop_buttons(t.screen())).found; }, 15)) << t.screen();
    EXPECT_NE(before.yes_frame, before.no_frame) << t.screen();
    const std::string first = t.screen();
    t.send("Right");
    Buttons after;
    ASSERT_TRUE(Tmux::poll([&] {
        after = stop_buttons(t.screen());
        return after.found && after.no_frame == before.yes_frame;
    }, 15)) << t.screen();
    EXPECT_EQ(after.yes_frame, before.no_frame) << t.screen();
    EXPECT_NE(t.screen(), first);

    t.send("Escape");
    ASSERT_TRUE(t.wait_for("File rebuild complete.", 120)) << t.screen();
    t.send("Enter");
    ASSERT_TRUE(t.wait_for(kMenuText));
    t.send("x", true);
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(le16(file_bytes("MAIL.DT"), testsupport::kOffModified), 0) << "the repair went on to its end";
}

// Escape at the disk-error prompt ignores the error: the call fails, the repair says so in its
// box, and the program goes on (never status 2).
TEST_F(Choices, EscapeAtTheDiskErrorPromptIgnores) {
    MailSetShape s;
    s.slots = 50;
    ASSERT_EQ(make_mail_set(s), "");
    const std::vector<unsigned char> dt = file_bytes("MAIL.DT");
    Tmux t(dir_, std::string(PARCELON_BINARY_DIR) + "/parcelon-repair-probe read-fault c n");
    ASSERT_NO_FATAL_FAILURE(repair_mail(t));
    ASSERT_TRUE(t.wait_for("Ignore the error")) << t.screen();
    t.send("Escape");
    // Every read fails: each one asks, and Escape answers each, until the repair gives up.
    ASSERT_TRUE(Tmux::poll([&] {
        const std::string screen = t.screen();
        if (screen.find("Ignore the error") != std::string::npos) t.send("Escape");
        return screen.find("Ignore the error") == std::string::npos && screen.find(" Ok ") != std::string::npos;
    }, 30)) << t.screen();
    EXPECT_EQ(t.wait_exit(0.2), -1) << "Escape aborted the program";
    t.send("Enter");
    ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
    t.send("x", true);
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(file_bytes("MAIL.DT"), dt);
}

// Control-C in the main menu leaves as "eXit File Repair" does: status 0, the display flag
// stored, the terminal given back.
TEST_F(Choices, ControlCInTheMainMenuLeaves) {
    std::ofstream("CONFIG.PCN", std::ios::binary) << '\x07';
    Tmux t(dir_, kProgram + " b n");
    ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
    t.send("C-c");
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_TRUE(t.wait_for("AFTER-EXIT"));
    EXPECT_FALSE(t.alternate_screen());
    EXPECT_EQ(file_bytes("CONFIG.PCN"), std::vector<unsigned char>{1});
}

}  // namespace
