// The repair's checks before it writes: room on the file system for the indexes it builds,
// and index names it can replace. When one fails, not a byte of the set changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// A record file longer than the format reaches (sparse here, its tail all zeros: live records):
// slots past the 2 GiB a record's position addresses would fail the rethread, and a live
// record numbered past what an index entry holds would fail the builds, both after the old
// index files were gone. Refused before anything is written.
TEST_F(Preflight, ARecordFileLongerThanTheFormatReachesIsRefusedUntouched) {
    struct Case {
        int16_t reclen;
        std::vector<IndexDef> indexes;
        int64_t length;
        const char* reason;
    };
    const Case cases[] = {
        {12,
         {{0, 4, 0}},
         198 + int64_t{12} * 16777216,
         "MAIL: not repaired: record 16777216 is live, and an index holds record numbers up to 16777215 only\n"},
        {32000,
         {{0, 10, 0}, {10, 4, 1}},
         (int64_t{1} << 31) + 64000,
         "MAIL: not repaired: its 67110 record slots of 32000 bytes reach past the 2 GiB a record's position can "
         "address\n"},
    };
    for (const Case& c : cases) {
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        MailSetShape shape = crashed_set();
        shape.reclen = c.reclen;
        shape.indexes = c.indexes;
        ASSERT_EQ(make_mail_set(shape), "");
        const std::vector<unsigned char> head = apptest::file_bytes("MAIL.DT");
        Files indexes = files_in(".");
        indexes.erase("MAIL.DT");
        fs::resize_file("MAIL.DT", static_cast<uintmax_t>(c.length));
        const clitest::Run r = run({"--repair", "MAIL"});
        EXPECT_EQ(r.status, 8) << c.reclen << r.out;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Rethreading"), std::string::npos) << r.out;
        EXPECT_EQ(fs::file_size("MAIL.DT"), static_cast<uintmax_t>(c.length));
        std::vector<unsigned char> headAfter(head.size());
        std::ifstream("MAIL.DT", std::ios::binary)
            .read(reinterpret_cast<char*>(headAfter.data()), static_cast<std::streamsize>(head.size()));
        EXPECT_TRUE(headAfter == head) << c.reclen;
        Files after;
        for (const auto& e : fs::directory_iterator("."))
            if (e.path().filename() != "MAIL.DT") after[e.path().filename().string()] = apptest::file_bytes(e.path());
        EXPECT_TRUE(after == indexes) << c.reclen;
    }
}

}  // namespace
