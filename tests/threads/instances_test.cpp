// Two library instances in two threads at once, each on files of its own, write the same bytes
// as the same work done one after the other. Built into `make test-tsan` as well, where
// ThreadSanitizer reports any state the two still share.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/check/findings.h"
#include "btree/btree.h"
#include "btree/check.h"
#include "btree/isam.h"
#include "platform/fatal.h"
#include "tests/support/format.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The file's bytes but for the header's handle field (offset 8, 2 bytes): it holds the
// descriptor the file had at the last header write, and the system hands descriptors to the
// threads of a process in whatever order they open files.
std::vector<unsigned char> bytesButHandle(const fs::path& p) {
    std::vector<unsigned char> b = bytes(p);
    if (b.size() >= testsupport::kOffHandle + 2) b[testsupport::kOffHandle] = b[testsupport::kOffHandle + 1] = 0;
    return b;
}

// A record file and two indexes over it (one with duplicates) in dir, through the calls that
// take an instance: inserts enough for several levels and a busy 5-slot cache, deletions that
// merge and borrow, a flush in between, freed and reused records. Returns "" or what failed.
std::string workWithInstance(isam::Isam& db, const fs::path& dir, uint32_t seed) {
    const std::string dt = (dir / "W.DT").string(), nx0 = (dir / "W.nx0").string(), nx1 = (dir / "W.nx1").string();
    if (lioCreat(db, dt.c_str(), 32, kRecordFileType, 0) != 0) return "create " + dt;
    if (lioCreat(db, nx0.c_str(), 6, 0, 0) != 0) return "create " + nx0;
    if (lioCreat(db, nx1.c_str(), 4, 0x80, 0) != 0) return "create " + nx1;
    const int16_t d = lioOpen(db, dt.c_str()), u = lioOpen(db, nx0.c_str()), m = lioOpen(db, nx1.c_str());
    if (d < 0 || u < 0 || m < 0) return "open";
    std::mt19937 rng(seed);
    unsigned char rec[32] = {};
    unsigned char key[7] = {};
    for (int i = 0; i < 2500; ++i) {
        const int32_t r = lioAvl(db, d);
        if (r < 1) return "avl";
        for (unsigned char& c : rec) c = static_cast<unsigned char>(rng());
        if (lioWrite(db, d, r, rec) != 32) return "write";
        for (int k = 0; k < 6; ++k) key[k] = static_cast<unsigned char>('A' + rng() % 26);
        lioInsert(db, u, key, r);                              // a key drawn twice keeps its first record
        key[0] = static_cast<unsigned char>('a' + rng() % 8);  // few keys: many duplicates
        if (lioInsert(db, m, key, r) != r) return "insert with duplicates";
        if (i == 1200 && (lioFlush(db, u) != 0 || lioFlush(db, m) != 0)) return "flush";
        if (i % 3 == 2) {
            unsigned char out[6];
            if (lioFirst(db, u, out) > 0 && lioDelete(db, u, nullptr) < 0) return "delete first";
            if (lioFree(db, d, r) != 0) return "free";
        }
    }
    unsigned char out[6];
    for (int i = 0; i < 400; ++i)
        if (lioNext(db, m, out) > 0 && lioDelete(db, m, nullptr) < 0) return "delete with duplicates";
    if (lioCloseAll(db) != 0) return "close";
    for (const std::string& n : {nx0, nx1}) {
        CheckReport report;
        if (ndxCheckFile(n.c_str(), report) != 0)
            return "check " + n + ": " + (report.ok() ? std::string() : index_finding(report.faults[0]).text);
    }
    return "";
}

// The same work through the calls without an instance, on one bound for the thread.
std::string workBound(isam::Isam& db, const fs::path& dir, uint32_t seed) {
    isam::Use use(db);
    if (&isam::current() != &db) return "the bound instance is not the current one";
    // The forms without an instance are thin calls on the current one: use one to prove it.
    const std::string probe = (dir / "P.DT").string();
    if (lioCreat(probe.c_str(), 16, kRecordFileType, 0) != 0) return "create " + probe;
    const int16_t h = lioOpen(probe.c_str());
    if (h < 0 || lioIRec(db, h) != lioIRec(h)) return "thin open not on the bound instance";
    if (lioClose(h) != 0) return "close " + probe;
    return workWithInstance(isam::current(), dir, seed);
}

class Instances : public ::testing::Test {
protected:
    testsupport::ScratchDir scratch{"isam"};
    fs::path root = scratch.path();
};

TEST_F(Instances, TwoThreadsWriteTheBytesOfOneAfterTheOther) {
    const fs::path a = root / "a", b = root / "b";
    // One after the other, each with a fresh instance; the results are moved aside so that the
    // second run writes the same paths (the header keeps the path it was opened by).
    {
        fs::create_directory(a);
        fs::create_directory(b);
        auto first = std::make_unique<isam::Isam>();
        auto second = std::make_unique<isam::Isam>();
        ASSERT_EQ(workWithInstance(*first, a, 7), "");
        ASSERT_EQ(workBound(*second, b, 8), "");
        fs::rename(a, root / "a.seq");
        fs::rename(b, root / "b.seq");
    }
    fs::create_directory(a);
    fs::create_directory(b);
    auto first = std::make_unique<isam::Isam>();
    auto second = std::make_unique<isam::Isam>();
    std::string resultA = "not run", resultB = "not run";
    std::thread ta([&] { resultA = workWithInstance(*first, a, 7); });
    std::thread tb([&] { resultB = workBound(*second, b, 8); });
    ta.join();
    tb.join();
    ASSERT_EQ(resultA, "");
    ASSERT_EQ(resultB, "");
    for (const char* dir : {"a", "b"}) {
        for (const char* name : {"W.DT", "W.nx0", "W.nx1"}) {
            const auto together = bytesButHandle(root / dir / name);
            EXPECT_GT(together.size(), testsupport::kHdr) << dir << "/" << name;
            EXPECT_EQ(together, bytesButHandle(root / (std::string(dir) + ".seq") / name)) << dir << "/" << name;
        }
    }
}

TEST_F(Instances, EachThreadHasItsOwnCurrentInstance) {
    isam::Isam* main = &isam::current();
    isam::Isam* other = nullptr;
    std::thread t([&] { other = &isam::current(); });
    t.join();
    EXPECT_NE(main, other);
    EXPECT_EQ(main, &isam::current()) << "the thread's default stays";
    isam::Isam db;
    {
        isam::Use use(db);
        EXPECT_EQ(&isam::current(), &db);
        {
            isam::Isam inner;
            isam::Use nested(inner);
            EXPECT_EQ(&isam::current(), &inner);
        }
        EXPECT_EQ(&isam::current(), &db) << "the outer binding comes back";
    }
    EXPECT_EQ(&isam::current(), main);
}

TEST_F(Instances, AFullPageStackInOneInstanceLeavesTheOtherWorking) {
    // A fatal stop is the caller's to end; another instance is untouched by it.
    const std::string path = (root / "F.nx0").string();
    auto failing = std::make_unique<isam::Isam>();
    auto sound = std::make_unique<isam::Isam>();
    ASSERT_EQ(lioCreat(*failing, path.c_str(), 4, 0, 0), 0);
    const int16_t h = lioOpen(*failing, path.c_str());
    ASSERT_GE(h, 0);
    failing->pageLimit = 0;
    int status = -1;
    try {
        lioInsert(*failing, h, "KEY1", 1);
    } catch (const FatalStop& stop) {
        status = stop.status;
    }
    EXPECT_EQ(status, 255);
    const int16_t s = lioBadOpen(*sound, path.c_str());
    ASSERT_GE(s, 0);
    EXPECT_EQ(lioInsert(*sound, s, "KEY2", 2), 2);
    EXPECT_EQ(lioClose(*sound, s), 0);
    EXPECT_EQ(lioRelease(*failing, h), 0);
}

}  // namespace
