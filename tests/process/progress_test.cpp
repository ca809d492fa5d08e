// The progress of a run over a folder, drawn by the built program: on a terminal one line for the
// whole run, redrawn in place, even with one CPU to run on; elsewhere (--progress) plain lines,
// whose time left agrees with the time the rest of the run took.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "process.h"
#include "tests/app/fixture.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Progress : public apptest::InScratchDir {
protected:
    // count crashed sets of slots records each in sets/.
    static void make_sets(int count, int32_t slots) {
        fs::create_directory("sets");
        for (int i = 0; i < count; ++i) {
            MailSetShape s;
            s.base = "sets/S" + std::to_string(100 + i);
            s.slots = slots;
            s.seed = static_cast<uint32_t>(i + 1);
            add_crash_damage(s);
            ASSERT_EQ(make_mail_set(s), "");
        }
    }
};

// What the program wrote on its standard error, each piece with the time it came.
struct Piece {
    double at;
    std::string text;
};
struct Ran {
    int status = -1;
    double seconds = 0;  // from the start to the end of the process
    std::vector<Piece> err;
    std::string all() const {
        std::string s;
        for (const Piece& p : err) s += p.text;
        return s;
    }
};

// Runs the program with standard output to /dev/null and standard error to errFd's other end
// (readFd is read); with oneCpu, on the first CPU it may use alone. Bounded by two minutes.
Ran run_program(const std::vector<std::string>& args, int readFd, int childErr, bool oneCpu) {
    Ran r;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (oneCpu) {
            cpu_set_t allowed;
            CPU_ZERO(&allowed);
            if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(125);
            int first = 0;
            while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(first, &one);
            if (::sched_setaffinity(0, sizeof one, &one) != 0) _exit(125);
        }
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(childErr, 2);
        ::close(readFd);
        std::vector<char*> argv{const_cast<char*>(proctest::program().c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(childErr);
    const auto until = start + std::chrono::minutes(2);
    int wstatus = 0;
    for (bool ended = false; !ended;) {
        pollfd p{readFd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buf[4096];
            const ssize_t n = ::read(readFd, buf, sizeof buf);
            if (n > 0)
                r.err.push_back({std::chrono::duration<double>(Clock::now() - start).count(), std::string(buf, size_t(n))});
        }
        if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
            ended = true;
            r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        } else if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            return r;
        }
    }
    for (char buf[4096];;) {  // the rest, written just before the end
        pollfd p{readFd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        const ssize_t n = ::read(readFd, buf, sizeof buf);
        if (n <= 0) break;
        r.err.push_back({r.seconds, std::string(buf, size_t(n))});
    }
    ::close(readFd);
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    return r;
}

TEST_F(Progress, AFolderOnOneCpuDrawsOneLineForTheWholeRun) {
    ASSERT_NO_FATAL_FAILURE(make_sets(6, 20000));
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    const Ran r = run_program({"--repair", "-q", "sets"}, master, slave, true);
    ASSERT_EQ(r.status, 1) << r.all();
    const std::string err = r.all();
    EXPECT_NE(err.find(" of 6 sets"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << "one line, redrawn in place:\n" << err;
    EXPECT_EQ(err.find("Processing"), std::string::npos) << "no bar of a set of its own:\n" << err;
    ASSERT_GE(err.size(), 4u);
    EXPECT_EQ(err.substr(err.size() - 4), "\r\033[K") << "the line is taken away at the end";

    // Standard error that is not a terminal has no line at all; --progress asks for plain lines.
    for (const auto& e : fs::directory_iterator("sets")) fs::remove_all(e.path());
    ASSERT_NO_FATAL_FAILURE(make_sets(6, 20000));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const Ran piped = run_program({"--repair", "-q", "sets"}, fds[0], fds[1], true);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.all(), "") << "nothing a pager would show";
}

// A repair of a few seconds over sets of one size, one at a time: every time left told after the
// first tenth of the run is within a fifth of the time the rest then took (with a tenth of the
// whole run for the delays of a shared machine). A bound on the estimate's error, not a timing.
// The machine is shared: a run whose speed others changed part way is run again, up to three
// times; an estimate that is wrong is wrong every time.
TEST_F(Progress, TheTimeLeftAgreesWithTheTimeTheRestTook) {
    ASSERT_NO_FATAL_FAILURE(make_sets(16, 150000));
    fs::rename("sets", "crashed");
    std::vector<std::string> misses;
    for (int attempt = 0; attempt < 3; ++attempt) {
        misses.clear();
        fs::remove_all("sets");
        fs::copy("crashed", "sets");
        // The sets just written reach the disk first: the repair's syncs would otherwise wait
        // for them at its start, and the rate of its first seconds would say nothing of the rest.
        ::sync();
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const Ran r = run_program({"--repair", "-q", "--progress", "--jobs", "1", "sets"}, fds[0], fds[1], false);
        ASSERT_EQ(r.status, 1) << r.all();
        // Whole lines, each with the time its last piece came.
        std::vector<Piece> lines;
        std::string pending;
        for (const Piece& p : r.err) {
            pending += p.text;
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                lines.push_back({p.at, pending.substr(0, nl)});
        }
        EXPECT_EQ(pending, "");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().text.rfind("parcelon-repair: 16 of 16 sets, 100%", 0), 0u) << lines.back().text;
        int judged = 0;
        for (const Piece& l : lines) {
            ASSERT_EQ(l.text.rfind("parcelon-repair: ", 0), 0u) << l.text;
            const size_t at = l.text.find(" s left");
            if (at == std::string::npos || l.at < r.seconds / 10) continue;
            const double told = std::stod(l.text.substr(l.text.rfind(", ", at) + 2));
            const double took = r.seconds - l.at;
            if (std::abs(told - took) > 0.2 * took + 0.1 * r.seconds)
                misses.push_back(l.text + " at " + std::to_string(l.at) + " s of " + std::to_string(r.seconds) +
                                 ": the rest took " + std::to_string(took) + " s");
            ++judged;
        }
        ASSERT_GE(judged, 1) << "no time left told after the first tenth of " << r.seconds << " s";
        if (misses.empty()) break;
    }
    for (const std::string& m : misses) ADD_FAILURE() << m;
}

}  // namespace
