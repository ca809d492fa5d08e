// Standard output that cannot be written (a full disk, a closed descriptor): the findings or
// the JSON document never arrived, so the run fails with the reason on standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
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

}  // namespace
