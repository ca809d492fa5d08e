// Run as root over a folder that belongs to an ordinary user: the new index files, the backup
// folder and its copies, and the files a restore puts back keep that user's ownership and the
// modes they had, and the user can repair the set again afterwards. Skipped when not root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "tests/app/fixture.h"
#include "tests/process/process.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;

MailSetShape crashed_set() { return testsupport::crashed_set(120); }

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Owner&) const = default;
};

Owner owner_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {0, 0, 0};
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

std::string shown(const Owner& o) {
    return std::to_string(o.uid) + ":" + std::to_string(o.gid) + " " + std::to_string(o.mode);
}

class Owners : public apptest::InScratchDir {
protected:
    void SetUp() override {
        apptest::InScratchDir::SetUp();
        if (!proctest::running_as_root()) GTEST_SKIP() << "needs root";
        fs::create_directory("box");
        fs::current_path("box");
        ASSERT_EQ(make_mail_set(crashed_set()), "");
        fs::current_path(dir_);
        proctest::hand_to_user(dir_);
        ::chmod("box", 0750);
    }
    // The set's files with the modes given, owned by the user.
    void set_modes(mode_t mode) {
        for (const auto& e : fs::directory_iterator("box"))
            if (e.is_regular_file()) ::chmod(e.path().c_str(), mode);
    }
    void expect_set_owned(mode_t mode, const char* when) {
        SCOPED_TRACE(when);
        int files = 0;
        for (const auto& e : fs::directory_iterator("box")) {
            if (!e.is_regular_file()) continue;
            ++files;
            EXPECT_EQ(shown(owner_of(e.path())), shown({proctest::kNobody, proctest::kNogroup, mode})) << e.path();
        }
        EXPECT_EQ(files, 3);
    }
};

TEST_F(Owners, RootKeepsTheOwnerAndTheModesAndTheOwnerCanRepairAgain) {
    set_modes(0640);
    const auto copiedTime = fs::last_write_time("box/MAIL.DT");
    const proctest::Result repair = proctest::run({"--repair", "--backup", "box/MAIL"}, dir_.string(), false);
    ASSERT_EQ(repair.status, 1) << repair.out;
    expect_set_owned(0640, "the indexes built by root");

    fs::path backup;
    for (const auto& e : fs::directory_iterator("box"))
        if (e.is_directory()) backup = e.path();
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(shown(owner_of(backup)), shown({proctest::kNobody, proctest::kNogroup, 0700})) << "the backup folder";
    for (const char* f : {"MAIL.DT", "MAIL.nx0", "MAIL.nx1"})
        EXPECT_EQ(shown(owner_of(backup / f)), shown({proctest::kNobody, proctest::kNogroup, 0640})) << f;
    EXPECT_EQ(fs::last_write_time(backup / "MAIL.DT"), copiedTime) << "the copy keeps its time";
    EXPECT_EQ(owner_of(backup / "MANIFEST").uid, 0u) << "the manifest is the one of whoever took the backup";

    // The owner repairs the set again, then root restores the backup, and the owner again.
    const proctest::Result again = proctest::run({"--repair", "--force", "box/MAIL"}, dir_.string(), true);
    EXPECT_EQ(again.status, 0) << again.out;
    const proctest::Result restore = proctest::run({"--restore", "--force", backup.string()}, dir_.string(), false);
    ASSERT_EQ(restore.status, 0) << restore.out;
    expect_set_owned(0640, "the files a restore put back");
    for (const auto& e : fs::directory_iterator("box")) {
        if (!e.is_directory()) continue;
        EXPECT_EQ(owner_of(e.path()).uid, proctest::kNobody) << e.path();
    }
    const proctest::Result after = proctest::run({"--repair", "box/MAIL"}, dir_.string(), true);
    EXPECT_EQ(after.status, 1) << "the crashed set again, repaired by its owner\n" << after.out;
    expect_set_owned(0640, "the owner's own repair");
}

// The new index files take the record file's mode, neither narrowed by the umask nor given
// execute bits, whoever runs the repair.
TEST_F(Owners, NewIndexFilesTakeTheRecordFilesModeWithoutExecuteBits) {
    for (const bool asUser : {true, false}) {
        SCOPED_TRACE(asUser ? "the owner" : "root");
        set_modes(0660);
        ::chmod("box/MAIL.DT", 0771);
        const proctest::Result r = proctest::run({"--repair", "--force", "box/MAIL"}, dir_.string(), asUser);
        ASSERT_LE(r.status, 1) << r.out;
        for (const char* f : {"MAIL.nx0", "MAIL.nx1"})
            EXPECT_EQ(shown(owner_of(fs::path("box") / f)), shown({proctest::kNobody, proctest::kNogroup, 0660})) << f;
    }
}

}  // namespace
