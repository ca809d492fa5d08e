// The node cache: hits cost no transfer, the least recently used slot is the victim, dirty
// slots are written before reuse, and a flush empties the cache; the page stack's limit.
#include <cstring>

#include "fixture.h"

namespace {

class Cache : public TempDir {
protected:
    int16_t h = -1;
    void SetUp() override {
        TempDir::SetUp();
        h = makeIndex("C.nx0", 4, 0, 0);
        ASSERT_GE(h, 0);
        // Eight node records on disk, each marked by its number in byte 0.
        std::vector<unsigned char> rec(145, 0);
        for (int32_t n = 1; n <= 8; ++n) {
            rec[0] = static_cast<unsigned char>(n);
            ASSERT_EQ(lioWrite(h, n, rec.data()), 145);
        }
        ASSERT_EQ(lioFlush(h), 0);
    }
    long reads() const { return file_counts()[FileOp::Read]; }
    long writes() const { return file_counts()[FileOp::Write]; }
};

TEST_F(Cache, FetchFillsSlotsThenEvictsLeastRecentlyUsed) {
    for (int32_t n = 1; n <= 5; ++n) ASSERT_EQ(bufFetch(h, n)[0], n);
    for (int i = 0; i < kCacheSlots; ++i) EXPECT_EQ(nodeCache[i].rec, i + 1);
    file_reset_counts();
    ASSERT_EQ(bufFetch(h, 2)[0], 2);
    EXPECT_EQ(reads(), 0) << "a cached node is not read again";
    ASSERT_EQ(bufFetch(h, 6)[0], 6);
    EXPECT_EQ(reads(), 1);
    EXPECT_EQ(nodeCache[0].rec, 6) << "node 1 was used least recently";
    // A dirty victim is written before its slot is reused.
    unsigned char* d = bufClaim(h, 3);
    ASSERT_NE(d, nullptr);
    d[0] = 33;
    file_reset_counts();
    ASSERT_EQ(bufClaim(h, 3), d) << "claiming a cached dirty node writes nothing first";
    EXPECT_EQ(writes(), 0);
    for (int32_t n : {2, 4, 5, 6, 7}) bufFetch(h, n);
    EXPECT_EQ(writes(), 2) << "the node, and the header of the file it first changed";
    const auto b = bytes(path("C.nx0"));
    EXPECT_EQ(b[198 + 2 * 145], 33);
    EXPECT_EQ(le16(b, 10), 1);
}

TEST_F(Cache, FlushWritesEveryDirtyNodeAndEmptiesTheCache) {
    for (int32_t n = 1; n <= 3; ++n) bufClaim(h, n)[0] = static_cast<unsigned char>(100 + n);
    ASSERT_EQ(bufFlush(), 0);
    EXPECT_EQ(cacheClock, 1);
    for (const CacheSlot& s : nodeCache) {
        EXPECT_EQ(s.rec, 0);
        EXPECT_EQ(s.stamp, 0);
    }
    const auto b = bytes(path("C.nx0"));
    for (int32_t n = 1; n <= 3; ++n) EXPECT_EQ(b[198 + static_cast<size_t>(n - 1) * 145], 100 + n);
}

TEST_F(Cache, FailedReadLeavesTheVictimNamingWhatItHolds) {
    for (int32_t n = 1; n <= 5; ++n) bufFetch(h, n);
    file_inject_fault(FileOp::Read, 1, EIO);
    EXPECT_EQ(bufFetch(h, 7), nullptr);
    file_reset_counts();
    EXPECT_EQ(bufFetch(h, 1)[0], 1);
    EXPECT_EQ(bufFetch(h, 40), nullptr) << "past the end";
    EXPECT_EQ(bufFetch(h, 1)[0], 1);
}

TEST_F(Cache, NewNodeTakesTheNextRecordUnwritten) {
    lioIRec(h)->recsUsed = 4;
    Node n;
    EXPECT_EQ(nodNew(h, &n), 5);
    EXPECT_EQ(n.count, 0);
    EXPECT_EQ(nodeCache[0].rec, 0);
    nodFreeAll();
}

TEST_F(Cache, TwentyFirstBlockEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message goes to standard output; the child sends that to the checked stream.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Node n;
            for (int i = 0; i < 21; ++i) nodRead(h, 1, &n);
        },
        ::testing::ExitedWithCode(255), "nodAlloc: no page stack space left");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Node n;
            for (int i = 0; i < 21; ++i) nodNew(h, &n);
        },
        ::testing::ExitedWithCode(255), "nodAlloc: no page stack space left");
}

}  // namespace
