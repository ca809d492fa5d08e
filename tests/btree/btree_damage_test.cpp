// Damaged files: truncated headers, impossible header values, nodes with bad counts, cycles
// and child numbers past the end. Nothing crashes or hangs; each call gives its failure result
// and the checker names the fault.
#include <cstring>
#include <random>

#include "btree/check.h"
#include "fixture.h"

namespace {

// Small keys keep the tree easy to patch by hand. With kKey at 4 the node length 14k+89 comes to
// 145, the value the header damage below moves to 146.
constexpr size_t kKey = 4;
constexpr size_t kRec = testsupport::node_length(kKey);

// Big-endian, so that comparing the bytes gives the numeric order: 255 is 00 00 00 FF and 256 is
// 00 00 01 00. Low byte first, 256 would sort below 255 and the ascending inserts would not be
// ascending.
std::vector<unsigned char> key4(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v)};
}

// A row of a table of damage: the bytes written over the sound file at `off`, and what the
// checker's fault says.
struct Patch {
    // Labels the row in failure output. ImpossibleHeaderValuesOpenButEveryUseFails also looks for
    // the word "suffix" in it to pick one row, so rewording that row changes what is tested.
    const char* what;
    size_t off;
    std::vector<unsigned char> bytes;
    // A substring is enough: mentions() looks for it in each fault the checker reports.
    std::string fault;
};

class Damage : public TempDir {
protected:
    std::string idx;
    // Builds the sound file every test starts from: keys 1 to 400, each stored with its own value
    // as record number, so a lookup of 123 must give 123. The index is closed before the check so
    // that the file on disk is complete.
    void SetUp() override {
        TempDir::SetUp();
        idx = path("D.nx0");
        const int16_t h = makeIndex("D.nx0", 4, 0, 0);
        ASSERT_GE(h, 0);
        for (uint32_t k = 1; k <= 400; ++k) ASSERT_EQ(lioInsert(h, key4(k).data(), static_cast<int32_t>(k)), static_cast<int32_t>(k));
        ASSERT_EQ(lioClose(h), 0);
        CheckReport rep;
        ASSERT_EQ(ndxCheckFile(idx.c_str(), rep), 0);
        // The tests reach a leaf by taking the left child of the root twice. That holds only at
        // height 3, so a change of key count that alters the height has to stop here.
        ASSERT_EQ(rep.height, 3);
    }
    // Read from the file at each call, not remembered, so the tests take their node numbers before
    // they damage anything.
    int32_t root() { return le32(bytes(idx), testsupport::kOffRoot); }
    // A node starts with its one-byte count, and the leftmost child follows as three bytes, high
    // byte first. The header's numbers are low byte first, hence le32 in root() and be24 here.
    int32_t leftChildOf(int32_t n) { return be24(bytes(idx), testsupport::node_at(n, kKey) + 1); }

    // Every index call on the damaged file: none may crash or hang, and each gives one of
    // the results it may give. Returns how many gave their failure result.
    int exercise(int16_t h) {
        int failed = 0;
        unsigned char out[4];
        const auto k = key4(123);
        // A braced list is evaluated left to right, so the calls run in the order written and the
        // cursor calls follow one another. The insert and the deletes may change the file, so a
        // caller that wants the checker's view of the bare damage must ask for it first.
        const int32_t results[] = {lioSearch(h, k.data()), lioFirst(h, out), lioNext(h, out), lioNext(h, out),
                                   lioLast(h, out),        lioPrev(h, out),  lioSrPrtl(h, k.data(), out),
                                   lioInsert(h, key4(4000).data(), 4000), lioDelete(h, key4(17).data()),
                                   lioDelete(h, nullptr)};
        for (int32_t r : results) {
            EXPECT_GE(r, -1);
            failed += r == -1;
        }
        // Kept out of the count because its failure result is 0, not -1. Key 123 was stored with
        // record 123, so no other number is acceptable.
        const int32_t s = lioSerNum(h, k.data(), 123);
        EXPECT_TRUE(s == 0 || s == 123);
        return failed;
    }
    // The sound file `good` again, with the patch written over it.
    void damage(const std::vector<unsigned char>& good, const Patch& c) {
        // The whole sound file goes back first, so the damage of one row does not pile up on the
        // next.
        putBytes(idx, 0, good);
        putBytes(idx, c.off, c.bytes);
    }
    std::vector<std::string> faults() {
        CheckReport rep;
        // The checker gives 0 for a sound file, 1 when it found faults and -1 when it could not
        // read the header. This helper is therefore only for files that open but are damaged.
        EXPECT_EQ(ndxCheckFile(idx.c_str(), rep), 1);
        return fault_texts(rep.faults);
    }
};

// One patch can raise several faults, in an order the tests do not fix, so a match in any of them
// counts.
bool mentions(const std::vector<std::string>& faults, const std::string& text) {
    for (const auto& f : faults)
        if (f.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(Damage, TruncatedHeaderDoesNotOpen) {
    // Longest first, since the same file is cut again on each pass: every length is a real cut and
    // no pass extends the file.
    for (off_t len : {197, 100, 0}) {
        truncateTo(idx, len);
        EXPECT_EQ(lioOpen(idx.c_str()), -1) << len;
        EXPECT_EQ(lioBadOpen(idx.c_str()), -1) << len;
        CheckReport rep;
        EXPECT_EQ(ndxCheckFile(idx.c_str(), rep), -1);
    }
    // None of the failed opens, plain or repair, may leave a slot taken.
    for (int16_t h = 0; h < kMaxFiles; ++h) EXPECT_EQ(lioIRec(h), nullptr);
}

// Each row spoils one header field, written low byte first: F0 FF is key length -16, and 146
// misses the 145 that four-byte keys call for. Opening must still work, while all ten calls
// counted by exercise() must fail.
TEST_F(Damage, ImpossibleHeaderValuesOpenButEveryUseFails) {
    static const Patch cases[] = {
        {"key length 0", 0, {0, 0}, "key length"},
        {"key length 21", 0, {21, 0}, "key length"},
        {"key length negative", 0, {0xF0, 0xFF}, "key length"},
        {"node length not 14k+89", 6, {146, 0}, "node length"},
        {"node length 0", 6, {0, 0}, "node length"},
        {"a record file", 2, {6, 0}, "record file"},
        {"duplicates without room for the suffix", 91, {1, 0}, "key length"},
    };
    const auto good = bytes(idx);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        damage(good, c);
        // The duplicates flag alone would leave a valid index, as four-byte keys have room for the
        // three-byte suffix. Key length 3 leaves nothing for the user key, and the node length
        // becomes 14*3+89 = 131 so that the key length is the fault found, not a length mismatch.
        if (std::string(c.what).find("suffix") != std::string::npos) putBytes(idx, 0, {3, 0, 0, 0, 0, 0, 131, 0});
        const int16_t h = lioBadOpen(idx.c_str());
        ASSERT_GE(h, 0) << "the repair must be able to open it";
        EXPECT_EQ(exercise(h), 10);
        EXPECT_EQ(lioRelease(h), 0);
        EXPECT_TRUE(mentions(faults(), c.fault));
    }
}

TEST_F(Damage, RecordFileWithImpossibleLengthOpensButTransfersFail) {
    const std::string p = path("B.DT");
    ASSERT_EQ(lioCreat(p.c_str(), 50, 6, 0), 0);
    // The lengths are 0 and, from FB FF low byte first, -5. Neither can size a transfer, so reads
    // and writes report 0 bytes and the free chain calls report -1.
    for (std::vector<unsigned char> len : {std::vector<unsigned char>{0, 0}, {0xFB, 0xFF}}) {
        putBytes(p, 6, len);
        const int16_t h = lioBadOpen(p.c_str());
        ASSERT_GE(h, 0);
        unsigned char buf[64] = {};
        EXPECT_EQ(lioRead(h, 1, buf), 0);
        EXPECT_EQ(lioWrite(h, 1, buf), 0);
        EXPECT_EQ(lioAvl(h), -1);
        EXPECT_EQ(lioFree(h, 1), -1);
        EXPECT_EQ(lioRelease(h), 0);
    }
}

// The nodes are taken down the left edge, root, inner and leaf, which is the path lioFirst
// follows, so damage there cannot go unnoticed by every call.
TEST_F(Damage, BadNodesFailTheCallsAndTheCheckerNamesThem) {
    const auto good = bytes(idx);
    const int32_t r = root();
    const int32_t inner = leftChildOf(r);
    const int32_t leaf = leftChildOf(inner);
    // Child numbers inside a node are three bytes, high byte first. The root number in the header,
    // in the last row, is four bytes, low byte first.
    const auto be3 = [](int32_t v) {
        return std::vector<unsigned char>{static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                          static_cast<unsigned char>(v)};
    };
    const Patch cases[] = {
        {"root count 15", testsupport::node_at(r, kKey), {15}, "count 15"},
        {"root count 255", testsupport::node_at(r, kKey), {255}, "count 255"},
        {"leaf count 0", testsupport::node_at(leaf, kKey), {0}, "count 0"},
        {"cycle back to the root", testsupport::node_at(inner, kKey) + 1, be3(r), "reached twice"},
        {"child loops onto itself", testsupport::node_at(inner, kKey) + 1, be3(inner), "reached twice"},
        {"child past the end", testsupport::node_at(r, kKey) + 1, be3(0xFFFFFF), "outside the file"},
        {"root number past the end", 24, {0xFF, 0xFF, 0, 0}, "outside the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        damage(good, c);
        // The checker runs before exercise(), whose insert and deletes could write to the file and
        // alter the damage being named.
        const auto found = faults();
        EXPECT_TRUE(mentions(found, c.fault)) << (found.empty() ? "" : found[0]);
        const int16_t h = lioBadOpen(idx.c_str());
        ASSERT_GE(h, 0);
        EXPECT_GT(exercise(h), 0);
        EXPECT_EQ(lioRelease(h), 0);
    }
}

TEST_F(Damage, CheckerNamesFaultsThatLeaveTheCallsWorking) {
    const auto good = bytes(idx);
    const int32_t leaf = leftChildOf(leftChildOf(root()));
    // The first key lies after the count byte and the three-byte child number. The next is 10
    // bytes on: four of key and six that belong to the entry.
    const size_t key0 = testsupport::node_at(leaf, kKey) + 4, key1 = key0 + 10;
    const std::vector<unsigned char> first(good.begin() + static_cast<long>(key0), good.begin() + static_cast<long>(key0) + 4);
    const std::vector<unsigned char> second(good.begin() + static_cast<long>(key1), good.begin() + static_cast<long>(key1) + 4);
    // The keys run only to 400, so 00 00 7F 00, which is 32512, is above any bound a parent can
    // hold. The keyCount row writes 0x018F, 399 instead of 400.
    const Patch cases[] = {
        {"two keys swapped", key0, second, "keys out of order"},
        {"key above its parent's bound", key0, {0, 0, 0x7F, 0}, "parent's bound"},
        {"keyCount off by one", 16, {0x8F, 1, 0, 0}, "keyCount"},
        {"recsUsed off by one", 12, {static_cast<unsigned char>(good[12] + 1), good[13], 0, 0}, "recsUsed"},
        {"leaf count 6", testsupport::node_at(leaf, kKey), {6}, "count 6 below 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        damage(good, c);
        // A swap needs two writes and a Patch holds one. The row is recognised by its bytes, and
        // the first key goes where the second was; without this the leaf would hold the same key
        // twice.
        if (c.bytes == second) putBytes(idx, key1, first);
        const auto found = faults();
        EXPECT_TRUE(mentions(found, c.fault)) << (found.empty() ? "" : found[0]);
    }
    // A record that is neither a node nor on the free chain.
    putBytes(idx, 0, good);
    // One node length of zeros past the old end adds exactly one whole record that nothing refers
    // to.
    putBytes(idx, good.size(), std::vector<unsigned char>(kRec, 0));
    EXPECT_TRUE(mentions(faults(), "neither in the tree nor on the free chain"));
}

TEST_F(Damage, FreeChainLeadingToALiveNodeIsNotHandedOut) {
    const int32_t leaf = leftChildOf(leftChildOf(root()));
    // Makes a leaf still in use the head of the free chain. One byte is enough for its number, as
    // a tree of 400 keys has far fewer than 256 nodes.
    putBytes(idx, 20, {static_cast<unsigned char>(leaf), 0, 0, 0});
    EXPECT_TRUE(mentions(faults(), "in the tree"));
    const int16_t h = lioBadOpen(idx.c_str());
    ASSERT_GE(h, 0);
    const int32_t used = lioIRec(h)->recsUsed;
    int32_t r = 0;
    // Keys above every stored one fill the rightmost leaf until it must split.
    for (uint32_t k = 0; k < 16 && r != -1; ++k) r = lioInsert(h, key4(500 + k).data(), 1000 + static_cast<int32_t>(k));
    EXPECT_EQ(r, -1);
    // The refused split must leave the header as it was: taking the leaf off the chain or counting
    // it again would add a second fault to the first.
    EXPECT_EQ(lioIRec(h)->freeHead, leaf);
    EXPECT_EQ(lioIRec(h)->recsUsed, used);
    EXPECT_EQ(lioRelease(h), 0);
}

TEST_F(Damage, StoredCursorOfAnyDepthIsNotTrusted) {
    for (int16_t depth : {int16_t{11}, int16_t{-4}, int16_t{0}, int16_t{0x7FFF}}) {
        const int16_t h = lioOpen(idx.c_str());
        ASSERT_GE(h, 0);
        // Planted straight in the open file's header: too deep, negative, empty and the largest
        // int16_t. Next and previous must refuse all of them, and lioFirst must still work, since
        // it finds its own way down from the root and gives record 1.
        lioIRec(h)->depth = depth;
        unsigned char out[4];
        EXPECT_EQ(lioNext(h, out), -1) << depth;
        EXPECT_EQ(lioPrev(h, out), -1) << depth;
        EXPECT_EQ(lioFirst(h, out), 1);
        ASSERT_EQ(lioClose(h), 0);
    }
}

TEST_F(Damage, RandomByteDamageNeverCrashes) {
    const auto good = bytes(idx);
    // The fixed seed makes every run damage the same bytes, so a failing trial can be repeated.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 150; ++trial) {
        auto bad = good;
        const int flips = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < flips; ++i) {
            // Most damage lands in the nodes; some in the header's counters and root.
            const size_t at = rng() % 4 == 0 ? 12 + rng() % 20 : testsupport::kHdr + rng() % (bad.size() - testsupport::kHdr);
            bad[at] = static_cast<unsigned char>(rng());
        }
        putBytes(idx, 0, bad);
        CheckReport rep;
        // Either 0 or 1 will do, because a random byte can equal the one it replaces. Only -1 is
        // wrong, as the header is still whole.
        EXPECT_GE(ndxCheckFile(idx.c_str(), rep), 0);
        const int16_t h = lioBadOpen(idx.c_str());
        ASSERT_GE(h, 0);
        // The count of failures is ignored, since it depends on where the damage fell. The range
        // checks inside exercise() still apply.
        exercise(h);
        lioRelease(h);
    }
}

}  // namespace
