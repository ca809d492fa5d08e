// Byte-exact file contents: headers at creation, freed records, node records, and the tree
// shapes that insertion and deletion leave behind.
#include <algorithm>
#include <cstring>

#include "btree/system.h"
#include "fixture.h"

namespace {

// One decoded node entry. On disk it takes kK + 6 bytes: the key, then child and rec as three-byte
// big-endian numbers. child leads to the keys above this one and is 0 in a leaf.
struct Entry {
    uint32_t key;
    int32_t child;
    int32_t rec;
};
// A decoded node record: a count byte, the three-byte pointer to the subtree below the first key,
// then the entries from offset 4.
struct DNode {
    int count;
    int32_t left;
    std::vector<Entry> e;
};

constexpr int kK = 4;  // keys are 4-byte big-endian numbers, so byte order is numeric order

std::vector<unsigned char> key4(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v)};
}

DNode node(const std::vector<unsigned char>& file, int32_t n) {
    // With four-byte keys a record has 14 * 4 + 89 = 145 bytes. Fourteen entries of 10 bytes after
    // the 4-byte head end at 144, inside the record.
    const size_t recLen = 14 * kK + 89;
    const size_t at = testsupport::record_at(n, recLen);
    EXPECT_GE(file.size(), at + recLen) << "node " << n;
    DNode d{file[at], be24(file, at + 1), {}};
    // The limit of 14 keeps a corrupt count byte from carrying the loop into the next record.
    for (int i = 0; i < d.count && i < 14; ++i) {
        const size_t e = at + 4 + static_cast<size_t>(i) * (kK + 6);
        // The first byte is made unsigned 32-bit before the shift, because 0x80 or more shifted by
        // 24 would not fit in int.
        const uint32_t key = (uint32_t(file[e]) << 24) | (file[e + 1] << 16) | (file[e + 2] << 8) | file[e + 3];
        d.e.push_back({key, be24(file, e + kK), be24(file, e + kK + 3)});
    }
    return d;
}

std::vector<uint32_t> keysOf(const DNode& d) {
    std::vector<uint32_t> k;
    for (const Entry& e : d.e) k.push_back(e.key);
    return k;
}

// Both ends are included: range(10, 70, 10) gives seven keys. The step must not be 0, and one more
// step past the end must not wrap x, or the loop goes on.
std::vector<uint32_t> range(uint32_t from, uint32_t to, uint32_t step = 1) {
    std::vector<uint32_t> v;
    for (uint32_t x = from; x <= to; x += step) v.push_back(x);
    return v;
}

class Format : public TempDir {
protected:
    std::string idx;
    int16_t h = -1;

    // The key doubles as the record number, so a test can tell whether rec moved along with its
    // key. The keys go in as listed, and that order decides which node gets which number.
    void openTree(const std::vector<uint32_t>& keys) {
        idx = path("T.nx0");
        h = makeIndex("T.nx0", kK, 0, 0);
        ASSERT_GE(h, 0);
        for (uint32_t k : keys) ASSERT_EQ(lioInsert(h, key4(k).data(), static_cast<int32_t>(k)), static_cast<int32_t>(k));
    }
    std::vector<unsigned char> flushed() {
        EXPECT_EQ(lioFlush(h), 0);
        return bytes(idx);
    }
};

TEST_F(Format, CreatedHeadersHoldExactlyTheGivenFields) {
    // Bit 0x80 of the type or a nonzero dup asks for duplicates. Either adds 3 suffix bytes to a
    // key, so 17 becomes 20 and 5 becomes 8, and the record length is 14 * keyLen + 89, so 20
    // gives 369. Type 6 differs: the given length is the record length, and dup sets the flag
    // without adding a suffix.
    static const struct {
        int16_t len, type, dup;
        int16_t keyLen, typeStored, recLen, dupFlag;
    } cases[] = {
        {17, 0x81, 0, 20, 1, 369, 1},
        {20, 1, 0, 20, 1, 369, 0},
        {100, 6, 0, 100, 6, 100, 0},
        {5, 0, 1, 8, 0, 14 * 8 + 89, 1},
        {9, 6, 1, 9, 6, 9, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Appended, not "F" + to_string(): GCC 12's optimiser warns falsely (-Wrestrict) on that form.
        std::string name = "F";
        name += std::to_string(n++);
        const std::string p = path(name);
        ASSERT_EQ(lioCreat(p.c_str(), c.len, c.type, c.dup), 0);
        std::vector<unsigned char> want(testsupport::kHdr, 0);
        want[0] = static_cast<unsigned char>(c.keyLen);
        want[2] = static_cast<unsigned char>(c.typeStored);
        want[4] = 7;
        want[6] = static_cast<unsigned char>(c.recLen & 0xFF);
        want[7] = static_cast<unsigned char>(c.recLen >> 8);
        want[91] = static_cast<unsigned char>(c.dupFlag);
        std::memcpy(want.data() + 97, p.c_str(), p.size());
        EXPECT_EQ(bytes(p), want) << p;
    }
}

TEST_F(Format, CreationRefusesWhatCouldNotBeServed) {
    const std::string longName = path(std::string(64, 'x'));
    // A key may have 20 bytes with its suffix counted, so 18 fails once duplicates add 3, while 17
    // passes in the test above. Type 6 needs 9 bytes or more: a freed record holds a 5-byte marker
    // and a 4-byte link.
    static const struct {
        int16_t len, type, dup;
    } cases[] = {{18, 0x81, 0}, {18, 1, 1}, {21, 1, 0}, {0, 1, 0}, {-3, 0, 0}, {8, 6, 0}, {0, 6, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(lioCreat(path("R").c_str(), c.len, c.type, c.dup), -1) << c.len << " " << c.type;
        EXPECT_EQ(exist(path("R").c_str()), 0);
    }
    EXPECT_EQ(lioCreat(longName.c_str(), 10, 6, 0), -1);
    EXPECT_EQ(exist(longName.c_str()), 0);

    ASSERT_EQ(lioCreat(path("E").c_str(), 10, 6, 0), 0);
    putBytes(path("E"), testsupport::kHdr, {1, 2, 3});
    EXPECT_EQ(lioCreat(path("e").c_str(), 10, 6, 0), -1) << "an existing file in another case is not overwritten";
    // 201 is the 198-byte header plus the three bytes put after it; an overwritten file would be
    // back at 198.
    EXPECT_EQ(bytes(path("E")).size(), 201u);
}

TEST_F(Format, FreedRecordHoldsMarkerAndLittleEndianLink) {
    ASSERT_EQ(lioCreat(path("M.DT").c_str(), 100, 6, 0), 0);
    const int16_t m = lioOpen(path("M.DT").c_str());
    ASSERT_GE(m, 0);
    std::vector<unsigned char> rec(100, 'r');
    for (int32_t n = 1; n <= 300; ++n) {
        ASSERT_EQ(lioAvl(m), n);
        ASSERT_EQ(lioWrite(m, n, rec.data()), 100);
    }
    ASSERT_EQ(lioFree(m, 5), 0);
    // This points at the header the library itself works on, so setting freeHead through it
    // changes the link that the next lioFree stores.
    IRec* hdr = lioIRec(m);
    EXPECT_EQ(hdr->recsUsed, 299);
    EXPECT_EQ(hdr->freeHead, 5);
    hdr->freeHead = 258;  // a link of 258 is stored as 02 01 00 00
    ASSERT_EQ(lioFree(m, 7), 0);
    ASSERT_EQ(lioFlush(m), 0);
    const auto b = bytes(path("M.DT"));
    std::vector<unsigned char> want(100, 0);
    const unsigned char head[] = {0x1B, 0x64, 0x65, 0x6C, 0x1B};
    std::memcpy(want.data(), head, 5);
    // Record n starts (n - 1) * 100 bytes after the header, so record 5 is at 400. It was freed
    // first, so its link is 0, and its old data is zeroed.
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + testsupport::kHdr + 400, b.begin() + testsupport::kHdr + 500), want);
    want[5] = 2;
    want[6] = 1;
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + testsupport::kHdr + 600, b.begin() + testsupport::kHdr + 700), want);
    EXPECT_EQ(le32(b, testsupport::kOffFreeHead), 7);
    EXPECT_EQ(le32(b, testsupport::kOffRecsUsed), 298);
}

TEST_F(Format, FreeChainIsLastFreedFirstAndRefusesDoubleFreeAndLiveHead) {
    ASSERT_EQ(lioCreat(path("M.DT").c_str(), 20, 6, 0), 0);
    const int16_t m = lioOpen(path("M.DT").c_str());
    std::vector<unsigned char> rec(20, 'x');
    for (int32_t n = 1; n <= 10; ++n) ASSERT_EQ(lioWrite(m, lioAvl(m), rec.data()), 20);
    ASSERT_EQ(lioFree(m, 5), 0);
    ASSERT_EQ(lioFree(m, 9), 0);
    IRec* hdr = lioIRec(m);
    // The chain is now 9, 5. Since 5 is not its head, comparing with freeHead alone would miss
    // this second free. The refusal changes neither the head nor the count.
    EXPECT_EQ(lioFree(m, 5), -1) << "double free";
    EXPECT_EQ(hdr->freeHead, 9);
    EXPECT_EQ(hdr->recsUsed, 8);
    EXPECT_EQ(lioAvl(m), 9);
    EXPECT_EQ(lioAvl(m), 5);
    EXPECT_EQ(lioAvl(m), 11);
    hdr->freeHead = 3;  // live data, not a freed record
    // The head must prove to be a freed record before it is handed out; otherwise the caller would
    // be given record 3 and write over live data. A failure leaves the head and the count alone.
    EXPECT_EQ(lioAvl(m), -1);
    EXPECT_EQ(hdr->freeHead, 3);
    EXPECT_EQ(hdr->recsUsed, 11);
    hdr->freeHead = 500;  // past the end
    EXPECT_EQ(lioAvl(m), -1);
    EXPECT_EQ(hdr->recsUsed, 11);
    hdr->freeHead = 0;
}

TEST_F(Format, ThreeByteNumbers) {
    unsigned char p[3];
    // The top byte is dropped: 0x01020304 is stored as 02 03 04.
    ltoc((1 << 24) + (2 << 16) + (3 << 8) + 4, p);
    EXPECT_EQ(std::vector<unsigned char>(p, p + 3), (std::vector<unsigned char>{2, 3, 4}));
    const unsigned char ff[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ctol(ff), (1 << 24) - 1);
    for (int32_t v : {0, 1, 255, 256, 65535, 65536, 0xABCDEF}) {
        ltoc(v, p);
        EXPECT_EQ(ctol(p), v);
    }
}

TEST_F(Format, LeafOfTwoFiveByteKeys) {
    const int16_t h5 = makeIndex("L.nx0", 5, 0, 0);
    ASSERT_GE(h5, 0);
    ASSERT_EQ(lioIRec(h5)->recLen, 159);
    ASSERT_EQ(lioInsert(h5, "BBBBB", 9), 9);
    ASSERT_EQ(lioInsert(h5, "AAAAA", 7), 7);
    ASSERT_EQ(lioClose(h5), 0);
    const auto b = bytes(path("L.nx0"));
    ASSERT_EQ(b.size(), testsupport::kHdr + 159u);
    // A count of 2, a left pointer of 0, then two entries of 5 + 3 + 3 bytes: 4 + 2 * 11 = 26
    // bytes. The rest of the record is not compared.
    const std::vector<unsigned char> want = {2,    0,    0,    0,    0x41, 0x41, 0x41, 0x41, 0x41, 0, 0, 0, 0, 0, 7,
                                             0x42, 0x42, 0x42, 0x42, 0x42, 0,    0,    0,    0,    0, 9};
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + testsupport::kHdr, b.begin() + testsupport::kHdr + 26), want);
}

TEST_F(Format, FirstInsertionMakesRootNodeOne) {
    openTree({42});
    const IRec* hdr = lioIRec(h);
    // Records are numbered from 1, which leaves 0 free to mean no root, no child or the end of the
    // free chain.
    EXPECT_EQ(hdr->root, 1);
    EXPECT_EQ(hdr->keyCount, 1);
    EXPECT_EQ(hdr->recsUsed, 1);
    const DNode r = node(flushed(), 1);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.left, 0);
    ASSERT_EQ(r.e.size(), 1u);
    EXPECT_EQ(r.e[0].key, 42u);
    EXPECT_EQ(r.e[0].rec, 42);
    EXPECT_EQ(r.e[0].child, 0);
}

// A leaf holds 14 keys. The fifteenth splits it as if all 15 stood in line: the eighth, 80, moves
// up into a new root, node 3, seven keys stay in node 1 and seven go to node 2. Key 80 is then in
// the root alone, with its own record number.
TEST_F(Format, FifteenthKeySplitsTheRootLeaf) {
    // Each order puts the fifteenth key at another place of the split, the middle one included.
    static const struct {
        const char* what;
        std::vector<uint32_t> first14;
        uint32_t fifteenth;
    } cases[] = {
        {"new key first", range(20, 150, 10), 10},
        {"new key last", range(10, 140, 10), 150},
        {"new key in the middle", {10, 20, 30, 40, 50, 60, 70, 90, 100, 110, 120, 130, 140, 150}, 80},
        {"new key in the left half", {10, 20, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150}, 30},
        {"new key in the right half", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 130, 140, 150}, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> keys = c.first14;
        std::reverse(keys.begin(), keys.end());
        keys.push_back(c.fifteenth);
        openTree(keys);
        EXPECT_EQ(lioIRec(h)->root, 3);
        EXPECT_EQ(lioIRec(h)->recsUsed, 3);
        const auto b = flushed();
        const DNode root = node(b, 3), left = node(b, 1), right = node(b, 2);
        EXPECT_EQ(root.count, 1);
        EXPECT_EQ(root.left, 1);
        EXPECT_EQ(keysOf(root), std::vector<uint32_t>{80});
        EXPECT_EQ(root.e[0].child, 2);
        EXPECT_EQ(root.e[0].rec, 80);
        EXPECT_EQ(keysOf(left), range(10, 70, 10));
        EXPECT_EQ(keysOf(right), range(90, 150, 10));
        for (const DNode* d : {&left, &right}) {
            EXPECT_EQ(d->left, 0);
            for (const Entry& e : d->e) {
                EXPECT_EQ(e.child, 0);
                EXPECT_EQ(e.rec, static_cast<int32_t>(e.key));
            }
        }
        // The next case builds its tree under the same file name, so this one has to be closed and
        // deleted first.
        ASSERT_EQ(lioClose(h), 0);
        ASSERT_EQ(file_delete(idx.c_str()), 0);
    }
}

// Each case starts with 10..70 in node 1, 80 in root node 3 and 90..150 in node 2. A leaf below
// the root needs 7 keys. Borrowing evens out the siblings instead of moving one key: 6 on the
// left, the separator and 10 on the right are 17 keys, shared out as 8, 1 and 8. When the sibling
// has just 7, a merge puts 6 + 1 + 7 = 14 keys into one node.
TEST_F(Format, DeletionBorrowsMergesAndShrinks) {
    static const struct {
        const char* what;
        std::vector<uint32_t> extra;  // inserted after 10..150
        uint32_t del;
        std::vector<uint32_t> root, left, right;  // keys of nodes 3, 1, 2 afterwards (root 3)
        int32_t root_no;
    } cases[] = {
        {"leaf of 8 keeps 7", {160}, 160, {80}, range(10, 70, 10), range(90, 150, 10), 3},
        {"borrow from the right sibling of 10", {160, 170, 180}, 10, {100}, range(20, 90, 10), range(110, 180, 10), 3},
        {"borrow from the left sibling of 9", {15, 25}, 90, {70}, {10, 15, 20, 25, 30, 40, 50, 60}, {80, 100, 110, 120, 130, 140, 150}, 3},
        {"inner key replaced by its predecessor", {15}, 80, {70}, {10, 15, 20, 30, 40, 50, 60}, range(90, 150, 10), 3},
        {"merge empties the root, which gives way", {}, 10, {}, range(20, 150, 10), {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> keys = range(10, 150, 10);
        keys.insert(keys.end(), c.extra.begin(), c.extra.end());
        openTree(keys);
        const int32_t count = lioIRec(h)->keyCount;
        EXPECT_EQ(lioDelete(h, key4(c.del).data()), static_cast<int32_t>(c.del));
        EXPECT_EQ(lioIRec(h)->keyCount, count - 1);
        EXPECT_EQ(lioIRec(h)->root, c.root_no);
        EXPECT_EQ(lioIRec(h)->depth, 0);
        const auto b = flushed();
        if (c.root_no == 3) {
            EXPECT_EQ(keysOf(node(b, 3)), c.root);
            EXPECT_EQ(node(b, 3).left, 1);
            EXPECT_EQ(node(b, 3).e[0].child, 2);
            EXPECT_EQ(keysOf(node(b, 2)), c.right);
            EXPECT_EQ(lioIRec(h)->recsUsed, 3);
        } else {
            // Node 2 was merged away, then the empty root 3: the chain is 3, 2.
            EXPECT_EQ(lioIRec(h)->recsUsed, 1);
            EXPECT_EQ(lioIRec(h)->freeHead, 3);
            // With records of 145 bytes, record 3 starts two records after the header. It links to
            // 2, and record 2 ends the chain with 0.
            EXPECT_EQ(le32(b, testsupport::kHdr + 2 * 145 + testsupport::kOffDeletedLink), 2);
            EXPECT_EQ(le32(b, testsupport::kHdr + 1 * 145 + testsupport::kOffDeletedLink), 0);
        }
        // This holds for both outcomes: node 1 is either the left leaf or, after the merge, the
        // root.
        EXPECT_EQ(keysOf(node(b, 1)), c.left);
        EXPECT_EQ(lioSearch(h, key4(c.del).data()), 0);
        ASSERT_EQ(lioClose(h), 0);
        ASSERT_EQ(file_delete(idx.c_str()), 0);
    }
}

TEST_F(Format, DeletingTheOnlyKeyFreesTheRoot) {
    openTree({5});
    EXPECT_EQ(lioDelete(h, key4(5).data()), 5);
    const IRec* hdr = lioIRec(h);
    EXPECT_EQ(hdr->root, 0);
    EXPECT_EQ(hdr->keyCount, 0);
    EXPECT_EQ(hdr->recsUsed, 0);
    EXPECT_EQ(hdr->freeHead, 1);
    EXPECT_EQ(lioSearch(h, key4(5).data()), 0);
    // The next insertion takes its root from the chain.
    EXPECT_EQ(lioInsert(h, key4(6).data(), 6), 6);
    EXPECT_EQ(hdr->root, 1);
    EXPECT_EQ(hdr->freeHead, 0);
}

}  // namespace
