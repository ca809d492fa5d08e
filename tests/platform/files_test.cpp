// The file layer: names resolved ignoring case, deletion of every spelling, the critical-error
// codes and answers, the whole-file helpers, and the counting and fault seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fatal.h"
#include "platform/files/critical.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"
#include "tests/support/scratch_dir.h"

namespace {

class Files : public ::testing::Test {
protected:
    testsupport::ScratchDir scratch{"fs"};
    std::string dir = scratch.path();
    void SetUp() override {
        file_clear_faults();
        set_critical_handler(nullptr);
    }
    void TearDown() override {
        file_clear_faults();
        set_critical_handler(nullptr);
    }
    std::string path(const std::string& n) const { return dir + "/" + n; }
    void make(const std::string& n, const std::string& content = "x") const {
        std::ofstream(path(n), std::ios::binary) << content;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> v;
        const std::string cmd = "ls -1 " + dir + " > " + dir + ".ls";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream ls(dir + ".ls");
        for (std::string line; std::getline(ls, line);) v.push_back(line);
        std::remove((dir + ".ls").c_str());
        return v;
    }
};

TEST_F(Files, NamesResolveIgnoringCase) {
    make("MAIL.DT");
    make("MAIL.NX0");
    make("Mail.nx0");  // two spellings: the first in byte order wins
    make("splash.pic");
    static const struct {
        const char* asked;
        const char* found;  // null: none
    } cases[] = {
        {"mail.DT", "MAIL.DT"},       {"MAIL.DT", "MAIL.DT"}, {"MAIL.nx0", "MAIL.NX0"}, {"Mail.nx0", "Mail.nx0"},
        {"SPLASH.PIC", "splash.pic"}, {"mail.nx1", nullptr},  {"mail.d", nullptr},
    };
    for (const auto& c : cases) {
        char out[kMaxResolvedPath];
        const bool ok = file_resolve(path(c.asked).c_str(), out, sizeof out);
        EXPECT_EQ(ok, c.found != nullptr) << c.asked;
        if (c.found != nullptr) {
            EXPECT_EQ(std::string(out), path(c.found)) << c.asked;
        }
        EXPECT_EQ(file_exists(path(c.asked).c_str()), c.found != nullptr ? 1 : 0) << c.asked;
    }
    // Directory components are taken as given.
    EXPECT_EQ(file_exists((dir + "/../" + dir.substr(5) + "/mail.dt").c_str()), 1);
}

TEST_F(Files, DeleteRemovesEverySpellingAndCreateUsesTheGivenName) {
    make("MAIL.NX0");
    make("mail.nx0");
    make("MAIL.NX1");
    EXPECT_EQ(file_delete(path("Mail.Nx0").c_str()), 0);
    EXPECT_EQ(names(), std::vector<std::string>{"MAIL.NX1"});
    EXPECT_EQ(file_delete(path("MAIL.nx0").c_str()), -1) << "nothing left to delete";
    const int fd = file_create(path("MAIL.nx0").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(file_close(fd), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"MAIL.NX1", "MAIL.nx0"}));
}

TEST_F(Files, PositionedAndSequentialTransfers) {
    make("F", "");
    const int fd = file_open(path("f").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(file_pwrite(fd, "abcdef", 6, 10), 6);
    EXPECT_EQ(file_length(fd), 16);
    char buf[32] = {};
    EXPECT_EQ(file_pread(fd, buf, 4, 12), 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");
    EXPECT_EQ(file_pread(fd, buf, 32, 14), 2) << "short only at the end";
    EXPECT_EQ(file_seek(fd, 11, SEEK_SET), 11);
    EXPECT_EQ(file_read(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "bcd");
    EXPECT_EQ(file_seek(fd, 0, SEEK_END), 16);
    EXPECT_EQ(file_write(fd, "Z", 1), 1);
    EXPECT_EQ(file_length(fd), 17);
    EXPECT_EQ(file_sync(fd), 0);
    EXPECT_EQ(file_pread(fd, buf, 4, -1), -1);
    EXPECT_EQ(file_close(fd), 0);
    EXPECT_EQ(file_open(path("absent").c_str()), -1);
}

TEST_F(Files, WholeFileHelpers) {
    make("CONFIG.PCN", std::string("\x01rest", 5));
    std::vector<unsigned char> got;
    ASSERT_TRUE(read_file_prefix(path("config.pcn").c_str(), 1, got));
    EXPECT_EQ(got, std::vector<unsigned char>{1});
    ASSERT_TRUE(read_file_prefix(path("CONFIG.PCN").c_str(), 4000, got));
    EXPECT_EQ(got.size(), 5u) << "a shorter file gives what it holds";
    EXPECT_TRUE(write_file_byte0(path("Config.pcn").c_str(), 0));
    ASSERT_TRUE(read_file_prefix(path("CONFIG.PCN").c_str(), 5, got));
    EXPECT_EQ(got, (std::vector<unsigned char>{0, 'r', 'e', 's', 't'}));
    EXPECT_FALSE(write_file_byte0(path("NEW.PCN").c_str(), 1)) << "never created";
    EXPECT_FALSE(read_file_prefix(path("NEW.PCN").c_str(), 1, got));
    EXPECT_EQ(names(), std::vector<std::string>{"CONFIG.PCN"});
}

// The byte the menu stores is never written through a link: a CONFIG.PCN that is a symbolic
// link, or a file with another name elsewhere, is left alone and so is what it leads to.
TEST_F(Files, TheStoredByteIsNeverWrittenThroughALink) {
    make("elsewhere", "\x01private");
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a hard link" : "a symbolic link");
        std::remove(path("CONFIG.PCN").c_str());
        ASSERT_EQ(hard ? ::link(path("elsewhere").c_str(), path("CONFIG.PCN").c_str())
                       : ::symlink(path("elsewhere").c_str(), path("CONFIG.PCN").c_str()),
                  0);
        EXPECT_FALSE(write_file_byte0(path("CONFIG.PCN").c_str(), 0));
        std::ifstream in(path("elsewhere"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, "\x01private");
    }
}

TEST(CriticalCodes, ErrnoMapsToTheDosCode) {
    static const struct {
        int err;
        bool writing;
        int code;
    } cases[] = {
        {EROFS, true, kCritWriteProtected},   {EROFS, false, kCritWriteProtected},
        {EACCES, true, kCritWriteProtected},  {EPERM, true, kCritWriteProtected},
        {EACCES, false, kCritGeneralFailure}, {ENXIO, false, kCritDriveNotReady},
        {ENODEV, true, kCritDriveNotReady},   {ENOMEDIUM, false, kCritDriveNotReady},
        {ENOSPC, true, kCritWriteFault},      {EDQUOT, true, kCritWriteFault},
        {EIO, true, kCritWriteFault},         {EIO, false, kCritReadFault},
        {EBADF, false, kCritGeneralFailure},  {EINVAL, true, kCritGeneralFailure},
    };
    for (const auto& c : cases) EXPECT_EQ(critical_code_for(c.err, c.writing), c.code) << c.err << " " << c.writing;
}

std::vector<int> g_codes;
std::vector<int> g_answers;
int scripted(int code) {
    g_codes.push_back(code);
    if (g_answers.empty()) return kCritIgnore;
    const int a = g_answers.front();
    g_answers.erase(g_answers.begin());
    return a;
}

TEST_F(Files, HookIsAskedAndItsAnswerFollowed) {
    make("H", "0123456789");
    const int fd = file_open(path("H").c_str());
    ASSERT_GE(fd, 0);
    char buf[4];
    static const struct {
        FileOp op;
        int err;
        std::vector<int> answers;
        int code;
        bool succeeds;
    } cases[] = {
        {FileOp::Read, EIO, {kCritIgnore}, kCritReadFault, false},
        {FileOp::Read, EIO, {kCritRetry}, kCritReadFault, true},
        {FileOp::Write, ENOSPC, {kCritRetry}, kCritWriteFault, true},
        {FileOp::Write, EROFS, {kCritIgnore}, kCritWriteProtected, false},
        {FileOp::Flush, EIO, {kCritRetry}, kCritWriteFault, true},
        {FileOp::Seek, ENXIO, {kCritIgnore}, kCritDriveNotReady, false},
    };
    set_critical_handler(scripted);
    for (const auto& c : cases) {
        g_codes.clear();
        g_answers = c.answers;
        file_inject_fault(c.op, 1, c.err);
        int64_t r = 0;
        switch (c.op) {
            case FileOp::Read: r = file_pread(fd, buf, 4, 0); break;
            case FileOp::Write: r = file_pwrite(fd, "ab", 2, 0); break;
            case FileOp::Flush: r = file_sync(fd); break;
            default: r = file_seek(fd, 3, SEEK_SET); break;
        }
        EXPECT_EQ(g_codes, std::vector<int>{c.code});
        EXPECT_EQ(r >= 0, c.succeeds);
    }
    // Without a handler the failure simply returns.
    set_critical_handler(nullptr);
    file_inject_fault(FileOp::Read, 1, EIO);
    EXPECT_EQ(file_pread(fd, buf, 4, 0), -1);
    EXPECT_EQ(file_pread(fd, buf, 4, 0), 4);
    EXPECT_EQ(file_close(fd), 0);
}

TEST_F(Files, AbortIsTheFatalStopOfStatusTwo) {
    // The stop travels to the program's main, which gives the terminal back and ends with it.
    make("A", "abc");
    set_critical_handler([](int) { return int{kCritAbort}; });
    const int fd = file_open(path("A").c_str());
    ASSERT_GE(fd, 0);
    char b[2];
    file_inject_fault(FileOp::Read, 1, EIO);
    bool stopped = false;
    try {
        file_pread(fd, b, 2, 0);
    } catch (const FatalStop& stop) {
        stopped = true;
        EXPECT_EQ(stop.status, 2);
        EXPECT_EQ(stop.message, "");
    }
    EXPECT_TRUE(stopped);
    set_critical_handler(nullptr);
    EXPECT_EQ(file_close(fd), 0);
}

TEST_F(Files, SeamCountsCallsAndFailsTheNthOnly) {
    make("C", "abcdef");
    const int fd = file_open(path("C").c_str());
    ASSERT_GE(fd, 0);
    file_reset_counts();
    char b[2];
    file_inject_fault(FileOp::Read, 3, EIO, 2);
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) results.push_back(file_pread(fd, b, 2, 0));
    EXPECT_EQ(results, (std::vector<int>{2, 2, -1, -1, 2}));
    EXPECT_EQ(file_counts()[FileOp::Read], 5);
    EXPECT_EQ(file_counts()[FileOp::Write], 0);
    file_pwrite(fd, "x", 1, 0);
    EXPECT_EQ(file_counts()[FileOp::Write], 1);
    file_inject_fault(FileOp::Close, 1, EIO);
    EXPECT_EQ(file_close(fd), -1);
    // As a real failing close does, the injected one releases the descriptor when no retry
    // follows: no lock or descriptor outlives it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "a failed close still releases the descriptor";
    EXPECT_EQ(file_close(fd), -1);
    EXPECT_EQ(file_counts()[FileOp::Close], 2);
}

// The free space a repair may count on is what an ordinary user may take: the blocks kept back
// for root are not counted (the tool runs as root, the mail system does not). Where the file
// system keeps none back the two cannot be told apart, and the test says so.
// A lock lent by its holder: the holding thread's other descriptors of the same file take it at
// once, another thread's and another file's are refused or locked as ever, and once the loan
// ends the holder's other descriptors are refused again while the holder keeps the lock.
TEST_F(Files, ALockLentToItsThreadAlone) {
    make("A");
    make("B");
    const int holder = file_open_read(path("A").c_str());
    ASSERT_EQ(file_lock(holder, LockMode::Exclusive), LockResult::Taken);
    auto from_another_thread = [&](const std::string& name) {
        LockResult got = LockResult::Failed;
        std::thread([&] {
            const int fd = file_open_read(path(name).c_str());
            got = file_lock(fd, LockMode::Shared);
            file_close(fd);
        }).join();
        return got;
    };
    const int same = file_open_read(path("A").c_str());
    const int other = file_open_read(path("B").c_str());
    EXPECT_EQ(file_lock(same, LockMode::Shared), LockResult::InUse) << "no loan yet";
    {
        const LockLoan loan(holder);
        EXPECT_EQ(file_lock(same, LockMode::Exclusive), LockResult::Taken);
        EXPECT_EQ(file_lock(same, LockMode::Shared), LockResult::Taken);
        EXPECT_EQ(from_another_thread("A"), LockResult::InUse);
        EXPECT_EQ(file_lock(other, LockMode::Exclusive), LockResult::Taken) << "another file is locked itself";
        EXPECT_EQ(from_another_thread("B"), LockResult::InUse);
        file_reset_counts();
        file_inject_fault(FileOp::Lock, 1, ENOLCK);
        EXPECT_EQ(file_lock(same, LockMode::Exclusive), LockResult::Failed) << "the seam sees a lent lock too";
        EXPECT_EQ(file_counts()[FileOp::Lock], 1);
        EXPECT_EQ(file_close(same), 0) << "closing a lent descriptor leaves the holder's lock";
        EXPECT_EQ(from_another_thread("A"), LockResult::InUse);
    }
    const int again = file_open_read(path("A").c_str());
    EXPECT_EQ(file_lock(again, LockMode::Shared), LockResult::InUse) << "the loan is over";
    EXPECT_EQ(file_close(holder), 0);
    EXPECT_EQ(file_lock(again, LockMode::Exclusive), LockResult::Taken) << "the lock went with its descriptor";
    EXPECT_EQ(file_close(again), 0);
    EXPECT_EQ(file_close(other), 0);
}

TEST_F(Files, FreeSpaceLeavesOutTheBlocksKeptForRoot) {
    struct statvfs st;
    ASSERT_EQ(::statvfs(dir.c_str(), &st), 0);
    const auto frsize = static_cast<int64_t>(st.f_frsize);
    const int64_t kept = (static_cast<int64_t>(st.f_bfree) - static_cast<int64_t>(st.f_bavail)) * frsize;
    if (kept < (int64_t{64} << 20)) GTEST_SKIP() << "this file system keeps no room for root";
    const int64_t free = file_free_space(dir.c_str());
    ASSERT_EQ(::statvfs(dir.c_str(), &st), 0);
    const int64_t available = static_cast<int64_t>(st.f_bavail) * frsize;
    // Others write on this file system meanwhile: within a quarter of the room kept for root.
    EXPECT_LT(std::llabs(free - available), kept / 4) << free << " free, " << available << " available";
}

}  // namespace
