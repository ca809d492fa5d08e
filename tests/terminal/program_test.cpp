// The program as a person runs it: arguments, CONFIG.PCN, the start-up picture, and a whole
// repair in a real terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "btree/check.h"
#include "../app/fixture.h"
#include "tmux.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

using testsupport::kHdr;
using testsupport::kOffFreeHead;
using testsupport::kOffModified;
using testsupport::kOffRecsUsed;
using testsupport::record_at;
using apptest::file_bytes;
using apptest::le16;
using apptest::le32;
using apptest::run_output;
using apptest::Tmux;

using apptest::kMenuText;
using apptest::kProgram;

// From the main menu: the repair, of the set MAIL.
void repair_mail(Tmux& t) {
    t.send("r", true);
    ASSERT_TRUE(t.wait_for("Enter name of mail file")) << t.screen();
    t.send("MAIL", true);
    t.send("Enter");
}

class Program : public apptest::InScratchDir {
protected:
    void SetUp() override {
        apptest::InScratchDir::SetUp();
        if (!apptest::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    }
    void write_config(const std::vector<unsigned char>& bytes) {
        std::ofstream f("CONFIG.PCN", std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Starts the program, waits for the menu, leaves with X; returns the exit status.
    int start_and_exit(const std::string& args) {
        Tmux t(dir_, kProgram + " " + args);
        EXPECT_TRUE(t.wait_for(kMenuText)) << t.screen();
        t.send("x", true);
        return t.wait_exit();
    }
};

TEST_F(Program, DisplayFlagFromConfigAndArguments) {
    static const struct {
        const char* name;
        bool config;                      // CONFIG.PCN exists
        std::vector<unsigned char> bytes; // its contents
        const char* args;
        std::vector<unsigned char> after; // its contents after exit
    } cases[] = {
        {"byte 65 kept", true, {65, 9, 9}, "", {65, 9, 9}},
        {"lower-case b stores 1", true, {0, 9}, "b", {1, 9}},
        {"B stores 1", true, {0}, "Black", {1}},
        {"c stores 0", true, {1, 9}, "c", {0, 9}},
        {"x stores 0", true, {7}, "x n", {0}},
        {"empty file grows to one byte", true, {}, "", {0}},
        {"no file is never created", false, {}, "b", {}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove("CONFIG.PCN");
        if (c.config) write_config(c.bytes);
        EXPECT_EQ(start_and_exit(c.args), 0) << c.name;
        EXPECT_EQ(std::filesystem::exists("CONFIG.PCN"), c.config) << c.name;
        if (c.config) {
            EXPECT_EQ(file_bytes("CONFIG.PCN"), c.after) << c.name;
        }
    }
}

TEST_F(Program, MonochromeSchemeFollowsTheStoredFlag) {
    // With the flag stored by "b", a start without arguments is monochrome: the menu text stands
    // on black, where the colour scheme puts it on blue.
    write_config({0});
    {
        Tmux t(dir_, kProgram + " b");
        ASSERT_TRUE(t.wait_for(kMenuText));
        t.send("x", true);
        ASSERT_EQ(t.wait_exit(), 0);
    }
    ASSERT_EQ(file_bytes("CONFIG.PCN"), std::vector<unsigned char>{1});
    std::string mono_screen, colour_screen;
    {
        Tmux t(dir_, kProgram);
        ASSERT_TRUE(t.wait_for(kMenuText));
        mono_screen = t.screen_with_colours();
        t.send("x", true);
        ASSERT_EQ(t.wait_exit(), 0);
    }
    {
        Tmux t(dir_, kProgram + " c");
        ASSERT_TRUE(t.wait_for(kMenuText));
        colour_screen = t.screen_with_colours();
        t.send("x", true);
        ASSERT_EQ(t.wait_exit(), 0);
    }
    // The colour scheme paints the menu on blue; the monochrome one has no blue at all.
    auto has_blue_background = [](const std::string& s) {
        return s.find("\x1b[44m") != std::string::npos || s.find(";44m") != std::string::npos ||
               s.find("[44;") != std::string::npos;
    };
    EXPECT_TRUE(has_blue_background(colour_screen));
    EXPECT_FALSE(has_blue_background(mono_screen));
}

TEST_F(Program, StartUpPictureUnlessTheSecondArgumentSaysN) {
    std::vector<unsigned char> pic(4000, 0);
    const std::string mark = "SPLASH-MARK";
    for (size_t i = 0; i < 4000; i += 2) { pic[i] = ' '; pic[i + 1] = 0x1F; }
    for (size_t i = 0; i < mark.size(); ++i) pic[2 * (80 * 12 + 30 + i)] = static_cast<unsigned char>(mark[i]);
    std::ofstream("SPLASH.PIC", std::ios::binary)  // a DOS name: found as splash.pic
        .write(reinterpret_cast<const char*>(pic.data()), 4000);
    {
        Tmux t(dir_, kProgram + " c y");
        EXPECT_TRUE(t.wait_for(mark, 10)) << t.screen();
        EXPECT_TRUE(t.wait_for(kMenuText, 15));
        EXPECT_EQ(t.screen().find(mark), std::string::npos);  // cleared before the menu
        t.send("x", true);
        EXPECT_EQ(t.wait_exit(), 0);
    }
    {
        Tmux t(dir_, kProgram + " c N");
        bool picture = false;
        Tmux::poll([&] {
            std::string s = t.screen();
            picture = picture || s.find(mark) != std::string::npos;
            return s.find(kMenuText) != std::string::npos;
        }, 15);
        EXPECT_FALSE(picture);
        t.send("x", true);
        EXPECT_EQ(t.wait_exit(), 0);
    }
}

TEST_F(Program, EscapeInTheMenuShowsItAgain) {
    Tmux t(dir_, kProgram + " c n");
    ASSERT_TRUE(t.wait_for(kMenuText));
    t.send("Escape");
    t.send("Escape");
    EXPECT_EQ(t.wait_exit(0.5), -1);  // still running
    EXPECT_TRUE(t.wait_for(kMenuText));
    t.send("x", true);
    EXPECT_EQ(t.wait_exit(), 0);
}

TEST_F(Program, HelpAndVersionNeedNoTerminal) {
    std::string help = run_output(kProgram + " --help </dev/null 2>&1; echo status=$?");
    EXPECT_NE(help.find("Usage: parcelon-repair"), std::string::npos) << help;
    EXPECT_NE(help.find("status=0"), std::string::npos);
    std::string version = run_output(kProgram + " --version </dev/null 2>&1; echo status=$?");
    EXPECT_NE(version.find("parcelon-repair "), std::string::npos) << version;
    EXPECT_NE(version.find("status=0"), std::string::npos);
}

TEST_F(Program, WithoutATerminalItSaysSoAndTouchesNothing) {
    write_config({1, 2, 3});
    std::string out = run_output(kProgram + " c </dev/null 2>&1 >/dev/null; echo status=$?");
    EXPECT_EQ(out.find("status=0"), std::string::npos) << out;
    EXPECT_NE(out.find("terminal"), std::string::npos) << out;
    out = run_output("TERM=dumb script -qec " + apptest::shell_quote(kProgram + " c") +
                     " /dev/null </dev/null 2>&1; echo status=$?");
    EXPECT_EQ(out.find("status=0"), std::string::npos) << out;
    EXPECT_EQ(file_bytes("CONFIG.PCN"), (std::vector<unsigned char>{1, 2, 3}));
}

TEST_F(Program, RepairsALargeDamagedSetInARealTerminal) {
    MailSetShape s = testsupport::crashed_set(100000, 11);
    s.base = "MAIL";
    s.deleted_share = 0.1;
    s.stale_upper_indexes = true;
    s.build_indexes = true;
    ASSERT_EQ(make_mail_set(s), "");
    std::filesystem::rename("MAIL.DT", "MAIL.dt");

    Tmux t(dir_, kProgram + " c n");
    t.log_output(dir_ / ".output");
    ASSERT_TRUE(t.wait_for(kMenuText));
    ASSERT_NO_FATAL_FAILURE(repair_mail(t));
    ASSERT_TRUE(t.wait_for("File rebuild complete.", 120)) << t.screen();
    // A progress box reached the terminal while the repair ran.
    const std::vector<unsigned char> shown = file_bytes((dir_ / ".output").string());
    const std::string output(shown.begin(), shown.end());
    EXPECT_TRUE(output.find("Processing: ") != std::string::npos ||
                output.find("Building index MAIL.nx") != std::string::npos);
    t.send("Enter");
    ASSERT_TRUE(t.wait_for(kMenuText));
    t.send("x", true);
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_TRUE(t.wait_for("AFTER-EXIT"));
    EXPECT_FALSE(t.alternate_screen());

    std::vector<unsigned char> dt = file_bytes("MAIL.dt");
    ASSERT_GE(dt.size(), kHdr);
    EXPECT_EQ(le16(dt, kOffModified), 0);
    int32_t deleted = 0, last = 0;
    for (int32_t n = 1; n <= s.slots; ++n)
        if (dt[record_at(n, 100)] == 0x1B && dt[record_at(n, 100) + 1] == 'd') {
            ++deleted;
            last = n;
        }
    EXPECT_EQ(le32(dt, kOffRecsUsed), s.slots - deleted);
    EXPECT_EQ(le32(dt, kOffFreeHead), last);
    for (const char* name : {"MAIL.nx0", "MAIL.nx1"}) {
        CheckReport report;
        EXPECT_EQ(ndxCheckFile(name, report), 0) << name;
        EXPECT_EQ(report.keys, s.slots - 1 - deleted) << name;
    }
    EXPECT_FALSE(std::filesystem::exists("MAIL.NX0"));
}

TEST_F(Program, FatalStopsEndWithTheirStatusAfterTheTerminalIsGivenBack) {
    // The probe is the program with a test seam set first (tests/probe/fatal_probe.cpp): a page
    // stack that is full from its first block, or file reads that fail with a device error.
    const std::string probe = std::string(PARCELON_BINARY_DIR) + "/parcelon-repair-probe";
    MailSetShape s;
    s.slots = 50;
    ASSERT_EQ(make_mail_set(s), "");
    {
        Tmux t(dir_, probe + " page-stack c n");
        ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
        ASSERT_NO_FATAL_FAILURE(repair_mail(t));
        EXPECT_EQ(t.wait_exit(), 255) << t.screen();
        EXPECT_TRUE(t.wait_for("AFTER-EXIT"));
        EXPECT_FALSE(t.alternate_screen());
        // The message stands on the normal screen, written after the terminal was given back.
        EXPECT_TRUE(t.wait_for("nodAlloc: no page stack space left")) << t.screen();
        EXPECT_EQ(t.screen().find(kMenuText), std::string::npos);
    }
    // The stop flushes and closes nothing: the record file the recount changed says so on disk.
    const std::vector<unsigned char> dt = file_bytes("MAIL.DT");
    ASSERT_GE(dt.size(), kHdr);
    EXPECT_EQ(le16(dt, kOffModified), 1);
    {
        Tmux t(dir_, probe + " read-fault c n");
        ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
        ASSERT_NO_FATAL_FAILURE(repair_mail(t));
        ASSERT_TRUE(t.wait_for("Abort the program")) << t.screen();
        t.send("a", true);
        EXPECT_EQ(t.wait_exit(), 2) << t.screen();
        EXPECT_TRUE(t.wait_for("AFTER-EXIT"));
        EXPECT_FALSE(t.alternate_screen());
    }
    EXPECT_EQ(file_bytes("MAIL.DT"), dt) << "no read succeeded, so nothing was written";
}

// Record 1's unreasonable index count ends the program with 255 after its box, through main:
// the terminal is given back and no index file is touched.
TEST_F(Program, AnUnreasonableIndexCountEndsWith255AndGivesTheTerminalBack) {
    MailSetShape s;
    s.slots = 51;
    s.index_count = 11;
    ASSERT_EQ(make_mail_set(s), "");
    const std::vector<unsigned char> nx0 = file_bytes("MAIL.nx0");
    Tmux t(dir_, kProgram + " c n");
    ASSERT_TRUE(t.wait_for(kMenuText));
    ASSERT_NO_FATAL_FAILURE(repair_mail(t));
    ASSERT_TRUE(t.wait_for("Unreasonable index count:  (11).")) << t.screen();
    t.send("Enter");
    EXPECT_EQ(t.wait_exit(), 255);
    EXPECT_TRUE(t.wait_for("AFTER-EXIT"));
    EXPECT_FALSE(t.alternate_screen());
    EXPECT_EQ(file_bytes("MAIL.nx0"), nx0);
}

}  // namespace

namespace {

// The bars drawn in a terminal's output: the text between a carriage return and the
// erase-to-end that ends it, on one line.
std::vector<std::string> bars_in(const std::string& output) {
    std::vector<std::string> bars;
    for (size_t at = output.find('\r'); at != std::string::npos; at = output.find('\r', at + 1)) {
        const size_t end = output.find("\033[K", at);
        if (end == std::string::npos) break;
        const std::string bar = output.substr(at + 1, end - at - 1);
        // A line's end reaches the terminal as "\r\n"; a bar holds no line end.
        if (!bar.empty() && bar.find_first_of("\r\n") == std::string::npos) bars.push_back(bar);
    }
    return bars;
}

TEST_F(Program, TheCommandLineProgressBarFitsANarrowTerminalAndFollowsAResize) {
    MailSetShape s = testsupport::crashed_set(150000, 4);
    // Six indexes: the builds after the first leave time for the resize and the bars after it,
    // however fast one build is.
    s.indexes = {{0, 10, 0}, {10, 4, 1}, {14, 8, 0}, {22, 6, 0}, {28, 10, 0}, {38, 4, 1}};
    ASSERT_EQ(make_mail_set(s), "");
    // Started once the pane is 60 columns wide. One index at a time, so that a whole index's
    // build is still to come when the first is built and the pane is narrowed.
    Tmux t(dir_, "sleep 1; " + kProgram + " --repair --jobs 1 MAIL");
    t.resize(60, 25);
    t.log_output(dir_ / ".output");
    ASSERT_TRUE(t.wait_for("Rethreading delete list.", 30)) << t.screen();
    // Never more than one bar on the screen: each update is drawn over the last. (After the
    // resize the terminal may keep the old bar, rewrapped, above the new one.)
    bool resized = false;
    Tmux::poll([&] {
        const std::string screen = t.screen();
        size_t bars = 0;
        for (size_t at = screen.find("% "); at != std::string::npos; at = screen.find("% ", at + 1)) ++bars;
        EXPECT_LE(bars, resized ? 2u : 1u) << screen;
        if (!resized && screen.find("Built index MAIL.nx0") != std::string::npos) {
            t.resize(40, 25);
            resized = true;
        }
        return screen.find("File rebuild complete.") != std::string::npos;
    }, 120);
    EXPECT_EQ(t.wait_exit(120), 1);
    const std::vector<unsigned char> shown = file_bytes((dir_ / ".output").string());
    const std::vector<std::string> bars = bars_in(std::string(shown.begin(), shown.end()));
    ASSERT_GE(bars.size(), 2u) << "the repair drew its bar";
    for (const std::string& b : bars) EXPECT_LE(b.size(), 59u) << b;
    EXPECT_TRUE(resized);
    // The last bars were drawn after the resize, at the new width, with the whole run's time left.
    const std::string& last = bars[bars.size() - 2];
    EXPECT_LE(last.size(), 39u) << last;
    EXPECT_TRUE(bars.front().find("[") == 0) << bars.front();
}

// Escape during a repair asks "Stop the repair?": Yes stops it and leaves the file marked as
// not closed cleanly; Control-C is Escape, and No lets the repair run to its end.
TEST_F(Program, EscapeDuringARepairAsksWhetherToStop) {
    // Large enough that the repair is still at work for seconds after its first index build box.
    MailSetShape s = testsupport::crashed_set(500000);
    ASSERT_EQ(make_mail_set(s), "");

    Tmux t(dir_, kProgram + " c n");
    ASSERT_TRUE(t.wait_for(kMenuText));
    ASSERT_NO_FATAL_FAILURE(repair_mail(t));
    ASSERT_TRUE(t.wait_for("Building index MAIL.nx0", 60)) << t.screen();
    t.send("Escape");
    ASSERT_TRUE(t.wait_for("Stop the repair?")) << t.screen();
    t.send("y", true);
    ASSERT_TRUE(t.wait_for("Rebuild the file again to finish.")) << t.screen();
    EXPECT_NE(t.screen().find("Repair stopped."), std::string::npos) << t.screen();
    EXPECT_EQ(le16(file_bytes("MAIL.DT"), kOffModified), 1) << "marked as not closed cleanly";
    t.send("Enter");
    ASSERT_TRUE(t.wait_for(kMenuText));

    ASSERT_NO_FATAL_FAILURE(repair_mail(t));
    ASSERT_TRUE(t.wait_for("Building index MAIL.nx0", 60)) << t.screen();
    t.send("C-c");
    ASSERT_TRUE(t.wait_for("Stop the repair?")) << t.screen();
    t.send("n", true);
    ASSERT_TRUE(t.wait_for("File rebuild complete.", 120)) << t.screen();
    t.send("Enter");
    ASSERT_TRUE(t.wait_for(kMenuText));
    t.send("x", true);
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_EQ(le16(file_bytes("MAIL.DT"), kOffModified), 0);
    CheckReport report;
    EXPECT_EQ(ndxCheckFile("MAIL.nx1", report), 0);
}

}  // namespace
