// The page cache used by several threads at once: threads that write and read files of their
// own under a bound small enough that each one's pages are written back and dropped by the
// others, and two readers of one file while a third thread writes it. Every read is compared
// with the bytes it must give. Built into `make test-tsan` as well, where ThreadSanitizer
// reports any state of the cache that a lock does not cover.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/dosfile.h"
#include "tests/support/cache_limit.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr int kPage = 4096;

class CacheThreads : public ::testing::Test {
protected:
    testsupport::ScratchDir scratch{"pct"};
    std::string dir = scratch.path();
    // 24 pages for several files of 96 pages and more: every thread's pages are dropped and
    // written back, by itself and by the others.
    testsupport::CacheLimit bound{24 * kPage};
    std::string path(const std::string& n) const { return dir + "/" + n; }
    std::vector<unsigned char> disk(const std::string& n) const {
        std::ifstream in(path(n), std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }
    // "F0", "F1", ...: appended, not "F" + to_string(), on which GCC 12's optimiser warns
    // falsely (-Wrestrict) in a Release build.
    static std::string numbered(int t) {
        std::string n = "F";
        n += std::to_string(t);
        return n;
    }
};

// Each thread writes runs of bytes at places of its own choosing in a file of its own, reads
// back ranges of up to a page whole and the whole file (long reads past the cache) and sets
// them against a copy in memory, syncs now and then, and at the end the disk holds the copy.
// With the bound shared and the other files busy, a file may have to give its own pages.
TEST_F(CacheThreads, ThreadsOnFilesOfTheirOwnEachSeeTheirOwnBytes) {
    constexpr int kThreads = 6;
    constexpr int kFilePages = 96;
    std::vector<std::vector<unsigned char>> want(kThreads, std::vector<unsigned char>(kFilePages * kPage, 0));
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string& err = errors[static_cast<size_t>(t)];
            std::vector<unsigned char>& image = want[static_cast<size_t>(t)];
            const std::string name = path(numbered(t));
            const int c = file_create(name.c_str());
            if (c < 0 || file_close(c) != 0) {
                err = "create";
                return;
            }
            const int fd = file_open(name.c_str());
            if (fd < 0) {
                err = "open";
                return;
            }
            std::mt19937 rng(static_cast<unsigned>(t + 1));
            // The file grows to its full length first, so that the whole image is its bytes.
            if (file_pwrite(fd, image.data(), static_cast<int32_t>(image.size()), 0) !=
                static_cast<int32_t>(image.size())) {
                err = "first write";
            }
            std::vector<unsigned char> chunk(3000), got(kFilePages * kPage);
            for (int step = 0; step < 400 && err.empty(); ++step) {
                const int32_t n = static_cast<int32_t>(1 + rng() % chunk.size());
                const int64_t at = rng() % (image.size() - static_cast<size_t>(n));
                for (int32_t i = 0; i < n; ++i) chunk[static_cast<size_t>(i)] = static_cast<unsigned char>(rng());
                if (file_pwrite(fd, chunk.data(), n, at) != n) err = "write at " + std::to_string(at);
                std::memcpy(image.data() + at, chunk.data(), static_cast<size_t>(n));
                // Up to a page, often across two: the whole read holds the first while it
                // brings in the second.
                const int32_t len = static_cast<int32_t>(1 + rng() % kPage);
                const int64_t from = rng() % (image.size() - static_cast<size_t>(len));
                if (file_pread_whole(fd, got.data(), len, from) != len ||
                    std::memcmp(got.data(), image.data() + from, static_cast<size_t>(len)) != 0) {
                    err = "whole read of " + std::to_string(len) + " at " + std::to_string(from);
                }
                if (step % 40 == 0) {
                    if (file_pread(fd, got.data(), static_cast<int32_t>(got.size()), 0) !=
                            static_cast<int32_t>(got.size()) ||
                        got != image) {
                        err = "whole read at step " + std::to_string(step);
                    }
                }
                if (step % 100 == 99 && file_sync(fd) != 0) err = "sync";
            }
            if (file_close(fd) != 0 && err.empty()) err = "close";
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(errors[static_cast<size_t>(t)], "") << "thread " << t;
        EXPECT_EQ(disk(numbered(t)), want[static_cast<size_t>(t)]) << "thread " << t;
    }
}

// A page as the writer writes it: its number and version, then bytes made from both, so that
// a reader can tell which version it holds and that it holds all of one version.
void fill_page(unsigned char* p, uint32_t index, uint32_t version) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(index >> (8 * i));
        p[4 + i] = static_cast<unsigned char>(version >> (8 * i));
    }
    for (int i = 8; i < kPage; ++i) {
        p[i] = static_cast<unsigned char>(index * 7 + version * 31 + static_cast<uint32_t>(i));
    }
}

// The version a page holds, or -1 when it is not one whole version of that page.
int64_t page_version(const unsigned char* p, uint32_t index) {
    uint32_t got_index = 0, version = 0;
    for (int i = 0; i < 4; ++i) {
        got_index |= static_cast<uint32_t>(p[i]) << (8 * i);
        version |= static_cast<uint32_t>(p[4 + i]) << (8 * i);
    }
    if (got_index != index) return -1;
    for (int i = 8; i < kPage; ++i) {
        if (p[i] != static_cast<unsigned char>(index * 7 + version * 31 + static_cast<uint32_t>(i))) return -1;
    }
    return version;
}

// One thread writes every page of a file again and again, a version at a time, each page in
// one write; two threads read the same file on descriptors of their own, by long reads (past
// the cache) and by single pages. Every page a reader gets is one whole version, and never
// older than the version of that page whose write had ended before the read began.
TEST_F(CacheThreads, TwoReadersOfAFileThatOneThreadWritesSeeEveryFinishedWrite) {
    constexpr uint32_t kPages = 96;
    constexpr uint32_t kVersions = 60;
    const std::string name = path("SHARED");
    const int fd = file_create(name.c_str());
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> page(kPage);
    for (uint32_t i = 0; i < kPages; ++i) {
        fill_page(page.data(), i, 0);
        ASSERT_EQ(file_pwrite(fd, page.data(), kPage, int64_t{i} * kPage), kPage);
    }
    ASSERT_EQ(file_sync(fd), 0);
    std::vector<std::atomic<int64_t>> finished(kPages);  // by page: the last version written
    std::atomic<bool> done{false};
    std::string writer_error;
    std::thread writer([&] {
        std::vector<unsigned char> p(kPage);
        for (uint32_t v = 1; v <= kVersions && writer_error.empty(); ++v) {
            for (uint32_t i = 0; i < kPages; ++i) {
                fill_page(p.data(), i, v);
                if (file_pwrite(fd, p.data(), kPage, int64_t{i} * kPage) != kPage) writer_error = "write";
                finished[i].store(v, std::memory_order_release);
            }
            if (v % 10 == 0 && file_sync(fd) != 0) writer_error = "sync";
        }
        done.store(true, std::memory_order_release);
    });
    std::string reader_error[2];
    long reads[2] = {0, 0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            const int in = file_open_read(name.c_str());
            if (in < 0) {
                reader_error[r] = "open";
                return;
            }
            std::vector<unsigned char> buf(kPages * kPage);
            std::vector<int64_t> floor(kPages);
            std::mt19937 rng(static_cast<unsigned>(r + 7));
            // At least a few reads after the writer has finished.
            for (int after = 0; after < 3 && reader_error[r].empty();) {
                if (done.load(std::memory_order_acquire)) ++after;
                for (uint32_t i = 0; i < kPages; ++i) floor[i] = finished[i].load(std::memory_order_acquire);
                if (r == 0 || rng() % 2 == 0) {
                    if (file_pread(in, buf.data(), static_cast<int32_t>(buf.size()), 0) !=
                        static_cast<int32_t>(buf.size())) {
                        reader_error[r] = "long read";
                        break;
                    }
                    for (uint32_t i = 0; i < kPages; ++i) {
                        const int64_t v = page_version(buf.data() + size_t{i} * kPage, i);
                        if (v < floor[i]) {
                            reader_error[r] = "page " + std::to_string(i) + " of a long read: version " +
                                              std::to_string(v) + ", written: " + std::to_string(floor[i]);
                            break;
                        }
                    }
                } else {
                    const uint32_t i = rng() % kPages;
                    if (file_pread_whole(in, buf.data(), kPage, int64_t{i} * kPage) != kPage) {
                        reader_error[r] = "page read";
                        break;
                    }
                    const int64_t v = page_version(buf.data(), i);
                    if (v < floor[i]) {
                        reader_error[r] = "page " + std::to_string(i) + ": version " + std::to_string(v) +
                                          ", written: " + std::to_string(floor[i]);
                    }
                }
                ++reads[r];
            }
            if (file_close(in) != 0 && reader_error[r].empty()) reader_error[r] = "close";
        });
    }
    writer.join();
    for (std::thread& th : readers) th.join();
    EXPECT_EQ(writer_error, "");
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(reader_error[r], "") << "reader " << r;
        EXPECT_GT(reads[r], 0) << "reader " << r;
    }
    ASSERT_EQ(file_close(fd), 0);
    const std::vector<unsigned char> bytes = disk("SHARED");
    ASSERT_EQ(bytes.size(), size_t{kPages} * kPage);
    for (uint32_t i = 0; i < kPages; ++i) {
        EXPECT_EQ(page_version(bytes.data() + size_t{i} * kPage, i), kVersions) << "page " << i;
    }
}

}  // namespace
