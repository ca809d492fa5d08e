// Failures on the command line: a full file system and a read-only one, real (a small tmpfs,
// when this machine lets the test mount one) and through the fault seam, and content the repair
// cannot use. Each failure is one line on standard error in plain words, the file it happened
// to and what happened to it ("MAIL.DT: cannot be opened for writing: Permission denied"), the
// same line is the set's "error" in the JSON, standard output keeps only findings and results,
// the status is 8, and no live record changes.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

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

// Words of the file library's own that an administrator is never shown.
void expect_plain(const std::string& line) {
    for (const char* word : {"lio", "()", "failed badly", "can't continue", "no system error", "ISAM", "(?)"})
        EXPECT_FALSE(has(line, word)) << line;
}

// The failure is told on standard error as exactly `line`, once, and nothing else is.
void expect_failure(const clitest::Run& r, const std::string& line) {
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_EQ(r.err, line + "\n");
    expect_plain(r.err);
    EXPECT_FALSE(has(r.out, line)) << "the reasons go to standard error only:\n" << r.out;
}

// The same run with --json: its set's "error" is the line told.
void expect_json_error(const clitest::Run& r, const std::string& line) {
    EXPECT_EQ(r.status, 8) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    ASSERT_EQ(doc["bases"].size(), 1u);
    EXPECT_EQ(doc["bases"][0]["error"], line) << r.out;
    EXPECT_EQ(r.err, line + "\n");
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
    EXPECT_TRUE(has(r.err, "mnt/MAIL: not repaired: not enough free space in the folder mnt/ for the indexes: about "))
        << r.err;
    expect_plain(r.err);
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
    expect_failure(r, "mnt/MAIL.DT: cannot be opened for writing: Read-only file system");
    expect_json_error(run({"--repair", "--json", "mnt/MAIL"}),
                      "mnt/MAIL.DT: cannot be opened for writing: Read-only file system");
    EXPECT_TRUE(apptest::file_bytes("mnt/MAIL.DT") == dt);
    EXPECT_EQ(run({"--check", "mnt/MAIL"}).status, 4) << "a check needs no write access";
}

TEST_F(Failures, EachFailureIsOneLineInPlainWordsAndTheSameInTheJson) {
    // nth from kAfterTheCheck on counts the calls after those of the check before the repair.
    constexpr long kAfterTheCheck = 1000, kLastButOne = -2;
    constexpr long kOpenForWriting = kAfterTheCheck + 2;  // the repair's lock opens it for reading first
    struct Case {
        const char* name;
        FileOp op;
        long nth;  // the call that fails first: 1 the next, counted after the check, or back from the last
        int err;
        const char* line;  // the one line told; "" for a case whose file is not known beforehand
    };
    const Case cases[] = {
        {"no permission to open the record file for writing", FileOp::Open, kOpenForWriting, EACCES,
         "MAIL.DT: cannot be opened for writing: Permission denied"},
        {"a read-only file system", FileOp::Open, kOpenForWriting, EROFS,
         "MAIL.DT: cannot be opened for writing: Read-only file system"},
        {"the first write refused", FileOp::Write, 1, EACCES, "MAIL.DT: cannot be written: Permission denied"},
        {"a full disk while the last index is built", FileOp::Write, kLastButOne, ENOSPC,
         "MAIL.nx1: cannot be written: No space left on device"},
        {"a failing sync", FileOp::Flush, 1, EIO, ""},
        {"an input/output error where the repair reads the header", FileOp::Read, kAfterTheCheck + 1, EIO,
         "MAIL.DT: cannot be read: Input/output error"},
    };
    auto fresh_set = [] {
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        ASSERT_EQ(make_mail_set(crashed("MAIL", 400)), "");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long nth = c.nth;
        ASSERT_NO_FATAL_FAILURE(fresh_set());
        if (nth >= kAfterTheCheck) {
            file_reset_counts();
            run({"--check", "MAIL"});
            nth += file_counts()[c.op] - kAfterTheCheck;
        } else if (nth < 0) {
            file_reset_counts();
            ASSERT_EQ(run({"--repair", "MAIL"}).status, 1);
            nth += file_counts()[c.op] + 1;
            ASSERT_GT(nth, 0);
            ASSERT_NO_FATAL_FAILURE(fresh_set());
        }
        const auto before = live_records("MAIL.DT");
        file_inject_fault(c.op, nth, c.err, 1000000);
        const clitest::Run r = run({"--repair", "MAIL"});
        file_clear_faults();
        if (*c.line != '\0') {
            expect_failure(r, c.line);
        } else {
            EXPECT_EQ(r.status, 8) << r.out << r.err;
            EXPECT_EQ(r.err.rfind("MAIL.", 0), 0u) << r.err;
            EXPECT_TRUE(has(r.err, std::string(": ") + std::strerror(c.err) + "\n")) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            expect_plain(r.err);
        }
        EXPECT_TRUE(live_records("MAIL.DT") == before) << "a live record changed";
        EXPECT_EQ(run({"--check", "MAIL"}).status, 4) << "the set is left damaged, and says so";

        ASSERT_NO_FATAL_FAILURE(fresh_set());
        file_inject_fault(c.op, nth, c.err, 1000000);
        const clitest::Run json = run({"--repair", "--json", "MAIL"});
        file_clear_faults();
        expect_json_error(json, r.err.empty() ? std::string() : r.err.substr(0, r.err.size() - 1));
    }
}

// Content the repair cannot use: one line that says what is wrong with the file, the same in the
// JSON, whether the check before the repair or the repair itself finds it.
TEST_F(Failures, ContentThatCannotBeRepairedIsOneLineAndTheSameInTheJson) {
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* base;
        const char* line;
    };
    const Case cases[] = {
        {"a file of random bytes",
         [] {
             std::vector<unsigned char> junk(5000);
             uint32_t x = 12345;
             for (unsigned char& b : junk) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
             junk[2] = 1;  // a type no record file has
             junk[3] = 0;
             std::ofstream f("JUNK.DT", std::ios::binary);
             f.write(reinterpret_cast<const char*>(junk.data()), static_cast<std::streamsize>(junk.size()));
         },
         "JUNK",
         "JUNK.DT: not repaired: checking: not a record file (type 1); --salvage rebuilds it from the evidence"},
        {"record 1 defining eleven indexes",
         [] {
             MailSetShape s = crashed("MAIL", 100);
             s.index_count = 11;
             ASSERT_EQ(make_mail_set(s), "");
         },
         "MAIL",
         "MAIL: not repaired: record 1: unreasonable index count 11 (1 to 10); nothing was written; run --salvage"},
        {"record 1 deleted",
         [] {
             ASSERT_EQ(make_mail_set(crashed("MAIL", 100)), "");
             clitest::put_bytes("MAIL.DT", 198, {0x1B, 0x64, 0x65, 0x6C, 0x1B});
         },
         "MAIL",
         "MAIL: not repaired: record 1: marked deleted, so it defines no indexes (its count reads 25627); nothing "
         "was written; run --salvage"},
        {"a missing record file", [] {}, "NONE", "NONE.DT: not repaired: checking: does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        c.make();
        const auto before = live_records(std::string(c.base) + ".DT");
        const clitest::Run r = run({"--repair", c.base});
        expect_failure(r, c.line);
        expect_json_error(run({"--repair", "--json", c.base}), c.line);
        EXPECT_TRUE(live_records(std::string(c.base) + ".DT") == before) << "a live record changed";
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
    EXPECT_EQ(r.err, "MAIL.DT: cannot be written to the disk: Input/output error\n");
    EXPECT_FALSE(has(r.out, "File rebuild complete.")) << r.out;
}

}  // namespace
