// The node cache: hits cost no transfer, the least recently used slot is the victim, dirty
// slots are written before reuse, and a flush empties the cache; the page stack's limit.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/fatal.h"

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
    for (int32_t n = 1; n <= 5; ++n) ASSERT_EQ(bufFetch(db, h, n)[0], n);
    for (int i = 0; i < kCacheSlots; ++i) EXPECT_EQ(db.nodeCache[i].rec, i + 1);
    file_reset_counts();
    ASSERT_EQ(bufFetch(db, h, 2)[0], 2);
    EXPECT_EQ(reads(), 0) << "a cached node is not read again";
    ASSERT_EQ(bufFetch(db, h, 6)[0], 6);
    EXPECT_EQ(reads(), 1);
    EXPECT_EQ(db.nodeCache[0].rec, 6) << "node 1 was used least recently";
    // A dirty victim is written before its slot is reused.
    unsigned char* d = bufClaim(db, h, 3);
    ASSERT_NE(d, nullptr);
    d[0] = 33;
    file_reset_counts();
    ASSERT_EQ(bufClaim(db, h, 3), d) << "claiming a cached dirty node writes nothing first";
    EXPECT_EQ(writes(), 0);
    for (int32_t n : {2, 4, 5, 6, 7}) bufFetch(db, h, n);
    EXPECT_EQ(writes(), 2) << "the node, and the header of the file it first changed";
    const auto b = bytes(path("C.nx0"));
    EXPECT_EQ(b[testsupport::node_at(3, 4)], 33);
    EXPECT_EQ(le16(b, testsupport::kOffModified), 1);
}

TEST_F(Cache, FlushWritesEveryDirtyNodeAndEmptiesTheCache) {
    for (int32_t n = 1; n <= 3; ++n) bufClaim(db, h, n)[0] = static_cast<unsigned char>(100 + n);
    ASSERT_EQ(bufFlush(db), 0);
    EXPECT_EQ(db.cacheClock, 1);
    for (const CacheSlot& s : db.nodeCache) {
        EXPECT_EQ(s.rec, 0);
        EXPECT_EQ(s.stamp, 0);
    }
    const auto b = bytes(path("C.nx0"));
    for (int32_t n = 1; n <= 3; ++n) EXPECT_EQ(b[testsupport::node_at(n, 4)], 100 + n);
}

TEST_F(Cache, FailedReadLeavesTheVictimNamingWhatItHolds) {
    for (int32_t n = 1; n <= 5; ++n) bufFetch(db, h, n);
    file_inject_fault(FileOp::Read, 1, EIO);
    EXPECT_EQ(bufFetch(db, h, 7), nullptr);
    file_reset_counts();
    EXPECT_EQ(bufFetch(db, h, 1)[0], 1);
    EXPECT_EQ(bufFetch(db, h, 40), nullptr) << "past the end";
    EXPECT_EQ(bufFetch(db, h, 1)[0], 1);
}

TEST_F(Cache, NewNodeTakesTheNextRecordUnwritten) {
    lioIRec(h)->recsUsed = 4;
    Node n;
    EXPECT_EQ(nodNew(db, h, &n), 5);
    EXPECT_EQ(n.count, 0);
    EXPECT_EQ(db.nodeCache[0].rec, 0);
    nodFreeAll(db);
}

// The stop travels as a FatalStop to the program's main, which gives the terminal back and
// ends with its status (the program test sees that).
void expectFatalStop(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no fatal stop: " << message;
    } catch (const FatalStop& stop) {
        EXPECT_EQ(stop.status, 255);
        EXPECT_EQ(stop.message, message + "\n\n");
        EXPECT_EQ(stop.stream, FatalStop::Stream::Error);
    }
}

TEST_F(Cache, TwentyFirstBlockIsAFatalStop) {
    Node n;
    for (int i = 0; i < kPageStackSize; ++i) ASSERT_EQ(nodRead(db, h, 1, &n), 0);
    expectFatalStop([&] { nodRead(db, h, 1, &n); }, "nodAlloc: no page stack space left");
    nodFreeAll(db);
    for (int i = 0; i < kPageStackSize; ++i) ASSERT_GE(nodNew(db, h, &n), 1);
    expectFatalStop([&] { nodNew(db, h, &n); }, "nodAlloc: no page stack space left");
}

TEST_F(Cache, ImpossibleBlockSizeIsTheSameFatalStop) {
    for (int16_t size : {int16_t{-1}, static_cast<int16_t>(kKeyBlockSize + 1), int16_t{0x7FFF}})
        expectFatalStop([&] { nodAlloc(db, size); }, "nodAlloc: can't allocate any more space");
    EXPECT_NE(nodAlloc(db, kKeyBlockSize), nullptr) << "the largest block is possible";
}

}  // namespace

// An instance that keeps its index files in memory sees clean nodes in the images instead of
// copying them into the cache; the bytes it writes are those of the files written through the
// page cache, whatever the images' room: with two files of different node lengths sharing the
// five slots (a slot's bytes past a node's length are the stale ones of a longer node held
// before), freed nodes handed out again, and an image that runs out of room part way.
class CacheOverImages : public TempDir {};

TEST_F(CacheOverImages, AnIndexKeptInMemoryIsWrittenAsThroughThePageCache) {
    struct Shape {
        const char* name;
        int16_t len, type, dup;
    };
    const Shape shapes[] = {{"A.nx0", 17, 0, 1}, {"B.nx1", 5, 1, 1}, {"C.nx2", 4, 4, 0}};
    // The same calls in an instance of each kind (the files go to folder); the deletions' results.
    auto build = [&](bool own, const std::string& folder) {
        std::filesystem::create_directory(folder);
        std::vector<int32_t> deleted;
        isam::Isam inst;
        inst.ownIndexes = own;
        std::vector<int16_t> hs;
        for (const Shape& s : shapes) {
            EXPECT_EQ(lioCreatIn(inst, folder.c_str(), s.name, s.len, s.type, s.dup), 0);
            hs.push_back(lioOpenIn(inst, folder.c_str(), s.name));
            EXPECT_GE(hs.back(), 0);
        }
        uint32_t x = 12345;
        unsigned char key[20] = {};
        for (int32_t n = 1; n <= 40000; ++n) {
            x = x * 1103515245u + 12345u;
            for (int i = 0; i < 20; ++i) key[i] = static_cast<unsigned char>('A' + ((x >> (i % 24)) + i) % 7);
            for (size_t k = 0; k < hs.size(); ++k) {
                // Few distinct keys in the files with duplicates; unique ones in the last.
                if (shapes[k].dup == 0) std::memcpy(key, &n, sizeof n);
                EXPECT_EQ(lioInsert(inst, hs[k], key, n), n);
            }
            if (n % 7 == 0) deleted.push_back(lioDelete(inst, hs[1], nullptr));  // frees nodes now and then
        }
        for (int16_t one : hs) EXPECT_EQ(lioClose(inst, one), 0);
        return deleted;
    };
    const int64_t before = isam::image_budget();
    const std::vector<int32_t> deleted = build(false, path("cache"));
    EXPECT_GT(std::count_if(deleted.begin(), deleted.end(), [](int32_t r) { return r > 0; }), 1000);
    for (const int64_t room : {int64_t{1} << 30, int64_t{1} << 20, int64_t{0}}) {
        isam::set_image_budget(room);
        const std::string folder = path("own" + std::to_string(room));
        EXPECT_EQ(build(true, folder), deleted);
        EXPECT_EQ(isam::image_bytes_taken(), 0);
        for (const Shape& s : shapes)
            EXPECT_TRUE(bytes(folder + "/" + s.name) == bytes(path("cache/") + s.name))
                << s.name << " with room " << room;
    }
    isam::set_image_budget(before);
}

// A descent over an index kept in memory sees each node where it lies and copies it into a
// block only when an entry comes up into it, long after the fetch: the copy has the node's
// bytes wherever they went meanwhile (still in its slot, in the image after a clean or a
// dirty eviction, in the file after the image went for want of room).
TEST_F(CacheOverImages, ANodeSeenInPlaceIsTakenInWithTheBytesItHad) {
    enum class Went { StaysInSlot, EvictedClean, EvictedDirty, ImageGone };
    const int64_t before = isam::image_budget();
    for (const Went went : {Went::StaysInSlot, Went::EvictedClean, Went::EvictedDirty, Went::ImageGone}) {
        SCOPED_TRACE(static_cast<int>(went));
        isam::Isam inst;
        inst.ownIndexes = true;
        std::string name = std::to_string(static_cast<int>(went));
        name += ".nx0";
        ASSERT_EQ(lioCreatIn(inst, dir.c_str(), name.c_str(), 4, 0, 0), 0);
        const int16_t h = lioOpenIn(inst, dir.c_str(), name.c_str());
        ASSERT_GE(h, 0);
        ASSERT_NE(inst.image[h], nullptr);
        // Eight nodes, each holding its number as its count and in its first key byte.
        std::vector<unsigned char> rec(145, 0);
        for (int32_t n = 1; n <= 8; ++n) {
            rec[0] = static_cast<unsigned char>(n);
            rec[4] = static_cast<unsigned char>(0xA0 + n);
            ASSERT_EQ(lioWrite(inst, h, n, rec.data()), 145);
        }
        std::vector<unsigned char> want(rec.size());
        std::memcpy(want.data(), bufFetch(inst, h, 1), want.size());
        if (went == Went::EvictedDirty) {
            unsigned char* d = bufClaim(inst, h, 1);
            ASSERT_NE(d, nullptr);
            d[5] = 77;
            want[5] = 77;
        }
        Node node;
        ASSERT_EQ(nodPeek(inst, h, 1, &node), 0);
        EXPECT_TRUE(node.inPlace);
        EXPECT_EQ(node.count, 1);
        if (went == Went::ImageGone) {
            isam::set_image_budget(isam::image_bytes_taken());
            ASSERT_EQ(lioWrite(inst, h, 20000, rec.data()), 145) << "past the image's room";
            EXPECT_EQ(inst.image[h], nullptr);
        }
        if (went != Went::StaysInSlot) {
            // Nodes claimed and changed take the slots over, their data too.
            for (int32_t n = 2; n <= 6; ++n) {
                unsigned char* d = bufClaim(inst, h, n);
                ASSERT_NE(d, nullptr);
                std::memset(d + 4, 0xEE, 20);
            }
            for (const CacheSlot& s : inst.nodeCache) EXPECT_NE(s.rec, 1) << "node 1 left the cache";
        }
        ASSERT_EQ(nodTakeIn(inst, h, 1, &node), 0);
        EXPECT_FALSE(node.inPlace);
        const unsigned char* block = node.entry[0].key - 4;
        EXPECT_EQ(node.pending, block);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), block));
        nodFreeAll(inst);
        isam::set_image_budget(before);
        EXPECT_EQ(lioClose(inst, h), 0);
    }
}

// An index built in memory before its file exists is, once the file is made and the index
// closed, the same bytes as one created, opened and built as always; until the file is made
// nothing reaches the disk, whether the index is given back, runs out of room or is closed.
TEST_F(CacheOverImages, AnIndexBuiltBeforeItsFileExistsIsTheSameBytes) {
    const int64_t before = isam::image_budget();
    // Keys with many duplicates into folder/name, created under the other spelling; made in
    // memory first when unmade, the file then made just before the close.
    auto build = [&](bool unmade, const std::string& folder) {
        std::filesystem::create_directory(folder);
        isam::Isam inst;
        inst.ownIndexes = true;
        inst.descriptorBase = 7;
        int16_t h = -1;
        if (unmade) {
            h = lioCreatInMemory(inst, folder.c_str(), "I.NX0", "i.nx0", 9, 0, 1);
        } else {
            EXPECT_EQ(lioCreatIn(inst, folder.c_str(), "I.NX0", 9, 0, 1), 0);
            h = lioOpenIn(inst, folder.c_str(), "i.nx0");
        }
        EXPECT_GE(h, 0);
        unsigned char key[20] = {};  // the key and room for the suffix the call reads after it
        uint32_t x = 99;
        for (int32_t n = 2; n <= 30000; ++n) {
            x = x * 1103515245u + 12345u;
            for (int i = 0; i < 9; ++i) key[i] = static_cast<unsigned char>('a' + ((x >> (i + 8)) % 5));
            EXPECT_EQ(lioInsert(inst, h, key, n), n);
        }
        if (unmade) {
            EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing on the disk before the file is made";
            EXPECT_EQ(lioMakeFile(inst, h), 0);
        }
        EXPECT_EQ(lioClose(inst, h), 0);
    };
    build(false, path("made"));
    build(true, path("unmade"));
    EXPECT_TRUE(bytes(path("unmade/I.NX0")) == bytes(path("made/I.NX0")));
    EXPECT_EQ(isam::image_bytes_taken(), 0);

    // Given back, closed, or past the images' room: never a file, nor a byte of the budget kept.
    enum class End { Released, Closed, OutOfRoom };
    for (const End end : {End::Released, End::Closed, End::OutOfRoom}) {
        SCOPED_TRACE(static_cast<int>(end));
        const std::string folder = path("gone" + std::to_string(static_cast<int>(end)));
        std::filesystem::create_directory(folder);
        isam::Isam inst;
        inst.ownIndexes = true;
        inst.descriptorBase = 3;
        const int16_t h = lioCreatInMemory(inst, folder.c_str(), "G.nx0", "G.nx0", 4, 0, 1);
        ASSERT_GE(h, 0);
        unsigned char key[20] = {1, 2, 3, 4};
        ASSERT_EQ(lioInsert(inst, h, key, 5), 5);
        if (end == End::OutOfRoom) {
            isam::set_image_budget(isam::image_bytes_taken());
            bool failed = false;
            for (int32_t n = 6; n < 400000 && !failed; ++n) {
                std::memcpy(key, &n, sizeof n);
                failed = lioInsert(inst, h, key, n) == -1;
            }
            EXPECT_TRUE(failed) << "an image with no room left fails the insert";
            isam::set_image_budget(before);
        }
        if (end == End::Closed) {
            EXPECT_EQ(lioClose(inst, h), -1) << "no file to close";
        }
        EXPECT_EQ(lioRelease(inst, h), 0);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        EXPECT_EQ(isam::image_bytes_taken(), 0);
    }

    // A name that came back meanwhile is not written through; the slot stays in memory.
    isam::Isam inst;
    inst.ownIndexes = true;
    inst.descriptorBase = 3;
    const int16_t h = lioCreatInMemory(inst, dir.c_str(), "T.nx0", "T.nx0", 4, 0, 1);
    ASSERT_GE(h, 0);
    { std::ofstream(path("T.nx0")) << "someone else's"; }
    EXPECT_EQ(lioMakeFile(inst, h), -1);
    EXPECT_EQ(lioRelease(inst, h), 0);
    EXPECT_EQ(std::filesystem::file_size(path("T.nx0")), 14u);
    // Only an instance that owns its indexes and numbers its descriptors keeps one unmade.
    isam::Isam plain;
    EXPECT_EQ(lioCreatInMemory(plain, dir.c_str(), "P.nx0", "P.nx0", 4, 0, 1), -1);
}
