// The menu on the terminals people have: 80x24, where the last row shows row 24 or, while that
// is blank, the description row 25; and smaller ones, where a notice names both sizes and q or
// Control-C leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "btree/check.h"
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

std::vector<std::string> lines_of(const std::string& screen) {
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The pane's row `row` (from 1), or "" when it has fewer.
std::string row_of(Tmux& t, int row) {
    const std::vector<std::string> lines = lines_of(t.screen());
    return static_cast<int>(lines.size()) >= row ? lines[static_cast<size_t>(row - 1)] : "";
}

// The pane's text, its lines joined by blanks.
std::string joined(const std::string& screen) {
    std::string all;
    for (const std::string& line : lines_of(screen)) {
        std::string l = line;
        while (!l.empty() && l.back() == ' ') l.pop_back();
        if (l.empty()) continue;
        all += (all.empty() ? "" : " ") + l;
    }
    return all;
}

class SmallTerminal : public apptest::InScratchDir {
protected:
    void SetUp() override {
        apptest::InScratchDir::SetUp();
        if (!apptest::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    }
    static bool row_shows(Tmux& t, int row, const std::string& text) {
        return Tmux::poll([&] { return row_of(t, row).find(text) != std::string::npos; }, 30);
    }
};

TEST_F(SmallTerminal, At80By24TheMenuRepairsASetAndTheDescriptionRowCanBeRead) {
    MailSetShape s = testsupport::crashed_set(3000, 5);
    ASSERT_EQ(make_mail_set(s), "");

    Tmux t(dir_, kProgram + " c n", "xterm-256color", 80, 24);
    ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
    // Row 24 is blank outside boxes: the last row shows the description of the item.
    EXPECT_TRUE(row_shows(t, 24, "Attempt to recover a mail file")) << t.screen();
    t.send("Down");
    EXPECT_TRUE(row_shows(t, 24, "Quit Parcelon file repair utility")) << t.screen();
    t.send("Up");
    t.send("r", true);
    ASSERT_TRUE(t.wait_for(kNamePrompt)) << t.screen();
    EXPECT_TRUE(row_shows(t, 24, "ESCape to quit - RETURN to accept")) << t.screen();
    t.send("MAIL", true);
    t.send("Enter");
    ASSERT_TRUE(t.wait_for("File rebuild complete.", 60)) << t.screen();
    t.send("Enter");
    ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
    t.send("x", true);
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_TRUE(t.wait_for("AFTER-EXIT"));
    EXPECT_FALSE(t.alternate_screen());

    EXPECT_EQ(le16(file_bytes("MAIL.DT"), testsupport::kOffModified), 0) << "closed cleanly";
    for (const char* name : {"MAIL.nx0", "MAIL.nx1"}) {
        CheckReport report;
        EXPECT_EQ(ndxCheckFile(name, report), 0) << name;
    }
}

TEST_F(SmallTerminal, BelowThatTheNoticeNamesBothSizesAndQOrControlCLeaves) {
    static const struct {
        int columns, rows;
        const char* key;
    } cases[] = {{60, 20, "C-c"}, {40, 20, "q"}, {79, 24, "C-c"}, {80, 23, "q"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        // The display flag is written at the way out as at any exit: "b" stores 1.
        std::ofstream("CONFIG.PCN", std::ios::binary) << '\x07';
        Tmux t(dir_, kProgram + " b n", "xterm-256color", c.columns, c.rows);
        const std::string size = std::to_string(c.columns) + " \u00d7 " + std::to_string(c.rows);
        // The notice is whole, however narrow the terminal: word by word on its lines.
        const std::string want = "This screen needs 80 columns and 24 lines; this terminal has " + size +
                                 ". Make it larger, or press q to leave.";
        ASSERT_TRUE(Tmux::poll([&] { return joined(t.screen()) == want; }, 30)) << t.screen();
        t.send(c.key, std::string(c.key) == "q");
        EXPECT_EQ(t.wait_exit(), 0) << t.screen();
        EXPECT_TRUE(t.wait_for("AFTER-EXIT"));
        EXPECT_FALSE(t.alternate_screen());
        EXPECT_EQ(file_bytes("CONFIG.PCN"), std::vector<unsigned char>{1});
    }
}

// LINES and COLUMNS left in the environment (exported by a shell, or by resize(1) before the
// window changed) do not stand for the terminal's size: the size it reports counts.
TEST_F(SmallTerminal, TheSizeTheTerminalReportsWinsOverLinesAndColumnsInTheEnvironment) {
    {
        Tmux t(dir_, "LINES=20 COLUMNS=60 " + kProgram + " c n", "xterm-256color", 80, 25);
        ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
        EXPECT_TRUE(row_shows(t, 25, "Attempt to recover a mail file")) << t.screen();
        t.send("x", true);
        EXPECT_EQ(t.wait_exit(), 0);
    }
    {
        Tmux t(dir_, "LINES=25 COLUMNS=80 " + kProgram + " c n", "xterm-256color", 60, 20);
        ASSERT_TRUE(t.wait_for("60 \u00d7 20")) << t.screen();
        t.send("q", true);
        EXPECT_EQ(t.wait_exit(), 0);
    }
}

TEST_F(SmallTerminal, LeavingBehindTheNoticeDuringARepairSaysSoWithTheStatusOfAStop) {
    MailSetShape s = testsupport::crashed_set(500000);
    ASSERT_EQ(make_mail_set(s), "");
    Tmux t(dir_, kProgram + " c n");
    ASSERT_TRUE(t.wait_for(kMenuText));
    t.send("r", true);
    ASSERT_TRUE(t.wait_for(kNamePrompt)) << t.screen();
    t.send("MAIL", true);
    t.send("Enter");
    ASSERT_TRUE(t.wait_for("Building index MAIL.nx0", 60)) << t.screen();
    t.resize(60, 20);
    ASSERT_TRUE(t.wait_for("60 \u00d7 20")) << t.screen();
    // q behind the notice asks the repair to stop; q at the question then leaves. (Were the
    // repair done first, q leaves at its last box.)
    int status = -1;
    Tmux::poll([&] {
        t.send("q", true);
        return (status = t.wait_exit(0.2)) >= 0;
    }, 60);
    EXPECT_EQ(status, 32) << t.screen();
    EXPECT_TRUE(t.wait_for("Left while MAIL.DT was being repaired")) << t.screen();
    EXPECT_FALSE(t.alternate_screen());
}

}  // namespace
