// Failures on the command line: a full file system and a read-only one, real (a small tmpfs,
// when this machine lets the test mount one) and through the fault seam. Each failure names
// its file, the step and the system's reason on standard error, standard output keeps only
// findings and results, the status is 8, and no live record changes.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "btree/layout.h"
#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using clitest::run;

// The live records of a record file by number.
std::map<int32_t, std::vector<unsigned char>> live_records(const std::string& path) {
    const std::vector<unsigned char> b = apptest::file_bytes(path);
    std::map<int32_t, std::vector<unsigned char>> out;
    if (b.size() < layout::kHeaderSize) return out;
    const size_t reclen = static_cast<size_t>(layout::get16(b.data() + layout::kRecLen));
    if (reclen == 0) return out;
    int32_t n = 1;
    for (size_t at = layout::kHeaderSize; at + reclen <= b.size(); at += reclen, ++n)
        if (!layout::isDeleted(b.data() + at)) out[n].assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + reclen));
    return out;
}

MailSetShape crashed(const std::string& base, int32_t slots) {
    MailSetShape s = testsupport::crashed_set(slots, 9);
    s.base = base;
    return s;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each failure line: "BASE: step: message (doing FILE: reason)".
void expect_failure(const clitest::Run& r, const std::string& base, const std::string& file, int err) {
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_FALSE(r.err.empty());
    std::istringstream lines(r.err);
    for (std::string l; std::getline(lines, l);) {
        EXPECT_EQ(l.rfind(base + ": ", 0), 0u) << l;
        EXPECT_TRUE(has(l, " " + file + ": " + std::strerror(err) + ")")) << l;
    }
    EXPECT_FALSE(has(r.out, std::strerror(err))) << "the reasons go to standard error only:\n" << r.out;
}

class Failures : public apptest::InScratchDir {
protected:
    void TearDown() override {
        file_clear_faults();
        if (mounted_) ::umount2("mnt", MNT_DETACH);
        apptest::InScratchDir::TearDown();
    }
    // A tmpfs of 256 KiB at mnt, when this machine allows it.
    bool mount_small() {
        fs::create_directory("mnt");
        mounted_ = ::mount("tmpfs", "mnt", "tmpfs", 0, "size=256k") == 0;
        return mounted_;
    }
    bool mounted_ = false;
};

TEST_F(Failures, AFullFileSystemIsToldWithItsFileAndReason) {
    if (!mount_small()) GTEST_SKIP() << "a tmpfs cannot be mounted here; the seam test covers ENOSPC";
    ASSERT_EQ(make_mail_set(crashed("mnt/MAIL", 800)), "");
    // All but 8 KiB of the room left is taken, so that the rebuilt index cannot be written whole.
    struct statvfs st {};
    ASSERT_EQ(::statvfs("mnt", &st), 0);
    const long long room = static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_bsize);
    ASSERT_GT(room, 8192);
    {
        std::ofstream fill("mnt/FILL", std::ios::binary);
        const std::string block(4096, 'x');
        for (long long put = 0; put + 8192 < room; put += 4096) fill << block;
    }
    const auto before = live_records("mnt/MAIL.DT");
    const std::vector<unsigned char> dt = apptest::file_bytes("mnt/MAIL.DT");
    // The repair sees before it writes that the indexes will not fit: it stops with the reason
    // and leaves every byte as it was. (A disk that fills while the indexes are built is the
    // seam's case below.)
    const clitest::Run r = run({"--repair", "mnt/MAIL"});
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "mnt/MAIL: checking what the repair needs: Index creation failed! (not enough free space in "
                           "the folder mnt/ for the indexes: about "))
        << r.err;
    EXPECT_FALSE(has(r.out, "free space")) << "the reasons go to standard error only:\n" << r.out;
    EXPECT_TRUE(live_records("mnt/MAIL.DT") == before) << "a live record changed";
    EXPECT_TRUE(apptest::file_bytes("mnt/MAIL.DT") == dt) << "nothing is written";
    EXPECT_EQ(run({"--check", "mnt/MAIL"}).status, 4) << "the set is left damaged, and says so";
}

TEST_F(Failures, AReadOnlyFileSystemIsToldWithItsFileAndReason) {
    if (!mount_small()) GTEST_SKIP() << "a tmpfs cannot be mounted here; the seam tests cover EROFS";
    ASSERT_EQ(make_mail_set(crashed("mnt/MAIL", 200)), "");
    ASSERT_EQ(::mount("tmpfs", "mnt", "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k"), 0) << std::strerror(errno);
    const std::vector<unsigned char> dt = apptest::file_bytes("mnt/MAIL.DT");
    const clitest::Run r = run({"--repair", "mnt/MAIL"});
    expect_failure(r, "mnt/MAIL", "mnt/MAIL.DT", EROFS);
    EXPECT_TRUE(has(r.err, "mnt/MAIL: opening mnt/MAIL.DT: lioBadOpen() failed badly...can't continue.")) << r.err;
    EXPECT_TRUE(apptest::file_bytes("mnt/MAIL.DT") == dt);
    EXPECT_EQ(run({"--check", "mnt/MAIL"}).status, 4) << "a check needs no write access";
}

TEST_F(Failures, FaultsThroughTheSeamAreToldWithTheirFileStepAndReason) {
    struct Case {
        const char* name;
        FileOp op;
        long nth;  // the call that fails first; below 0, counted back from the last of a repair
        int err;
        const char* file;  // the file the failing call was on
        const char* line;  // a part of the first failure line
    };
    const Case cases[] = {
        {"full disk while the last index is built", FileOp::Write, -2, ENOSPC, "MAIL.nx1", "MAIL: building MAIL.nx1"},
        {"read-only file system", FileOp::Write, 1, EROFS, "MAIL.DT",
         "MAIL: rethreading the delete list: Delete list rebuild failed. File damaged beyond recovery."},
        {"no permission to write", FileOp::Write, 1, EACCES, "MAIL.DT", "MAIL: rethreading the delete list:"},
        {"a failing sync of the header", FileOp::Flush, 1, EIO, "MAIL.", "MAIL: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long nth = c.nth;
        if (nth < 0) {
            for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
            ASSERT_EQ(make_mail_set(crashed("MAIL", 400)), "");
            file_reset_counts();
            ASSERT_EQ(run({"--repair", "MAIL"}).status, 1);
            nth += file_counts()[c.op] + 1;
            ASSERT_GT(nth, 0);
        }
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        ASSERT_EQ(make_mail_set(crashed("MAIL", 400)), "");
        const auto before = live_records("MAIL.DT");
        file_inject_fault(c.op, nth, c.err, 1000000);
        const clitest::Run r = run({"--repair", "MAIL"});
        file_clear_faults();
        EXPECT_EQ(r.status, 8) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.line)) << r.err;
        EXPECT_TRUE(has(r.err, std::string(c.file))) << r.err;
        std::istringstream lines(r.err);
        for (std::string l; std::getline(lines, l);) {
            EXPECT_EQ(l.rfind("MAIL: ", 0), 0u) << l;
            EXPECT_TRUE(has(l, std::string(file_op_verb(c.op)) + " ")) << l;
            EXPECT_TRUE(has(l, std::string(": ") + std::strerror(c.err) + ")")) << l;
        }
        EXPECT_FALSE(has(r.out, std::strerror(c.err))) << r.out;
        EXPECT_TRUE(live_records("MAIL.DT") == before) << "a live record changed";
        EXPECT_EQ(run({"--check", "MAIL"}).status, 4) << "the set is left damaged, and says so";
    }
}

// The record file's close is the repair's last sync: a failure there names that step, not an
// index after the last one.
TEST_F(Failures, AFailingCloseOfTheRecordFileIsToldAsThatStep) {
    ASSERT_EQ(make_mail_set(crashed("MAIL", 400)), "");
    file_reset_counts();
    ASSERT_EQ(run({"--repair", "MAIL"}).status, 1);
    const long last = file_counts()[FileOp::Flush];
    ASSERT_GT(last, 0);
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    ASSERT_EQ(make_mail_set(crashed("MAIL", 400)), "");
    file_inject_fault(FileOp::Flush, last, EIO, 1000000);
    const clitest::Run r = run({"--repair", "MAIL"});
    file_clear_faults();
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "MAIL: writing the header of MAIL.DT: File close failed! (")) << r.err;
    EXPECT_FALSE(has(r.out, "File rebuild complete.")) << r.out;
}

}  // namespace

namespace {

TEST_F(Failures, AFileOfRandomBytesIsRefusedWithItsReason) {
    std::vector<unsigned char> junk(5000);
    uint32_t x = 12345;
    for (unsigned char& b : junk) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    junk[2] = 1;  // a type no record file has
    junk[3] = 0;
    {
        std::ofstream f("JUNK.DT", std::ios::binary);
        f.write(reinterpret_cast<const char*>(junk.data()), static_cast<std::streamsize>(junk.size()));
    }
    const clitest::Run r = run({"--repair", "JUNK"});
    EXPECT_EQ(r.status, 8);
    EXPECT_TRUE(has(r.err, "JUNK.DT: checking: not a record file (type 1)")) << r.err;
    EXPECT_TRUE(has(r.err, "JUNK.DT: not repaired: checking: not a record file (type 1)")) << r.err;
    EXPECT_EQ(r.out, "") << "nothing but failures to tell";
    EXPECT_TRUE(apptest::file_bytes("JUNK.DT") == junk);
}

}  // namespace
