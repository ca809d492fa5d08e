// Ctrl-C, SIGTERM and SIGHUP during a command-line repair, in a real process: the repair stops
// at a record, the set is left marked as not closed cleanly, the run says on standard error what
// to run next and ends with status 32, and the next run repairs the set.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/check/check.h"
#include "app/cli/cancel.h"
#include "cli_fixture.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kProgram = std::string(PARCELON_BINARY_DIR) + "/parcelon-repair";

// The program run with its standard output on a pipe that the test reads as it comes, and its
// standard error in a file (errFile) of the test's own folder.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, const std::string& errFile = "stderr.txt") : errFile_(errFile) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kProgram.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kProgram.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    bool started() const { return pid_ > 0 && fd_ >= 0; }

    // Reads until the output holds text or the bound passes; true when it does.
    bool wait_for(const std::string& text, std::chrono::seconds bound) {
        const auto until = Clock::now() + bound;
        while (out_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || !read_some(static_cast<int>(left))) return false;
        }
        return true;
    }
    // Reads to the end and waits for the exit (bounded); the exit status, or -1.
    int finish(std::chrono::seconds bound) {
        const auto until = Clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || !read_some(static_cast<int>(left))) break;
        }
        for (;;) {
            int status = 0;
            const pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (Clock::now() >= until) return -1;
            usleep(10000);
        }
    }
    void signal(int sig) { kill(pid_, sig); }
    const std::string& out() const { return out_; }
    // Standard error as written so far.
    std::string err() const {
        std::ifstream f(errFile_);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

private:
    // False at the end of the output or when nothing came within ms.
    bool read_some(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }

    std::string errFile_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string out_;
};

class Cancel : public apptest::InScratchDir {};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

volatile std::sig_atomic_t g_caught = 0;
extern "C" void count_signal(int) { g_caught = g_caught + 1; }

// Two runs in one process: a stop left over from the run before (its flag still set) does not
// stop the next one, and the handlers there were before a run are there after it.
TEST_F(Cancel, EachRunStartsWithoutAStopAndPutsTheHandlersBack) {
    ASSERT_EQ(make_mail_set(testsupport::crashed_set(40)), "");
    struct sigaction mine {}, oldInt{}, oldTerm{};
    mine.sa_handler = count_signal;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &mine, &oldInt), 0);
    ASSERT_EQ(sigaction(SIGTERM, &mine, &oldTerm), 0);
    cli_stop_flag().store(true);
    const clitest::Run r = clitest::run({"--repair", "MAIL"});
    EXPECT_EQ(r.status, 1) << r.err;
    g_caught = 0;
    raise(SIGINT);
    raise(SIGTERM);
    EXPECT_EQ(g_caught, 2) << "the handlers found before the run";
    EXPECT_FALSE(cli_stop_flag().load());
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
}

// The set B is large enough that its repair is still at work when the signal comes: the test
// sends it as soon as B's rethreading has begun, and B's index builds take over a second more.
TEST_F(Cancel, ASignalStopsTheRepairAtARecordAndTheNextRunFinishes) {
    fs::create_directory("sets");
    fs::current_path("sets");
    for (const char* base : {"A", "B", "C"}) {
        MailSetShape s = testsupport::crashed_set(base[0] == 'B' ? 400000 : 300);
        s.base = base;
        ASSERT_EQ(make_mail_set(s), "");
    }
    fs::current_path("..");
    {
        SCOPED_TRACE("SIGINT during the second of three sets");
        Child c({"--repair", "--jobs", "1", "sets"});
        ASSERT_TRUE(c.started());
        ASSERT_TRUE(c.wait_for("sets/B: File contains 400000 records.\nsets/B: Rethreading delete list.",
                               std::chrono::seconds(120)))
            << c.out();
        c.signal(SIGINT);
        EXPECT_EQ(c.finish(std::chrono::seconds(120)), 32 | 1) << c.out();
        const std::string& out = c.out();
        EXPECT_TRUE(contains(out, "sets/A.DT: before -> after: ")) << "A was repaired\n" << out;
        EXPECT_TRUE(contains(out, "sets/B: Repair stopped. Rebuild the file again to finish.")) << out;
        EXPECT_TRUE(contains(out, "sets/B: stopped part way (")) << out;
        EXPECT_TRUE(contains(out, "sets/C: not started: the run was stopped")) << out;
        EXPECT_TRUE(contains(out, "Summary: 2 sets checked: 0 clean, 1 repaired, 0 damaged, 0 failed, 1 stopped, 1 not started"))
            << out;
        EXPECT_EQ(c.err(),
                  "parcelon-repair: stopped by SIGINT: 1 of 3 sets done; a set stopped part way is marked as not "
                  "closed cleanly.\nTo finish, run: parcelon-repair --repair sets/B sets/C\n")
            << "the notice goes to standard error alone";
        EXPECT_FALSE(contains(out, "stopped by")) << out;
        EXPECT_EQ(check_base("sets/A").status(), 0);
        EXPECT_EQ(check_base("sets/C").status(), 4) << "left as it was";
    }
    // SIGHUP is what a dropped ssh session sends: the same stop as SIGTERM.
    for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(std::string(name) + " during the repair of one set");
        Child c({"--repair", "sets/B"});
        ASSERT_TRUE(c.started());
        ASSERT_TRUE(c.wait_for("Rethreading delete list.", std::chrono::seconds(120))) << c.out();
        c.signal(sig);
        EXPECT_EQ(c.finish(std::chrono::seconds(120)), 32) << c.out() << c.err();
        EXPECT_FALSE(contains(c.out(), "File rebuild complete.")) << c.out();
        EXPECT_TRUE(contains(c.out(), "sets/B: Repair stopped. Rebuild the file again to finish.")) << c.out();
        EXPECT_TRUE(contains(c.out(), "sets/B: stopped part way (")) << c.out();
        EXPECT_TRUE(contains(c.err(), std::string("parcelon-repair: stopped by ") + name + ": 0 of 1 set done")) << c.err();
        EXPECT_TRUE(contains(c.err(), "To finish, run: parcelon-repair --repair sets/B\n")) << c.err();
    }
    const BaseReport stopped = check_base("sets/B");
    EXPECT_EQ(stopped.status(), 4);
    const std::vector<Finding>& dt = stopped.files.at(0).findings;
    EXPECT_TRUE(std::any_of(dt.begin(), dt.end(), [](const Finding& f) { return f.code == "header.modified"; }))
        << "the set is left marked as not closed cleanly";
    const clitest::Run again = clitest::run({"--repair", "sets"});
    EXPECT_EQ(again.status, 1) << again.out;
    for (const char* base : {"sets/A", "sets/B", "sets/C"}) EXPECT_EQ(check_base(base).status(), 0) << base;
}

}  // namespace
