#pragma once
// The built program run as its own process: arguments, a folder to run in, optionally as an
// ordinary user (so that folder permissions hold for a test run as root), its standard output
// captured, and a bound on how long it may take.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace proctest {

inline const std::string& program() {
    static const std::string p = std::string(PARCELON_BINARY_DIR) + "/parcelon-repair";
    return p;
}

// The user and group a test run as root hands its files and the program to.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

inline bool running_as_root() { return ::geteuid() == 0; }

// Gives path and everything below it to the ordinary user, when the test runs as root.
inline void hand_to_user(const std::filesystem::path& path) {
    if (!running_as_root()) return;
    std::error_code ec;
    (void)!::lchown(path.c_str(), kNobody, kNogroup);
    if (!std::filesystem::is_directory(path, ec)) return;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != decltype(it){}; it.increment(ec))
        (void)!::lchown(it->path().c_str(), kNobody, kNogroup);
}

// The program where the ordinary user can reach it: the build folder may lie where that user
// cannot enter (a clone in /root), so a run as the user executes a copy in a folder of this
// test program's own under /tmp (a name no one else shares), made at the first such run.
inline const std::string& program_for_user() {
    static const testsupport::ScratchDir dir("parcelon-program-");
    static const std::string p = [] {
        const std::string copy = dir.path() + "/parcelon-repair";
        std::error_code ec;
        std::filesystem::copy_file(program(), copy, std::filesystem::copy_options::overwrite_existing, ec);
        (void)!::chmod(dir.path().c_str(), 0755);
        (void)!::chmod(copy.c_str(), 0755);
        return copy;
    }();
    return p;
}

struct Result {
    int status = -1;     // exit status; -1 when it did not end by itself in time
    int signal = 0;      // the signal that ended it, if any
    std::string out;     // standard output and standard error, as written
};

// A started run: the process, the read end of its output.
struct Started {
    pid_t pid = -1;
    int out = -1;
};

inline Started start(const std::vector<std::string>& args, const std::string& dir, bool asUser) {
    const std::string& exe = asUser && running_as_root() ? program_for_user() : program();
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        if (::chdir(dir.c_str()) != 0) _exit(126);
        if (asUser && running_as_root() && (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0))
            _exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // A program file another process still holds open for writing (a build finishing its
        // link) refuses to run for a moment: tried again, with a bound. Any other refusal is told
        // in the output, so that a run that never started says why.
        for (int tries = 0; tries < 50; ++tries) {
            ::execv(argv[0], argv.data());
            if (errno != ETXTBSY) break;
            ::usleep(100 * 1000);
        }
        // Written in pieces, with nothing allocated: the child of a process with threads.
        const char* reason = std::strerror(errno);
        for (const char* piece : {"cannot run ", exe.c_str(), ": ", reason, "\n"})
            (void)!::write(2, piece, std::strlen(piece));
        _exit(127);
    }
    ::close(pipefd[1]);
    return {pid, pipefd[0]};
}

// Reads the output and waits for the end, at most limit; a run still going then is killed.
inline Result finish(Started s, std::chrono::milliseconds limit) {
    Result r;
    if (s.pid < 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool open = true;
    int wstatus = 0;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(s.pid, SIGKILL);
            ::waitpid(s.pid, &wstatus, 0);
            ::close(s.out);
            r.status = -1;
            return r;
        }
        if (open) {
            pollfd p{s.out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) > 0) {
                char buf[4096];
                const ssize_t n = ::read(s.out, buf, sizeof buf);
                if (n > 0) r.out.append(buf, static_cast<size_t>(n));
                else open = false;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ended = ::waitpid(s.pid, &wstatus, WNOHANG) == s.pid;
    }
    for (char buf[4096];;) {  // what it wrote just before it ended
        const ssize_t n = ::read(s.out, buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    ::close(s.out);
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    return r;
}

inline Result run(const std::vector<std::string>& args, const std::string& dir, bool asUser = false,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return finish(start(args, dir, asUser), limit);
}

}  // namespace proctest
