// The terminal given back and taken again: a program stopped by job control in the middle of a
// repair, and the end of the program on terminals without an alternate screen.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../app/fixture.h"
#include "tests/support/sets.h"
#include "tmux.h"
#include "tools/mailgen.h"

namespace {

using apptest::file_bytes;
using apptest::le16;
using apptest::shell_quote;
using apptest::Tmux;
using testsupport::kOffModified;

using apptest::kMenuText;
using apptest::kNamePrompt;
using apptest::kProgram;

class GivenBack : public apptest::InScratchDir {
protected:
    void SetUp() override {
        apptest::InScratchDir::SetUp();
        if (!apptest::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    }
    // The program started so that its process id can be read from .pid.
    std::string with_pid(const std::string& args) {
        return "sh -c " + shell_quote("echo $$ > .pid; exec " + kProgram + " " + args);
    }
    pid_t program_pid() {
        pid_t pid = 0;
        Tmux::poll([&] {
            std::ifstream f(dir_ / ".pid");
            return static_cast<bool>(f >> pid);
        }, 30);
        return pid;
    }
    // The state letter of /proc/PID/stat: T while stopped.
    static char state_of(pid_t pid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t close = all.rfind(')');
        return close != std::string::npos && close + 2 < all.size() ? all[close + 2] : '?';
    }
    // The cursor's flag, the last of "x,y,flag".
    static bool cursor_visible(Tmux& t) {
        std::string c = t.cursor();
        while (!c.empty() && c.back() == '\n') c.pop_back();
        return c.size() >= 2 && c.compare(c.size() - 2, 2, ",1") == 0;
    }
    static bool raw(Tmux& t) {
        const int fd = open(t.pane_tty().c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return false;
        struct termios mode {};
        const bool got = tcgetattr(fd, &mode) == 0;
        close(fd);
        return got && !(mode.c_lflag & ECHO) && !(mode.c_lflag & ICANON);
    }
};

// Stopped in the middle of a repair (SIGTSTP, or SIGSTOP, which cannot be caught) and brought
// back with fg by an interactive shell, which sets its own modes on the terminal meanwhile:
// while stopped the terminal is given back; after fg the screen is whole again (the same as a
// repaint of it from scratch), keys act at once, and the repair ends as it would.
TEST_F(GivenBack, StoppedAndContinuedDuringARepairTheScreenAndTheKeysComeBack) {
    for (const int sig : {SIGTSTP, SIGSTOP}) {
        SCOPED_TRACE(sig == SIGTSTP ? "SIGTSTP" : "SIGSTOP");
        std::filesystem::remove(dir_ / ".pid");
        MailSetShape s = testsupport::crashed_set(500000);
        ASSERT_EQ(make_mail_set(s), "");
        // The shell's own .status is written only if it ends; the test writes it after fg.
        Tmux t(dir_, "HISTFILE=/dev/null PS1='shell> ' bash --norc --noprofile -i");
        ASSERT_TRUE(t.wait_for("shell>")) << t.screen();
        t.send(with_pid("c n"), true);
        t.send("Enter");
        const pid_t pid = program_pid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
        t.send("r", true);
        ASSERT_TRUE(t.wait_for(kNamePrompt)) << t.screen();
        t.send("MAIL", true);
        t.send("Enter");
        ASSERT_TRUE(t.wait_for("Building index MAIL.nx0", 60)) << t.screen();

        ASSERT_EQ(kill(pid, sig), 0);
        ASSERT_TRUE(Tmux::poll([&] { return state_of(pid) == 'T'; }, 30));
        ASSERT_TRUE(t.wait_for("Stopped")) << t.screen();
        if (sig == SIGTSTP) {
            EXPECT_FALSE(t.alternate_screen());
            EXPECT_TRUE(cursor_visible(t)) << t.cursor();
        }
        t.send("fg; echo $? > .status", true);
        t.send("Enter");
        ASSERT_TRUE(t.wait_for("File rebuild complete.", 120)) << t.screen();
        EXPECT_TRUE(t.alternate_screen());
        EXPECT_TRUE(raw(t));
        // A resize repaints every cell from the program's screen: nothing may change by it.
        const std::string shown = t.screen();
        t.resize(80, 26);
        EXPECT_TRUE(Tmux::poll([&] { return t.screen().rfind(shown, 0) == 0; }, 5))
            << "before:\n" << shown << "after a repaint:\n" << t.screen();
        t.send("Enter");
        ASSERT_TRUE(t.wait_for(kMenuText));
        // X alone, with no line end: read at once only in raw mode.
        t.send("x", true);
        EXPECT_EQ(t.wait_exit(), 0) << t.screen();
        EXPECT_EQ(le16(file_bytes("MAIL.DT"), kOffModified), 0);
    }
}

// Without an alternate screen (the Linux console, vt100) the program's screen is cleared when it
// ends, however it ends, so that the shell's lines stand on their own; the terminal's padding
// ("$<2>" in vt100's capabilities) is never written as text.
TEST_F(GivenBack, WithoutAnAlternateScreenTheScreenIsClearedAtTheEnd) {
    for (const char* term : {"vt100", "linux"})
        for (const bool signal : {false, true}) {
            SCOPED_TRACE(std::string(term) + (signal ? ", SIGTERM" : ", eXit"));
            std::filesystem::remove(dir_ / ".pid");
            Tmux t(dir_, with_pid("c n"), term);
            const pid_t pid = program_pid();
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
            if (signal)
                ASSERT_EQ(kill(pid, SIGTERM), 0);
            else
                t.send("x", true);
            EXPECT_EQ(t.wait_exit(), signal ? 128 + SIGTERM : 0);
            ASSERT_TRUE(t.wait_for("AFTER-EXIT")) << t.screen();
            const std::string screen = t.screen();
            EXPECT_EQ(screen.find("FILE REPAIR UTILITY"), std::string::npos) << screen;
            EXPECT_EQ(screen.find("Attempt to recover"), std::string::npos) << screen;
            EXPECT_EQ(screen.find("$<"), std::string::npos) << screen;
            // The shell's lines begin at the top of the cleared screen.
            EXPECT_NE(screen.substr(0, screen.find('\n')).find_first_not_of(' '), std::string::npos) << screen;
            EXPECT_TRUE(cursor_visible(t)) << t.cursor();
        }
}

// What the start turns on in the terminal beyond the alternate screen is turned off again at
// the end, however it comes: the meta mode (smm; in xterm, Alt keys that set the eighth bit),
// which endwin leaves as it is.
TEST_F(GivenBack, TheMetaModeTheStartSetIsUnsetAtTheEnd) {
    const std::string smm = apptest::run_output("tput -T xterm-256color smm");
    const std::string rmm = apptest::run_output("tput -T xterm-256color rmm");
    ASSERT_FALSE(smm.empty());
    ASSERT_FALSE(rmm.empty());
    for (const int sig : {0, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig == 0 ? "eXit" : sig == SIGTERM ? "SIGTERM" : "SIGHUP");
        for (const char* name : {".pid", ".go", ".output"}) std::filesystem::remove(dir_ / name);
        // The program starts once its output is being recorded.
        Tmux t(dir_, "sh -c " + shell_quote("echo $$ > .pid; while [ ! -e .go ]; do sleep 0.05; done; exec " +
                                            kProgram + " c n"));
        t.log_output(dir_ / ".output");
        std::ofstream(dir_ / ".go").close();
        const pid_t pid = program_pid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(t.wait_for(kMenuText)) << t.screen();
        if (sig == 0)
            t.send("x", true);
        else
            ASSERT_EQ(kill(pid, sig), 0);
        EXPECT_EQ(t.wait_exit(), sig == 0 ? 0 : 128 + sig);
        ASSERT_TRUE(t.wait_for("AFTER-EXIT")) << t.screen();
        std::string output;
        // The pane's output reaches the file a moment after the screen.
        ASSERT_TRUE(Tmux::poll([&] {
            const std::vector<unsigned char> bytes = file_bytes((dir_ / ".output").string());
            output.assign(bytes.begin(), bytes.end());
            return output.find("AFTER-EXIT") != std::string::npos;
        }, 15));
        const size_t on = output.rfind(smm);
        ASSERT_NE(on, std::string::npos) << "the start set no meta mode: nothing to check";
        EXPECT_NE(output.find(rmm, on), std::string::npos) << "the meta mode is left on";
    }
}

}  // namespace
