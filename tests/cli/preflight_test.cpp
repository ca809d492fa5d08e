// The repair's checks before it writes: room on the file system for the indexes it builds,
// and index names it can replace. When one fails, not a byte of the set changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using apptest::Files;
using apptest::files_in;
using clitest::run;

class Preflight : public apptest::InScratchDir {
protected:
    void TearDown() override {
        file_inject_free_space(-1);
        apptest::InScratchDir::TearDown();
    }
};

MailSetShape crashed_set() { return testsupport::crashed_set(400); }

TEST_F(Preflight, TooLittleRoomForTheIndexesStopsTheRepairBeforeItWrites) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    const Files before = files_in(".");
    // The two indexes of 400 records need some 25 KB at the lowest fill; the old index files
    // give back what they hold when they are replaced.
    int64_t old = 0;
    for (const auto& [name, bytes] : before)
        if (name != "MAIL.DT") old += static_cast<int64_t>(bytes.size());
    file_inject_free_space(1000);
    const clitest::Run r = run({"--repair", "MAIL"});
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_NE(r.err.find("MAIL: not repaired: not enough free space in the current folder for the indexes: about "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" bytes needed, " + std::to_string(1000 + old) + " available\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Rethreading"), std::string::npos) << r.out;
    EXPECT_TRUE(files_in(".") == before);

    // With room the same set repairs, and the estimate was not below what was built.
    file_inject_free_space(-1);
    EXPECT_EQ(run({"--repair", "MAIL"}).status, 1);
    const size_t at = r.err.find("about ");
    ASSERT_NE(at, std::string::npos);
    const int64_t estimate = std::stoll(r.err.substr(at + 6));
    int64_t built = 0;
    for (const auto& [name, bytes] : files_in("."))
        if (name != "MAIL.DT") built += static_cast<int64_t>(bytes.size());
    EXPECT_GE(estimate, built);
    file_inject_free_space(estimate - old);
    EXPECT_EQ(run({"--repair", "MAIL"}).status, 0) << "just enough room";

    // The crashed set again: the room the old index files give back makes up what is free.
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    file_inject_free_space(estimate - old - 1);
    EXPECT_EQ(run({"--repair", "MAIL"}).status, 8) << "a byte short";
    EXPECT_TRUE(files_in(".") == before);
    file_inject_free_space(estimate - old);
    EXPECT_EQ(run({"--repair", "MAIL"}).status, 1) << "just enough room with what the old files free";
}

// An index name taken by a folder cannot be replaced: refused before anything is written.
TEST_F(Preflight, AnIndexNameThatIsAFolderStopsTheRepair) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    fs::remove("MAIL.nx1");
    fs::create_directory("MAIL.nx1");
    const Files before = files_in(".");
    const clitest::Run r = run({"--repair", "MAIL"});
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_NE(r.err.find("MAIL.DT: not repaired: checking: MAIL.nx1 is not a regular file"), std::string::npos) << r.err;
    EXPECT_TRUE(files_in(".") == before);
}

}  // namespace
