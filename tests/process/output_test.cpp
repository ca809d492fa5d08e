// Standard output that cannot be written (a full disk, a closed descriptor): the findings or
// the JSON document never arrived, so the run fails with the reason on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/app/fixture.h"
#include "tests/process/process.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

class Output : public apptest::InScratchDir {};

TEST_F(Output, AResultThatCannotBeWrittenIsAFailureWithItsReason) {
    MailSetShape s = testsupport::crashed_set(120);
    ASSERT_EQ(make_mail_set(s), "");
    const std::string program = "'" + proctest::program() + "'";
    static const struct {
        const char* args;
        const char* redirect;
        int status;         // the check's 4 for the damage, with 8 when the output is lost
        const char* error;  // standard error, whole
    } cases[] = {
        {"--check MAIL", "> out.txt", 4, ""},
        {"--check MAIL", "> /dev/full", 12, "parcelon-repair: writing standard output: No space left on device\n"},
        {"--check --json MAIL", "> /dev/full", 12,
         "parcelon-repair: writing standard output: No space left on device\n"},
        {"--help", "> /dev/full", 8, "parcelon-repair: writing standard output: No space left on device\n"},
        {"--check MAIL", ">&-", 12, "parcelon-repair: writing standard output: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " " + c.redirect);
        if (std::string(c.redirect).find("/dev/full") != std::string::npos && !std::filesystem::exists("/dev/full"))
            continue;
        const std::string cmd = program + " " + c.args + " " + c.redirect + " 2> err.txt < /dev/null";
        const int w = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(w)) << cmd;
        EXPECT_EQ(WEXITSTATUS(w), c.status) << cmd;
        std::ostringstream err;
        err << std::ifstream("err.txt").rdbuf();
        EXPECT_EQ(err.str(), c.error);
    }
}

// Standard output a pipe whose reader has gone (| head): the repair is not ended part way by
// SIGPIPE but goes on to its end, and the run fails for the output lost.
TEST_F(Output, AReaderThatGoesAwayLeavesTheSetRepairedWhole) {
    ASSERT_EQ(make_mail_set(testsupport::crashed_set(3000)), "");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);  // as a shell starts it
        const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        if (err < 0 || in < 0 || ::dup2(ends[1], 1) < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0) ::_exit(127);
        ::execl(proctest::program().c_str(), proctest::program().c_str(), "--repair", "MAIL", nullptr);
        ::_exit(127);
    }
    ::close(ends[1]);
    int w = 0;
    ASSERT_EQ(::waitpid(pid, &w, 0), pid);
    ASSERT_TRUE(WIFEXITED(w)) << "ended by signal " << (WIFSIGNALED(w) ? WTERMSIG(w) : 0);
    EXPECT_EQ(WEXITSTATUS(w), 9) << "repaired, and the output lost";
    std::ostringstream err;
    err << std::ifstream("err.txt").rdbuf();
    EXPECT_EQ(err.str(), "parcelon-repair: writing standard output: Broken pipe\n");
    const int after = std::system(("'" + proctest::program() + "' --check -f MAIL > /dev/null 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(after) && WEXITSTATUS(after) == 0) << "the set is whole and sound";
}

// An index file that cannot be written (a file size limit) fails the repair with the system's
// reason, side by side as one at a time: the reason travels with the build's error to the
// thread that tells it, the same whichever way the builds ran.
TEST_F(Output, ABuildThatCannotWriteItsIndexToldWithTheReasonAtEveryJobs) {
    // Keys nearly as long as the records: each index file outgrows the record file, so a limit
    // just above the record file's size stops the index files alone.
    MailSetShape s = testsupport::crashed_set(20000);
    s.reclen = 20;
    s.indexes = {{0, 17, 0}, {3, 17, 0}};
    ASSERT_EQ(make_mail_set(s), "");
    const uintmax_t limitKiB = std::filesystem::file_size("MAIL.DT") / 1024 + 20;
    ASSERT_GT(std::filesystem::file_size("MAIL.nx0") / 1024, limitKiB) << "the set no longer shows the fault";
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string run = std::string("run") + jobs;
        std::filesystem::create_directory(run);
        for (const char* f : {"MAIL.DT", "MAIL.nx0", "MAIL.nx1"}) std::filesystem::copy_file(f, run + "/" + f);
        // SIGXFSZ ignored, so that a write past the limit fails with EFBIG instead of ending it.
        const std::string cmd = "cd " + run + " && bash -c \"trap '' XFSZ; ulimit -f " + std::to_string(limitKiB) +
                                "; exec '" + proctest::program() + "' --repair --jobs " + jobs +
                                " MAIL\" > out.txt 2> err.txt < /dev/null";
        const int w = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(w)) << cmd;
        EXPECT_EQ(WEXITSTATUS(w), 8);
        std::ostringstream err;
        err << std::ifstream(run + "/err.txt").rdbuf();
        EXPECT_NE(err.str().find("MAIL.nx0: cannot be written"), std::string::npos) << err.str();
        EXPECT_NE(err.str().find(std::strerror(EFBIG)), std::string::npos) << err.str();
    }
}

}  // namespace
