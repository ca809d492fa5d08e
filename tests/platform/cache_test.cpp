// The page cache behind the file layer: shared by every descriptor of a file, the disk reached
// only by write-back, the header written through, failed write-backs kept and reported,
// creation and truncation dropping pages, read-ahead, runs, the bound, and fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/files/critical.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"
#include "tests/support/cache_limit.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr int kPage = 4096;

class PageCache : public ::testing::Test {
protected:
    testsupport::ScratchDir scratch{"pc"};
    std::string dir = scratch.path();
    testsupport::CacheLimit bound{int64_t{64} << 20};
    void SetUp() override {
        file_clear_faults();
        set_critical_handler(nullptr);
    }
    void TearDown() override { file_clear_faults(); }
    std::string path(const std::string& n) const { return dir + "/" + n; }
    // What the disk holds, read past the file layer.
    std::vector<unsigned char> disk(const std::string& n) const {
        std::ifstream in(path(n), std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }
    int create(const std::string& n) const {
        const int c = file_create(path(n).c_str());
        EXPECT_GE(c, 0);
        EXPECT_EQ(file_close(c), 0);
        const int fd = file_open(path(n).c_str());
        EXPECT_GE(fd, 0);
        return fd;
    }
    static std::vector<unsigned char> filled(size_t n, unsigned char seed) {
        std::vector<unsigned char> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
        return v;
    }
    static long calls(FileOp op) { return file_counts()[op]; }
};

TEST_F(PageCache, SecondOpenSeesWritesThatOnlySyncPutsOnTheDisk) {
    const int fd = create("F");
    const auto data = filled(3 * kPage + 100, 1);
    ASSERT_EQ(file_pwrite(fd, data.data(), static_cast<int32_t>(data.size()), 0), static_cast<int32_t>(data.size()));
    EXPECT_TRUE(disk("F").empty()) << "written back only when needed";
    const int other = file_open_read(path("F").c_str());
    ASSERT_GE(other, 0);
    EXPECT_EQ(file_length(other), static_cast<int64_t>(data.size()));
    std::vector<unsigned char> got(data.size() + 50);
    EXPECT_EQ(file_pread(other, got.data(), static_cast<int32_t>(got.size()), 0), static_cast<int32_t>(data.size()));
    got.resize(data.size());
    EXPECT_EQ(got, data);
    EXPECT_EQ(file_seek(other, 0, SEEK_END), static_cast<int64_t>(data.size()));
    EXPECT_EQ(file_close(other), 0) << "a reader's close writes nothing and keeps the pages";
    EXPECT_TRUE(disk("F").empty());
    file_reset_counts();
    ASSERT_EQ(file_sync(fd), 0);
    EXPECT_EQ(disk("F"), data);
    EXPECT_EQ(calls(FileOp::WriteBack), 1) << "four contiguous dirty pages go in one write";
    EXPECT_EQ(file_close(fd), 0);
}

// A reader taken out of the cache reads the disk from then on, with no page of its own: refused
// while the file holds pages not written back (it would miss them) and for the last writer (its
// close must write them back).
TEST_F(PageCache, AReaderTakenPastTheCacheReadsTheDisk) {
    const int fd = create("P");
    const auto data = filled(8 * kPage, 5);
    ASSERT_EQ(file_pwrite(fd, data.data(), static_cast<int32_t>(data.size()), 0), static_cast<int32_t>(data.size()));
    const int reader = file_open(path("P").c_str());
    ASSERT_GE(reader, 0);
    EXPECT_EQ(file_pass_cache(reader), -1) << "pages wait to be written back";
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(file_sync(fd), 0);
    EXPECT_EQ(file_pass_cache(reader), 0);
    EXPECT_EQ(file_pass_cache(reader), 0) << "no longer cached: nothing to do";
    // The writer goes on through the cache; the reader sees the disk, and only what reached it.
    const unsigned char changed[4] = {9, 9, 9, 9};
    ASSERT_EQ(file_pwrite(fd, changed, 4, kPage), 4);
    std::vector<unsigned char> got(data.size());
    file_reset_counts();
    EXPECT_EQ(file_pread(reader, got.data(), static_cast<int32_t>(got.size()), 0), static_cast<int32_t>(got.size()));
    EXPECT_EQ(got, data);
    EXPECT_EQ(calls(FileOp::Fill), 0) << "no page brought in";
    EXPECT_EQ(calls(FileOp::Read), 1);
    ASSERT_EQ(file_sync(fd), 0);
    EXPECT_EQ(file_pread(reader, got.data(), 4, kPage), 4);
    EXPECT_EQ(std::memcmp(got.data(), changed, 4), 0);
    EXPECT_EQ(file_close(reader), 0);
    EXPECT_EQ(file_pass_cache(fd), -1) << "the last writer stays";
    EXPECT_EQ(file_close(fd), 0);
}

TEST_F(PageCache, HeaderIsWrittenThroughAheadOfThePages) {
    const int fd = create("H");
    const auto body = filled(2 * kPage, 3);
    ASSERT_EQ(file_pwrite(fd, body.data(), kPage * 2, 0), kPage * 2);
    const unsigned char mark[4] = {'M', 'A', 'R', 'K'};
    ASSERT_EQ(file_pwrite_through(fd, mark, 4, 0), 4);
    auto now = disk("H");
    ASSERT_EQ(now.size(), 4u) << "only the header's bytes are on the disk";
    EXPECT_EQ(std::memcmp(now.data(), mark, 4), 0);
    ASSERT_EQ(file_sync(fd), 0);
    auto want = body;
    std::memcpy(want.data(), mark, 4);
    EXPECT_EQ(disk("H"), want) << "the page holds the mark too";
    EXPECT_EQ(file_close(fd), 0);
}

TEST_F(PageCache, FailedWriteBackKeepsThePagesAndFailsSyncAndClose) {
    const int fd = create("W");
    const auto data = filled(kPage, 9);
    ASSERT_EQ(file_pwrite(fd, data.data(), kPage, 0), kPage);
    file_inject_fault(FileOp::WriteBack, 1, EIO);
    file_reset_counts();
    EXPECT_EQ(file_sync(fd), -1);
    EXPECT_EQ(calls(FileOp::Flush), 0) << "no fsync after a page was lost";
    EXPECT_TRUE(disk("W").empty());
    EXPECT_EQ(file_sync(fd), 0) << "the page was kept dirty and goes with the next sync";
    EXPECT_EQ(disk("W"), data);

    // A close whose write-back fails reports it, and the descriptor (and its lock) is gone.
    ASSERT_EQ(file_pwrite(fd, data.data(), 10, kPage), 10);
    ASSERT_EQ(file_lock(fd, LockMode::Exclusive), LockResult::Taken);
    file_inject_fault(FileOp::WriteBack, 1, ENOSPC);
    EXPECT_EQ(file_close(fd), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is released all the same";
    EXPECT_EQ(disk("W").size(), static_cast<size_t>(kPage)) << "the lost page never reached the disk";
    const int again = file_open_read(path("W").c_str());
    EXPECT_EQ(file_lock(again, LockMode::Exclusive), LockResult::Taken) << "and so is its lock";
    EXPECT_EQ(file_close(again), 0);
}

// A write-through that fails, the prompt answered ignore, leaves the bytes in dirty pages: the
// next sync puts them on the disk rather than report success over the old ones.
TEST_F(PageCache, FailedWriteThroughLeavesItsPagesDirty) {
    const int fd = create("X");
    const auto data = filled(2 * kPage, 4);
    ASSERT_EQ(file_pwrite(fd, data.data(), 2 * kPage, 0), 2 * kPage);
    ASSERT_EQ(file_sync(fd), 0);
    set_critical_handler([](int) { return int{kCritIgnore}; });
    const unsigned char mark[6] = {'N', 'E', 'W', 'H', 'D', 'R'};
    file_inject_fault(FileOp::WriteBack, 1, EIO);
    EXPECT_EQ(file_pwrite_through(fd, mark, 6, kPage - 3), -1);
    set_critical_handler(nullptr);
    EXPECT_EQ(disk("X"), data) << "nothing reached the disk";
    ASSERT_EQ(file_sync(fd), 0);
    auto want = data;
    std::memcpy(want.data() + kPage - 3, mark, 6);
    EXPECT_EQ(disk("X"), want) << "both pages that hold the bytes were written back";
    EXPECT_EQ(file_close(fd), 0);
}

TEST_F(PageCache, WriteAheadPutsDirtyPagesOnTheDiskInPartsAndKeepsAFailedOne) {
    const int fd = create("A");
    // Three runs of dirty pages with clean gaps: 0-1, 4, 6-9 (the gaps written and synced first).
    const auto data = filled(10 * kPage, 5);
    ASSERT_EQ(file_pwrite(fd, data.data(), 10 * kPage, 0), 10 * kPage);
    ASSERT_EQ(file_sync(fd), 0);
    auto want = data;
    for (int page : {0, 1, 4, 6, 7, 8, 9}) {
        want[static_cast<size_t>(page) * kPage + 3] ^= 0xFF;
        ASSERT_EQ(file_pwrite(fd, &want[static_cast<size_t>(page) * kPage + 3], 1, page * kPage + 3), 1);
    }
    file_reset_counts();
    EXPECT_EQ(file_write_ahead(fd, 3 * kPage), 1) << "dirty pages remain after the first three";
    EXPECT_EQ(calls(FileOp::WriteBack), 2) << "one write per run: pages 0-1, then page 4";
    auto now = disk("A");
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + 5 * kPage, want.begin()));
    EXPECT_TRUE(std::equal(now.begin() + 6 * kPage, now.end(), data.begin() + 6 * kPage)) << "not yet";

    // A failed write-back asks the hook and keeps its pages for the sync.
    static int asked;
    asked = 0;
    set_critical_handler([](int code) {
        ++asked;
        EXPECT_EQ(code, kCritWriteFault);
        return int{kCritIgnore};
    });
    file_inject_fault(FileOp::WriteBack, 1, EIO);
    EXPECT_EQ(file_write_ahead(fd, 64 * kPage), -1);
    EXPECT_EQ(asked, 1);
    set_critical_handler(nullptr);
    EXPECT_EQ(disk("A"), now);
    EXPECT_EQ(file_write_ahead(fd, 64 * kPage), 0) << "the rest, and nothing remains";
    EXPECT_EQ(disk("A"), want);
    file_reset_counts();
    EXPECT_EQ(file_sync(fd), 0);
    EXPECT_EQ(calls(FileOp::WriteBack), 0) << "the sync found every page written";
    EXPECT_EQ(calls(FileOp::Flush), 1) << "and still syncs";
    EXPECT_EQ(file_close(fd), 0);

    // Past the cache, nothing is held back: the system is asked to start writing.
    const int64_t old = file_cache_limit();
    file_cache_set_limit(0);
    const int plain = file_open(path("A").c_str());
    ASSERT_GE(plain, 0);
    EXPECT_EQ(file_write_ahead(plain, kPage), 0);
    EXPECT_EQ(file_close(plain), 0);
    file_cache_set_limit(old);
}

TEST_F(PageCache, FailedFillAsksTheHookAndRetries) {
    std::ofstream(path("R"), std::ios::binary) << std::string(5000, 'r');
    static int asked;
    asked = 0;
    set_critical_handler([](int code) {
        ++asked;
        EXPECT_EQ(code, kCritReadFault);
        return int{kCritRetry};
    });
    const int fd = file_open_read(path("R").c_str());
    ASSERT_GE(fd, 0);
    file_inject_fault(FileOp::Fill, 1, EIO);
    char b[8];
    EXPECT_EQ(file_pread(fd, b, 8, 4096), 8);
    EXPECT_EQ(asked, 1) << "asked once, about the real read behind the call";
    EXPECT_EQ(b[0], 'r');
    set_critical_handler(nullptr);
    file_inject_fault(FileOp::Fill, 1, EIO);
    EXPECT_EQ(file_pread(fd, b, 8, 0), -1) << "without a handler the failure returns";
    EXPECT_EQ(file_close(fd), 0);
}

// A whole read copies every byte or none: a read past the end, or one across two pages whose
// second page cannot be filled, leaves the buffer as it was, with the cache on and off; a read
// that succeeds is the bytes of the file, from the pages or around them.
TEST_F(PageCache, WholeReadCopiesAllOrNothing) {
    const std::vector<unsigned char> bytes = filled(3 * kPage, 3);
    std::ofstream(path("W"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 3 * kPage);
    for (const int64_t limit : {int64_t{64} << 20, int64_t{0}}) {
        file_cache_set_limit(limit);
        const int fd = file_open_read(path("W").c_str());
        ASSERT_GE(fd, 0);
        std::vector<unsigned char> b(300, 0xEE);
        EXPECT_EQ(file_pread_whole(fd, b.data(), 300, 3 * kPage - 100), 100) << "limit " << limit;
        EXPECT_EQ(b, std::vector<unsigned char>(300, 0xEE)) << "a short read copies nothing";
        // The first page cached, the second failing to fill (with the cache off: the read).
        ASSERT_EQ(file_pread_whole(fd, b.data(), 8, kPage - 300), 8);
        std::fill(b.begin(), b.end(), 0xEE);
        file_inject_fault(limit > 0 ? FileOp::Fill : FileOp::Read, 1, EIO);
        EXPECT_EQ(file_pread_whole(fd, b.data(), 300, kPage - 100), -1) << "limit " << limit;
        EXPECT_EQ(b, std::vector<unsigned char>(300, 0xEE)) << "a failed read copies nothing";
        file_clear_faults();
        ASSERT_EQ(file_pread_whole(fd, b.data(), 300, kPage - 100), 300);
        EXPECT_TRUE(std::equal(b.begin(), b.end(), bytes.begin() + kPage - 100)) << "limit " << limit;
        ASSERT_EQ(file_pread_whole(fd, b.data(), 300, 2 * kPage + 7), 300);
        EXPECT_TRUE(std::equal(b.begin(), b.end(), bytes.begin() + 2 * kPage + 7)) << "limit " << limit;
        EXPECT_EQ(file_close(fd), 0);
    }
}

// A run read gives what it read before a failure, and says that it failed; a failure before
// any byte is -1. file_pread gives -1 for the same failure.
TEST_F(PageCache, RunReadGivesTheBytesBeforeAFailure) {
    const std::vector<unsigned char> bytes = filled(3 * kPage, 5);
    std::ofstream(path("R"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 3 * kPage);
    const int fd = file_open_read(path("R").c_str());
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> b(2 * kPage, 0xEE);
    bool failed = true;
    ASSERT_EQ(file_pread_run(fd, b.data(), 8, 100, failed), 8);  // page 0 cached
    EXPECT_FALSE(failed);
    // Page 1 fails to fill: the bytes of page 0 from offset 100 come, and the failure is told.
    file_clear_failure();
    file_inject_fault(FileOp::Fill, 1, EIO);
    EXPECT_EQ(file_pread_run(fd, b.data(), 2 * kPage, 100, failed), kPage - 100);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + kPage - 100, bytes.begin() + 100));
    EXPECT_EQ(file_last_failure().op, FileOp::Read);
    EXPECT_EQ(file_last_failure().err, EIO);
    file_inject_fault(FileOp::Fill, 1, EIO);
    EXPECT_EQ(file_pread(fd, b.data(), 2 * kPage, 100), -1);
    // The call itself failed: nothing read.
    file_inject_fault(FileOp::Read, 1, EIO);
    EXPECT_EQ(file_pread_run(fd, b.data(), 2 * kPage, 100, failed), -1);
    EXPECT_TRUE(failed);
    file_clear_faults();
    // Sound, and short only at the end of the file.
    ASSERT_EQ(file_pread_run(fd, b.data(), 2 * kPage, 2 * kPage, failed), kPage);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + kPage, bytes.begin() + 2 * kPage));
    EXPECT_EQ(file_close(fd), 0);
    // With the cache off the failure of the read itself is -1 as well.
    file_cache_set_limit(0);
    const int raw = file_open_read(path("R").c_str());
    ASSERT_GE(raw, 0);
    file_inject_fault(FileOp::Read, 1, EIO);
    EXPECT_EQ(file_pread_run(raw, b.data(), 100, 0, failed), -1);
    EXPECT_TRUE(failed);
    ASSERT_EQ(file_pread_run(raw, b.data(), 2 * kPage, kPage, failed), 2 * kPage);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), bytes.begin() + kPage));
    EXPECT_EQ(file_close(raw), 0);
}

TEST_F(PageCache, CreationAndTruncationDropThePages) {
    const int fd = create("T");
    const auto data = filled(3 * kPage, 5);
    ASSERT_EQ(file_pwrite(fd, data.data(), static_cast<int32_t>(data.size()), 0), static_cast<int32_t>(data.size()));
    // A file is created only under a name that is free: over the old one it is refused, and
    // after the old one is deleted its dirty pages must never land on the new file.
    errno = 0;
    EXPECT_EQ(file_create(path("T").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(file_delete(path("T").c_str()), 0);
    const int again = file_create(path("T").c_str());
    ASSERT_GE(again, 0);
    EXPECT_EQ(file_length(again), 0);
    ASSERT_EQ(file_write(again, "new", 3), 3);
    EXPECT_EQ(file_close(again), 0);
    EXPECT_EQ(file_close(fd), 0);
    EXPECT_EQ(disk("T"), (std::vector<unsigned char>{'n', 'e', 'w'}));

    const int t = create("U");
    ASSERT_EQ(file_pwrite(t, data.data(), static_cast<int32_t>(data.size()), 0), static_cast<int32_t>(data.size()));
    ASSERT_EQ(file_truncate(path("U").c_str(), kPage + 10), 0);
    EXPECT_EQ(file_length(t), kPage + 10);
    ASSERT_EQ(file_truncate(path("U").c_str(), 2 * kPage), 0);
    std::vector<unsigned char> got(2 * kPage);
    ASSERT_EQ(file_pread(t, got.data(), 2 * kPage, 0), 2 * kPage);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + kPage + 10, data.begin()));
    EXPECT_EQ(std::count(got.begin() + kPage + 10, got.end(), 0), kPage - 10) << "cut bytes come back as zeros";
    EXPECT_EQ(file_close(t), 0);
    auto want = std::vector<unsigned char>(data.begin(), data.begin() + kPage + 10);
    want.resize(2 * kPage, 0);
    EXPECT_EQ(disk("U"), want);
}

// A file cut short and extended again past its old end reads zeros where it was cut, through
// a descriptor opened before the cut as through the one that wrote, and its close writes no
// page of the old bytes back.
TEST_F(PageCache, CutAndExtendedFileReadsZerosThroughEveryDescriptor) {
    const int fd = create("C");
    const auto data = filled(3 * kPage, 8);
    ASSERT_EQ(file_pwrite(fd, data.data(), 3 * kPage, 0), 3 * kPage);
    const int reader = file_open_read(path("C").c_str());
    ASSERT_GE(reader, 0);
    std::vector<unsigned char> got(4 * kPage);
    ASSERT_EQ(file_pread(reader, got.data(), 3 * kPage, 0), 3 * kPage);
    ASSERT_EQ(file_truncate(path("C").c_str(), kPage + 10), 0);
    ASSERT_EQ(file_truncate(path("C").c_str(), 4 * kPage), 0);
    auto want = std::vector<unsigned char>(data.begin(), data.begin() + kPage + 10);
    want.resize(4 * kPage, 0);
    for (const int d : {fd, reader}) {
        EXPECT_EQ(file_length(d), 4 * kPage);
        std::fill(got.begin(), got.end(), 0xEE);
        ASSERT_EQ(file_pread(d, got.data(), 4 * kPage, 0), 4 * kPage);
        EXPECT_EQ(got, want) << (d == fd ? "writer" : "reader");
    }
    EXPECT_EQ(file_close(reader), 0);
    EXPECT_EQ(file_close(fd), 0);
    EXPECT_EQ(disk("C"), want);
}

// On a small file system of its own (a tmpfs, which claims room ahead), a write that grows a
// file past the room left fails itself with ENOSPC, not the sync after it; and the room
// claimed ahead of a growing file is given back when it is closed.
TEST_F(PageCache, FullFileSystemFailsTheGrowingWriteAndClaimedRoomIsGivenBack) {
    testsupport::ScratchDir mnt{"pcfs"};
    if (::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt.path()};
    const std::string small = mnt.path() + "/S";
    const int c = file_create(small.c_str());
    ASSERT_GE(c, 0);
    const auto ten = filled(10 * 1024, 2);
    ASSERT_EQ(file_pwrite(c, ten.data(), 10 * 1024, 0), 10 * 1024);
    ASSERT_EQ(file_close(c), 0);
    struct stat st;
    ASSERT_EQ(::stat(small.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10 * 1024);
    EXPECT_LE(st.st_blocks * 512, 3 * kPage) << "no room claimed past the file's own blocks";

    const std::string big = mnt.path() + "/B";
    const int fd = file_create(big.c_str());
    ASSERT_GE(fd, 0);
    const auto page = filled(kPage, 6);
    int32_t r = 0;
    int err = 0;
    int64_t at = 0;
    for (; at < (int64_t{8} << 20); at += kPage) {
        r = file_pwrite(fd, page.data(), kPage, at);
        if (r != kPage) {
            err = errno;
            break;
        }
    }
    EXPECT_EQ(r, -1) << "a write past the room of the file system fails";
    EXPECT_EQ(err, ENOSPC);
    EXPECT_GT(at, 0);
    EXPECT_EQ(file_sync(fd), 0) << "what was written before it has its room";
    EXPECT_EQ(file_close(fd), 0);
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(big)), at);
}

TEST_F(PageCache, ScanReadsAheadAndLongReadsBypassTheCache) {
    const auto data = filled(1 << 20, 11);
    std::ofstream(path("S"), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 1 << 20);
    const int fd = file_open_read(path("S").c_str());
    ASSERT_GE(fd, 0);
    file_reset_counts();
    std::vector<unsigned char> rec(100);
    for (int64_t at = 0; at + 100 <= (1 << 20); at += 100) {
        ASSERT_EQ(file_pread(fd, rec.data(), 100, at), 100);
        ASSERT_EQ(std::memcmp(rec.data(), data.data() + at, 100), 0) << at;
    }
    EXPECT_EQ(calls(FileOp::Read), (1 << 20) / 100);
    EXPECT_LE(calls(FileOp::Fill), 24) << "a scan of 256 pages reads ahead in large blocks";
    EXPECT_EQ(file_close(fd), 0);

    const int again = file_open_read(path("S").c_str());
    std::vector<unsigned char> whole(1 << 20);
    file_reset_counts();
    ASSERT_EQ(file_pread(again, whole.data(), 1 << 20, 0), 1 << 20);
    EXPECT_EQ(whole, data);
    EXPECT_EQ(calls(FileOp::Fill), 1) << "one read straight into the caller's buffer";
    EXPECT_EQ(file_close(again), 0);
}

TEST_F(PageCache, BoundWritesTheOldestBackInRunsAndKeepsTheBytes) {
    file_cache_set_limit(16 * kPage);
    const int fd = create("B");
    const auto data = filled(200 * kPage + 123, 13);
    file_reset_counts();
    for (size_t at = 0; at < data.size(); at += 1000) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(1000, data.size() - at));
        ASSERT_EQ(file_pwrite(fd, data.data() + at, n, static_cast<int64_t>(at)), n);
    }
    EXPECT_GT(calls(FileOp::WriteBack), 0) << "the bound forced write-backs";
    EXPECT_LT(calls(FileOp::WriteBack), 60) << "dirty neighbours go together";
    EXPECT_EQ(calls(FileOp::Fill), 0) << "pages past the end of the disk need no read";
    std::vector<unsigned char> got(data.size());
    ASSERT_EQ(file_pread(fd, got.data(), static_cast<int32_t>(got.size()), 0), static_cast<int32_t>(got.size()));
    EXPECT_EQ(got, data);
    EXPECT_EQ(file_close(fd), 0);
    EXPECT_EQ(disk("B"), data);
}

TEST_F(PageCache, OffGoesStraightToTheDisk) {
    file_cache_set_limit(0);
    const int fd = create("O");
    file_reset_counts();
    ASSERT_EQ(file_pwrite(fd, "abc", 3, 0), 3);
    EXPECT_EQ(disk("O").size(), 3u);
    EXPECT_EQ(calls(FileOp::WriteBack) + calls(FileOp::Fill), 0);
    EXPECT_EQ(file_close(fd), 0);
}

TEST_F(PageCache, ChildOfForkSeesTheDiskAndWritesNothing) {
    const int fd = create("K");
    ASSERT_EQ(file_pwrite(fd, "parent", 6, 0), 6);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char b[8] = {};
        const int r = file_pread(fd, b, 6, 0);  // the file is still empty on the disk
        const int closed = file_close(fd);
        _exit(r == 0 && closed == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(disk("K").empty()) << "the child wrote none of the parent's pages";
    char b[8] = {};
    EXPECT_EQ(file_pread(fd, b, 6, 0), 6);
    EXPECT_EQ(std::string(b), "parent");
    EXPECT_EQ(file_close(fd), 0);
    EXPECT_EQ(disk("K").size(), 6u);
}

}  // namespace
