// The command line at its limits: ten indexes, the spellings of the extension, the longest base
// name, a backup that cannot reach the disk, and a deleted record in the very last slot.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "app/check/check.h"
#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

using testsupport::kOffDeletedLink;
using testsupport::kOffFreeHead;
using testsupport::kOffRecsUsed;
using testsupport::record_at;
namespace fs = std::filesystem;
using apptest::file_bytes;
using apptest::le32;
using clitest::folders_in;
using clitest::run;

using apptest::Files;
using apptest::files_in;

// Only the name differs between calls, so sets made under different names have the same shape and
// the same damage.
MailSetShape crashed_set(const std::string& base = "MAIL") {
    MailSetShape s = testsupport::crashed_set(60, 3, {7, 30});
    s.base = base;
    return s;
}

// Ten index definitions, as many as record 1 may hold.
MailSetShape ten_indexes() {
    MailSetShape s = crashed_set();
    s.indexes.clear();
    // The first value advances by 8, the same as the second, and the third alternates: the
    // definitions run from {0, 8, 0} to {72, 8, 1}. The casts are needed because arithmetic on
    // int16_t gives int, which braces refuse to narrow.
    for (int16_t k = 0; k < 10; ++k) s.indexes.push_back({static_cast<int16_t>(8 * k), 8, static_cast<int16_t>(k % 2)});
    return s;
}

class Limits : public apptest::InScratchDir {
protected:
    // A failing ASSERT leaves a test at once and skips the clearing in its body, so injected
    // faults are cleared here too, before they can reach a later test.
    void TearDown() override {
        file_clear_faults();
        apptest::InScratchDir::TearDown();
    }
};

TEST_F(Limits, TenIndexesAreRepairedAndBackedUpElevenAreRefused) {
    ASSERT_EQ(make_mail_set(ten_indexes()), "");
    const Files before = files_in(".");
    // MAIL.DT and the ten index files MAIL.nx0 to MAIL.nx9.
    ASSERT_EQ(before.size(), 11u);
    const clitest::Run r = run({"--repair", "--backup", "MAIL"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ISAM Index build: 10 indices defined."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Built index MAIL.nx9: "), std::string::npos) << r.out;
    const std::vector<fs::path> backups = folders_in(".");
    ASSERT_EQ(backups.size(), 1u);
    // The comparison is with the bytes read before the run, so a backup taken after the repair had
    // begun to write would fail here.
    EXPECT_TRUE(clitest::backup_copies(backups[0]) == before)
        << "the backup holds BASE.DT and BASE.nx0 to BASE.nx9 as they were";
    EXPECT_EQ(clitest::backup_copies(backups[0]).size(), 11u);
    const BaseReport after = check_base("MAIL");
    EXPECT_EQ(after.status(), 0);
    EXPECT_EQ(after.files.size(), 11u);

    fs::remove_all(backups[0]);
    MailSetShape eleven = ten_indexes();
    // Raises only the count; the list still has ten definitions. The repair must refuse on the
    // count in record 1.
    eleven.index_count = 11;
    ASSERT_EQ(make_mail_set(eleven), "");
    const clitest::Run refused = run({"--repair", "MAIL"});
    EXPECT_EQ(refused.status, 8);
    EXPECT_EQ(refused.err,
              "MAIL: not repaired: record 1: unreasonable index count 11 (1 to 10); nothing was written; run "
              "--salvage\n");
}

TEST_F(Limits, ABackupThatCannotBeSyncedRepairsNothing) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    const Files before = files_in(".");
    // Starts the counts again, so that the number of syncs read below belongs to this run alone.
    file_reset_counts();
    file_inject_fault(FileOp::Flush, 1, EIO);
    const clitest::Run r = run({"--repair", "--backup", "MAIL"});
    const long syncs = file_counts()[FileOp::Flush];
    file_clear_faults();
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(syncs, 1) << "the first copy's sync fails and nothing runs after it";
    EXPECT_NE(r.err.find("MAIL.DT: not repaired: taking the backup: cannot write"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::strerror(EIO)), std::string::npos) << r.err;
    EXPECT_TRUE(files_in(".") == before) << "no byte of the set changed";
    EXPECT_TRUE(folders_in(".").empty()) << "the partial backup is removed";
}

TEST_F(Limits, BaseNamesWithTheExtensionAndAtTheLengthLimit) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    // Repaired first, so that an accepted spelling gives status 0 and a status of 8 below can only
    // come from the name.
    ASSERT_EQ(run({"--repair", "MAIL"}).status, 1);
    static const struct {
        const char* arg;
        int status;
    } spellings[] = {
        {"MAIL", 0}, {"MAIL.DT", 0}, {"MAIL.dt", 0}, {"MAIL.dT", 0}, {"MAIL.Dt", 0},
        {"MAIL.D", 8}, {"MAIL.DTX", 8}, {"MAIL.DT.DT", 8}, {".DT", 8},
    };
    for (const auto& c : spellings) {
        const clitest::Run r = run({"--check", c.arg});
        EXPECT_EQ(r.status, c.status) << c.arg << "\n" << r.out;
        if (c.status == 0) {
            // rfind with position 0 matches only at the start of the line. The report names
            // MAIL.DT whichever spelling was given.
            EXPECT_EQ(r.lines().at(0).rfind("MAIL.DT: clean", 0), 0u) << c.arg << "\n" << r.out;
        }
    }

    // A header's fileName holds 64 characters: the base's own name with ".nxK" must fit, 60
    // characters; the folder before it is not counted.
    fs::create_directory("sub");
    const std::string longest(60, 'L');
    static const struct {
        std::string base;
        int status;
    } names[] = {
        {"ABCDEFGHIJKLMN", 1},
        {"sub/ABCDEFGHIJKLMN", 1},
        {"ABCDEFGHIJKLMNO", 1},
        {longest, 1},
        {"sub/" + longest, 1},
        {longest + "M", 8},
    };
    // With ".nxK" the 60-character name takes exactly 64 characters and the 61-character one takes
    // 65, which is refused. "sub/" and the 60 letters are also 64 characters before the ending,
    // yet pass, as the folder does not count.
    for (const auto& c : names) {
        SCOPED_TRACE(c.base);
        MailSetShape s = crashed_set(c.base);
        s.build_indexes = c.status != 8;  // the library cannot create those either
        ASSERT_EQ(make_mail_set(s), "");
        // parent_path is empty for a name without a folder, and the current folder has to be named
        // as ".".
        const Files before = files_in(fs::path(c.base).parent_path().empty() ? "." : fs::path(c.base).parent_path());
        // The extension must come off before the length is judged: with ".dT" the longest accepted
        // name is 63 characters, and ".nxK" on top of that would not fit in 64.
        const clitest::Run r = run({"--repair", c.base + ".dT"});
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.status == 1) {
            EXPECT_EQ(check_base(c.base).status(), 0);
        } else {
            EXPECT_NE(r.err.find("not repaired: starting: the base name is longer than the 60 characters a file header holds"),
                      std::string::npos)
                << r.err;
            // The one refused name has no folder part, so "." is the folder that was read into
            // before.
            EXPECT_TRUE(files_in(".") == before);
        }
    }
}

TEST_F(Limits, ADeletedRecordInTheLastSlotIsRethreaded) {
    MailSetShape s;
    s.slots = 30;
    // Record 30 is deleted but cannot be reached from the free head 9, so the repair has to find
    // it by looking at the slots and not by following the chain.
    s.deleted = {9, 30};
    s.wrong_free_head = 9;   // the chain holds only record 9
    s.scramble_links = true;
    ASSERT_EQ(make_mail_set(s), "");
    const clitest::Run r = run({"--repair", "MAIL"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Done.  2 deleted records in file."), std::string::npos) << r.out;
    const std::vector<unsigned char> dt = file_bytes("MAIL.DT");
    // The offset where a record 31 would start equals the file's size, which shows that slot 30 is
    // the last and that the repair did not change the length.
    ASSERT_EQ(dt.size(), record_at(31, 100));
    auto link_of = [&](int32_t n) { return le32(dt, record_at(n, 100) + kOffDeletedLink); };
    // The rebuilt chain runs from the highest deleted record down: head 30, then 9, then 0, which
    // ends it.
    EXPECT_EQ(le32(dt, kOffFreeHead), 30) << "the chain starts at the last slot";
    EXPECT_EQ(link_of(30), 9);
    EXPECT_EQ(link_of(9), 0);
    // 30 slots less the two deleted ones.
    EXPECT_EQ(le32(dt, kOffRecsUsed), 28) << "records in use";
    EXPECT_EQ(check_base("MAIL").status(), 0);
}

}  // namespace
