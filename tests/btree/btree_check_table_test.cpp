// The index checker against one small two-level tree, one damage at a time: each damage gives
// exactly the findings listed, whether the file is read whole or node by node.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "btree/check.h"
#include "btree/check_content.h"
#include "fixture.h"

namespace {

constexpr int kKey = 4;
constexpr size_t kRec = testsupport::node_length(kKey);

using Bytes = std::vector<unsigned char>;

std::vector<unsigned char> key4(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v)};
}

size_t keyAt(int32_t n, int i) { return testsupport::entry_at(n, kKey, i); }
size_t childAt(int32_t n, int i) { return keyAt(n, i) + kKey; }

void put24(Bytes& b, size_t at, int32_t v) {
    b.at(at) = static_cast<unsigned char>(v >> 16);
    b.at(at + 1) = static_cast<unsigned char>(v >> 8);
    b.at(at + 2) = static_cast<unsigned char>(v);
}
void put32le(Bytes& b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + static_cast<size_t>(i)) = static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * i));
}
void copyKey(Bytes& b, size_t to, size_t from) { std::memcpy(&b.at(to), &b.at(from), kKey); }

// A node appended at the end of the file; its number.
int32_t appendNode(Bytes& b, int32_t leftChild, const std::vector<std::pair<uint32_t, int32_t>>& entries) {
    const auto n = static_cast<int32_t>((b.size() - testsupport::kHdr) / kRec + 1);
    b.resize(b.size() + kRec, 0);
    b.at(testsupport::node_at(n, kKey)) = static_cast<unsigned char>(entries.size());
    put24(b, testsupport::node_at(n, kKey) + 1, leftChild);
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto k = key4(entries[i].first);
        std::memcpy(&b.at(keyAt(n, static_cast<int>(i))), k.data(), kKey);
        put24(b, childAt(n, static_cast<int>(i)), entries[i].second);
        put24(b, childAt(n, static_cast<int>(i)) + 3, 7);
    }
    return n;
}

// A damage done to the bytes of a sound file, and the findings it must give.
struct Damage {
    std::string what;
    std::function<void(Bytes&)> damage;
    std::vector<std::string> want;
};

// Both ways of reading the file: whole (the default limit) and node by node (limit 0).
const int64_t kPaths[] = {-1, 0};
const char* pathName(int64_t limit) { return limit < 0 ? "read whole" : "read node by node"; }

class CheckTable : public TempDir {
protected:
    std::string idx;
    Bytes good;
    int32_t root = 0;
    int rootCount = 0;
    std::vector<int32_t> child;  // the root's children, leftChild first
    int32_t lastFree = 0;        // the end of the free chain

    // The index's key type and the key of its k-th insertion, in increasing order of the type.
    virtual int16_t keyType() const { return 0; }
    virtual Bytes keyOf(uint32_t k) const { return key4(10 * k); }

    void SetUp() override {
        TempDir::SetUp();
        idx = path("T.nx0");
        const int16_t h = makeIndex("T.nx0", kKey, keyType(), 0);
        ASSERT_GE(h, 0);
        for (uint32_t k = 1; k <= 120; ++k)
            ASSERT_EQ(lioInsert(h, keyOf(k).data(), static_cast<int32_t>(k)), static_cast<int32_t>(k));
        // Emptying the first leaves merges them: the index gets a free chain.
        for (uint32_t k = 1; k <= 20; ++k) ASSERT_GT(lioDelete(h, keyOf(k).data()), 0);
        ASSERT_EQ(lioClose(h), 0);
        good = bytes(idx);
        root = le32(good, testsupport::kOffRoot);
        rootCount = good.at(testsupport::node_at(root, kKey));
        for (int i = 0; i <= rootCount; ++i) child.push_back(be24(good, i == 0 ? testsupport::node_at(root, kKey) + 1 : childAt(root, i - 1)));
        for (int32_t r = le32(good, testsupport::kOffFreeHead); r != 0; r = le32(good, testsupport::node_at(r, kKey) + testsupport::kOffDeletedLink)) lastFree = r;
        CheckReport rep;
        ASSERT_EQ(ndxCheckFile(idx.c_str(), rep), 0)
            << (rep.faults.empty() ? std::string() : fault_text(rep.faults[0]));
        ASSERT_EQ(rep.height, 2);
        ASSERT_GE(rootCount, 7) << "the root must be able to stand one level down";
        ASSERT_NE(lastFree, 0);
    }
    void TearDown() override {
        ndxSetWholeFileLimit(-1);
        ndxSetLevelWalkMinimum(-1);
        TempDir::TearDown();
    }
    int countOf(int32_t n) const { return good.at(testsupport::node_at(n, kKey)); }
    std::string node(int32_t n) const { return "node " + std::to_string(n); }

    void write(const Bytes& b) {
        truncateTo(idx, 0);
        putBytes(idx, 0, b);
    }
    std::vector<std::string> check(int64_t limit) {
        ndxSetWholeFileLimit(limit);
        CheckReport rep;
        const int rc = ndxCheckFile(idx.c_str(), rep);
        EXPECT_EQ(rc, rep.faults.empty() ? 0 : 1);
        ndxSetWholeFileLimit(-1);
        return fault_texts(rep.faults);
    }
    // The tree of a small file checked as a large one is: its nodes as the transfers bring
    // them, then the tree over what they left, before any walk of the whole file.
    std::vector<std::string> checkStreamed() {
        const int32_t minimum = ndxSetLevelWalkMinimum(0);
        std::vector<std::string> found = check(-1);
        ndxSetLevelWalkMinimum(minimum);
        return found;
    }
};

TEST_F(CheckTable, EachDamageGivesExactlyItsFindings) {
    const int32_t left = child[0], second = child[1], last = child.back();
    const int leftCount = countOf(left), lastCount = countOf(last);
    const int keys = le32(good, testsupport::kOffKeyCount), used = le32(good, testsupport::kOffRecsUsed);
    const Damage cases[] = {
        {"sound", [](Bytes&) {}, {}},
        {"two equal keys side by side in a leaf",
         [&](Bytes& b) { copyKey(b, keyAt(second, 1), keyAt(second, 0)); },
         {node(second) + " entry 1: keys out of order"}},
        {"a key equal to the lower bound of its subtree",
         [&](Bytes& b) { copyKey(b, keyAt(second, 0), keyAt(root, 0)); },
         {node(second) + " entry 0: keys out of order"}},
        {"a key equal to the upper bound set by its parent",
         [&](Bytes& b) { copyKey(b, keyAt(left, leftCount - 1), keyAt(root, 0)); },
         {node(left) + " entry " + std::to_string(leftCount - 1) + ": key not below its parent's bound"}},
        {"leaves at different depths",
         [&](Bytes& b) {
             // A new root over the old one and a leaf of keys above all others.
             const int32_t leaf = appendNode(b, 0, {{5010, 0}, {5020, 0}, {5030, 0}, {5040, 0}, {5050, 0}, {5060, 0}, {5070, 0}});
             const int32_t top = appendNode(b, root, {{5000, leaf}});
             put32le(b, testsupport::kOffRoot, top);
             put32le(b, testsupport::kOffKeyCount, keys + 8);
             put32le(b, testsupport::kOffRecsUsed, used + 2);
         },
         {"node " + std::to_string((good.size() - testsupport::kHdr) / kRec + 1) + ": leaf at level 2, others at 3"}},
        {"a leaf entry with a child pointer",
         [&](Bytes& b) { put24(b, childAt(left, 2), second); },
         {node(left) + " entry 2: child in a leaf"}},
        {"an inner entry without a child",
         [&](Bytes& b) { put24(b, childAt(root, rootCount - 1), 0); },
         {node(root) + " entry " + std::to_string(rootCount - 1) + ": no child in an inner node",
          "header: keyCount " + std::to_string(keys) + " but " + std::to_string(keys - lastCount) + " entries",
          "header: recsUsed " + std::to_string(used) + " but " + std::to_string(used - 1) + " nodes",
          "record " + std::to_string(last) + ": neither in the tree nor on the free chain"}},
        {"a record on the free chain without the deleted-record marker",
         [&](Bytes& b) { b.at(testsupport::node_at(lastFree, kKey)) = 0; },
         {"record " + std::to_string(lastFree) + ": on the free chain without the deleted-record marker"}},
        {"a free chain that loops back to its head",
         [&](Bytes& b) {
             put32le(b, testsupport::node_at(lastFree, kKey) + testsupport::kOffDeletedLink,
                     le32(good, testsupport::kOffFreeHead));
         },
         {"record " + std::to_string(le32(good, testsupport::kOffFreeHead)) + ": free chain loops"}},
        {"a free chain that leads outside the file",
         [&](Bytes& b) { put32le(b, testsupport::node_at(lastFree, kKey) + testsupport::kOffDeletedLink, 100000); },
         {"record 100000: free chain leads outside the file"}},
        {"bytes after the last whole record",
         [&](Bytes& b) { b.resize(b.size() + 5, 0); },
         {"file: 5 bytes after the last whole record"}},
        {"two records in neither the tree nor the free chain",
         [&](Bytes& b) { b.resize(b.size() + 2 * kRec, 0); },
         {"records " + std::to_string((good.size() - testsupport::kHdr) / kRec + 1) +
          " and 1 more: neither in the tree nor on the free chain"}},
        {"a header that says record file",
         [&](Bytes& b) { b.at(layout::kType) = kRecordFileType; },
         {"header: a record file, not an index"}},
        {"a header whose node length does not go with its key length",
         [&](Bytes& b) { b.at(testsupport::kOffRecLen) = kRec + 1; },
         {"header: node length " + std::to_string(kRec + 1) + ", not " + std::to_string(kRec)}},
        {"a tree node overwritten with the deleted-record format",
         [&](Bytes& b) {
             std::fill(b.begin() + static_cast<long>(testsupport::node_at(second, kKey)), b.begin() + static_cast<long>(testsupport::node_at(second, kKey) + kRec), 0);
             std::memcpy(&b.at(testsupport::node_at(second, kKey)), layout::kDeletedMarker, layout::kMarkerSize);
         },
         {node(second) + ": in the tree but carries the deleted-record marker", node(second) + ": count 27 above 14",
          "header: keyCount " + std::to_string(keys) + " but " + std::to_string(keys - countOf(second)) + " entries"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.damage(b);
        write(b);
        for (int64_t limit : kPaths) EXPECT_EQ(check(limit), c.want) << pathName(limit);
        EXPECT_EQ(checkStreamed(), c.want) << "read in transfers, checked as they go by";
    }
}

// An index with duplicates: every key's suffix is a serial the header has given out. A header
// whose last serial is lowered below the suffixes the tree holds is named at each entry above it.
TEST_F(TempDir, ASuffixAboveTheLastSerialIsAFinding) {
    const std::string idx = path("D.nx0");
    const int16_t h = makeIndex("D.nx0", kKey, 0, 1);
    ASSERT_GE(h, 0);
    // The caller's key holds room for the suffix, which the library fills in.
    Bytes key = key4(42);
    key.resize(kKey + layout::kDupSuffix, 0);
    for (int32_t r = 1; r <= 6; ++r) ASSERT_GT(lioInsert(h, key.data(), r), 0);
    ASSERT_EQ(lioClose(h), 0);
    const Bytes good = bytes(idx);
    const int32_t last = le32(good, layout::kDupSerial);
    ASSERT_EQ(last, 5) << "the first of equal keys has no serial, the five after it 1 to 5";
    for (int64_t limit : kPaths) {
        SCOPED_TRACE(pathName(limit));
        ndxSetWholeFileLimit(limit);
        CheckReport rep;
        EXPECT_EQ(ndxCheckFile(idx.c_str(), rep), 0);
        EXPECT_TRUE(rep.faults.empty()) << rep.faults[0];
        Bytes b = good;
        put32le(b, layout::kDupSerial, last - 2);
        truncateTo(idx, 0);
        putBytes(idx, 0, b);
        CheckReport damaged;
        EXPECT_EQ(ndxCheckFile(idx.c_str(), damaged), 1);
        ASSERT_EQ(damaged.faults.size(), 2u);
        for (const std::string& f : fault_texts(damaged.faults))
            EXPECT_NE(f.find("suffix above the last serial 3"), std::string::npos) << f;
        putBytes(idx, 0, good);
        ndxSetWholeFileLimit(-1);
    }
}

// The two reading paths are really two: node by node takes a read per node.
TEST_F(CheckTable, LimitChoosesTheReadingPath) {
    CheckReport rep;
    for (int64_t limit : kPaths) {
        ndxSetWholeFileLimit(limit);
        file_reset_counts();
        ASSERT_EQ(ndxCheckFile(idx.c_str(), rep), 0) << pathName(limit);
        const long reads = file_counts()[FileOp::Read];
        if (limit < 0) EXPECT_LE(reads, 2) << "the header and the records in one transfer";
        else EXPECT_GT(reads, rep.nodes + rep.freeRecords) << "one read per node and free record";
    }
    // A sound tree checked as its nodes go by is read once: the file is not read whole after.
    ndxSetWholeFileLimit(-1);
    const int32_t minimum = ndxSetLevelWalkMinimum(0);
    file_reset_counts();
    ASSERT_EQ(ndxCheckFile(idx.c_str(), rep), 0);
    EXPECT_LE(file_counts()[FileOp::Read], 2) << "the header and the records in one transfer";
    file_inject_fault(FileOp::Read, 2, EIO);
    EXPECT_EQ(ndxCheckFile(idx.c_str(), rep), -1) << "a transfer that fails as the nodes go by";
    file_clear_faults();
    ndxSetLevelWalkMinimum(minimum);
    // A read that fails makes the file one that cannot be checked, on either path.
    for (int64_t limit : kPaths) {
        ndxSetWholeFileLimit(limit);
        for (long nth : {2L, 5L}) {
            if (limit < 0 && nth > 2) continue;  // read whole, the records are one transfer
            file_inject_fault(FileOp::Read, nth, EIO);
            EXPECT_EQ(ndxCheckFile(idx.c_str(), rep), -1) << pathName(limit) << ", read " << nth;
            file_clear_faults();
        }
    }
}

// The order the checker holds keys to, by type: type 1 compares up to the first zero byte,
// every type compares bytes unsigned. Two neighbours of a leaf are rewritten; the checker
// must find them out of order exactly when the type's order says so.
TEST_F(CheckTable, KeyOrderFollowsTheType) {
    const struct {
        int16_t type;
        std::vector<unsigned char> first, second;
        bool inOrder;
    } cases[] = {
        {0, {'A', 'B', 0, 0}, {'A', 'B', 0, 'Y'}, true},
        {1, {'A', 'B', 0, 0}, {'A', 'B', 0, 'Y'}, false},  // equal up to the zero
        {1, {'A', 'B', 0, 'Z'}, {'A', 'C', 0, 0}, true},
        {0, {0x20, 0, 0, 0}, {0x90, 0, 0, 0}, true},  // unsigned: 0x90 is above 0x20
        {0, {0x90, 0, 0, 0}, {0x20, 0, 0, 0}, false},
        {1, {0x20, 0, 0, 0}, {0x90, 0, 0, 0}, true},
        {1, {0x90, 0, 0, 0}, {0x20, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.inOrder ? ", in order" : ", out of order"));
        const std::string name = "K" + std::to_string(c.type) + ".nx0";
        const int16_t h = makeIndex(name, kKey, c.type, 0);
        ASSERT_GE(h, 0);
        for (uint32_t k = 1; k <= 3; ++k)
            ASSERT_EQ(lioInsert(h, key4(k << 24).data(), static_cast<int32_t>(k)), static_cast<int32_t>(k));
        ASSERT_EQ(lioClose(h), 0);
        const int32_t leaf = le32(bytes(path(name)), 24);
        putBytes(path(name), keyAt(leaf, 1), c.first);
        putBytes(path(name), keyAt(leaf, 2), c.second);
        CheckReport rep;
        ndxCheckFile(path(name).c_str(), rep);
        const std::vector<std::string> want =
            c.inOrder ? std::vector<std::string>{}
                      : std::vector<std::string>{node(leaf) + " entry 2: keys out of order"};
        EXPECT_EQ(fault_texts(rep.faults), want);
        std::remove(path(name).c_str());
    }
}

// Type 3 compares the wrapped difference of the 16-bit values its keys begin with: a total
// order while every value lies on one arc of at most 32,767 steps of the circle, not beyond.
TEST_F(TempDir, Type3KeysSpreadOverMoreThan32767StepsAreNoTotalOrder) {
    const struct {
        uint16_t low, high;
        bool total;
    } cases[] = {
        {0, 32767, true},
        {0, 32768, false},
        {65435, 32666, true},  // across the wrap: 101 + 32,666 steps
        {65435, 32667, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + " and " + std::to_string(c.high));
        const int16_t h = makeIndex("T3.nx0", 2, 3, 0);
        ASSERT_GE(h, 0);
        int32_t rec = 0;
        for (const uint16_t v : {c.low, c.high}) {
            const unsigned char key[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
            ++rec;
            ASSERT_EQ(lioInsert(h, key, rec), rec);
        }
        ASSERT_EQ(lioClose(h), 0);
        IndexContent content;
        EXPECT_GE(ndxCheckContent(path("T3.nx0").c_str(), content, false), 0);
        EXPECT_EQ(content.orderNotTotal, !c.total);
        std::remove(path("T3.nx0").c_str());
    }
}

// Type 4 orders its keys by the signed number their first 4 bytes hold, the least significant
// first, so the bytes of a sound tree are in no order. The tree and each damage to its order give
// the same findings on every path: read node by node, read whole and walked, and checked as the
// transfers go by (the path of a large file, which stops at the first fault and walks again).
Bytes number(int32_t v) {
    Bytes b(kKey);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * i));
    return b;
}
int32_t numberAt(const Bytes& b, size_t at) {
    return static_cast<int32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
                                static_cast<uint32_t>(b.at(at + 3)) << 24);
}

class CheckTableOfNumbers : public CheckTable {
protected:
    int16_t keyType() const override { return 4; }
    Bytes keyOf(uint32_t k) const override { return number((static_cast<int32_t>(k) - 60) * 40009); }
};

TEST_F(CheckTableOfNumbers, KeysAreHeldToTheirSignedNumbersOnEveryPath) {
    const int32_t second = child[1];
    const int count = countOf(second);
    const auto entry = [&](int i) { return node(second) + " entry " + std::to_string(i); };
    const Damage cases[] = {
        {"sound", [](Bytes&) {}, {}},
        {"two keys of a leaf swapped",
         [&](Bytes& b) {
             std::swap_ranges(&b.at(keyAt(second, 0)), &b.at(keyAt(second, 0)) + kKey, &b.at(keyAt(second, 1)));
         },
         {entry(1) + ": keys out of order"}},
        {"a key one below the lower bound of its subtree",
         [&](Bytes& b) {
             const Bytes below = number(numberAt(b, keyAt(root, 0)) - 1);
             std::copy(below.begin(), below.end(), b.begin() + static_cast<std::ptrdiff_t>(keyAt(second, 0)));
         },
         {entry(0) + ": keys out of order"}},
        {"a key equal to the upper bound set by its parent",
         [&](Bytes& b) { copyKey(b, keyAt(second, count - 1), keyAt(root, 1)); },
         {entry(count - 1) + ": key not below its parent's bound"}},
    };
    ASSERT_LT(numberAt(good, keyAt(root, 0)), 0) << "the keys must take in negative numbers";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.damage(b);
        write(b);
        for (const int64_t limit : kPaths) EXPECT_EQ(check(limit), c.want) << pathName(limit);
        file_reset_counts();
        EXPECT_EQ(checkStreamed(), c.want) << "checked as the transfers go by";
        // The header, the transfers, and for a damaged tree the whole file read again.
        EXPECT_EQ(file_counts()[FileOp::Read], c.want.empty() ? 2 : 3);
    }
}

// A chain of nodes one below the other, each holding one key: a walk of that many levels.
Bytes chainOf(const Bytes& header, int levels) {
    Bytes b(header.begin(), header.begin() + testsupport::kHdr);
    for (int i = 1; i <= levels; ++i)
        appendNode(b, i < levels ? i + 1 : 0, {{static_cast<uint32_t>(1000 - 10 * i), 0}});
    put32le(b, testsupport::kOffRoot, 1);
    put32le(b, testsupport::kOffKeyCount, levels);
    put32le(b, testsupport::kOffRecsUsed, levels);
    put32le(b, testsupport::kOffFreeHead, 0);
    return b;
}

bool anyMentions(const std::vector<std::string>& faults, const std::string& text) {
    for (const auto& f : faults)
        if (f.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(CheckTable, DepthLimitIsTenLevels) {
    for (int64_t limit : kPaths) {
        SCOPED_TRACE(pathName(limit));
        write(chainOf(good, kMaxDepth));
        std::vector<std::string> found = check(limit);
        EXPECT_FALSE(found.empty()) << "the chain's nodes are too small";
        EXPECT_FALSE(anyMentions(found, "deeper")) << "a tree of exactly ten levels is within the limit";
        EXPECT_FALSE(anyMentions(found, "leaf at level"));
        write(chainOf(good, kMaxDepth + 1));
        found = check(limit);
        EXPECT_TRUE(anyMentions(found, "node 11: deeper than 10 levels")) << (found.empty() ? "" : found.back());
    }
    EXPECT_EQ(kMaxDepth, 10);
}

// A tree of four levels or more, walked from its root in one thread and level by level on one
// thread or four: every damage, random or aimed at what the level walk could miss or see
// first, gives the same report, the same fingerprint and, when they are collected, the same
// entries (in another order) either way.
class LevelWalk : public TempDir {
protected:
    std::string idx;
    Bytes good;

    void SetUp() override {
        TempDir::SetUp();
        idx = path("S.nx0");
        const int16_t h = makeIndex("S.nx0", kKey, 0, 1);
        ASSERT_GE(h, 0);
        uint32_t v = 1;
        for (int32_t k = 1; k <= 3000; ++k) {
            v = v * 1103515245u + 12345u;
            ASSERT_GT(lioInsert(h, withSuffix(v % 2000).data(), k), 0);
        }
        for (uint32_t k = 0; k < 300; ++k) lioDelete(h, withSuffix(k).data());
        ASSERT_EQ(lioClose(h), 0);
        good = bytes(idx);
        CheckReport rep;
        ASSERT_EQ(ndxCheckFile(idx.c_str(), rep), 0)
            << (rep.faults.empty() ? std::string() : fault_text(rep.faults[0]));
        ASSERT_GE(rep.height, 4) << "the levels below the second must hold inner nodes too";
    }
    void TearDown() override {
        ndxSetLevelWalkMinimum(-1);
        TempDir::TearDown();
    }
    // A key as the calls of an index with duplicates take it: the user part and room for the
    // suffix.
    static Bytes withSuffix(uint32_t v) {
        Bytes k = key4(v);
        k.resize(kKey + 3, 0);
        return k;
    }
    // The walk from the root alone with byLevels false, else the walk level by level first.
    IndexContent walk(int threads, bool entries, bool byLevels) {
        ndxSetLevelWalkMinimum(byLevels ? 0 : INT32_MAX);
        IndexContent c;
        const int rc = ndxCheckContent(idx.c_str(), c, entries, 100, threads);
        EXPECT_EQ(rc, c.report.ok() ? 0 : 1);
        return c;
    }
    // The node numbers of one level, from the root's level 1.
    std::vector<int32_t> level(int want) {
        const int k = kKey + 3;
        std::vector<int32_t> nodes = {le32(good, testsupport::kOffRoot)};
        for (int l = 1; l < want; ++l) {
            std::vector<int32_t> below;
            for (int32_t n : nodes) {
                const size_t at = testsupport::node_at(n, static_cast<size_t>(k));
                below.push_back(be24(good, at + 1));
                for (int i = 0; i < good.at(at); ++i)
                    below.push_back(be24(good, testsupport::entry_at(n, static_cast<size_t>(k), i) + static_cast<size_t>(k)));
            }
            nodes = below;
        }
        return nodes;
    }
};

TEST_F(LevelWalk, SameReportAsTheWalkFromTheRoot) {
    auto nodeStart = [&](int32_t n) { return testsupport::node_at(n, kKey + 3); };
    const std::vector<int32_t> third = level(3), fourth = level(4);
    ASSERT_GE(third.size(), 8u);
    std::vector<std::function<void(Bytes&)>> damages = {
        [](Bytes&) {},
        // Two nodes of the second level share a child.
        [&](Bytes& b) { put24(b, nodeStart(level(2)[1]) + 1, third[0]); },
        // A node of the fourth level reached from the second level too.
        [&](Bytes& b) { put24(b, nodeStart(level(2)[0]) + 1, fourth[fourth.size() / 2]); },
        // A cycle: a node of the third level leads back to the root.
        [&](Bytes& b) { put24(b, nodeStart(third[1]) + 1, le32(good, testsupport::kOffRoot)); },
        // A count past 14 in the node of the fourth level with the lowest number, which the
        // walk from the root may come to late and the level walk comes to first.
        [&](Bytes& b) { b.at(nodeStart(*std::min_element(fourth.begin(), fourth.end()))) = 0xFF; },
        // A subtree's top node taken out of the tree and put on the free chain.
        [&](Bytes& b) { put32le(b, testsupport::kOffFreeHead, third[3]); },
        // Keys out of order inside a subtree and at its bound.
        [&](Bytes& b) {
            const size_t first = nodeStart(fourth[5]) + 4, k = kKey + 3;
            std::memcpy(&b.at(first + k + 6), &b.at(first), k);
        },
        [&](Bytes& b) { b.at(nodeStart(third[2]) + 4) = 0xFF; },
        // A leaf one level higher than the others, inside a subtree.
        [&](Bytes& b) { put24(b, nodeStart(third[4]) + 1, 0); },
        // A subtree that is a sound leaf one level up: a node of the second level points past
        // its child to that child's first leaf, so the subtrees' leaves lie at two depths.
        [&](Bytes& b) {
            const int32_t second = level(2)[1];
            put24(b, nodeStart(second) + 1, be24(good, nodeStart(be24(good, nodeStart(second) + 1)) + 1));
        },
    };
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        damages.push_back([&rng](Bytes& b) {
            std::uniform_int_distribution<size_t> at(testsupport::kHdr, b.size() - 1);
            for (int i = 0; i < 1 + static_cast<int>(rng() % 4); ++i) b.at(at(rng)) = static_cast<unsigned char>(rng());
        });
    }
    int damaged = 0;
    for (size_t d = 0; d < damages.size(); ++d) {
        SCOPED_TRACE("damage " + std::to_string(d));
        Bytes b = good;
        damages[d](b);
        truncateTo(idx, 0);
        putBytes(idx, 0, b);
        const IndexContent one = walk(1, false, false), oneListed = walk(1, true, false),
                           levels1 = walk(1, false, true), levels1Listed = walk(1, true, true),
                           levels4 = walk(4, false, true), levels4Listed = walk(4, true, true);
        for (const IndexContent* many : {&oneListed, &levels1, &levels1Listed, &levels4, &levels4Listed}) {
            EXPECT_EQ(many->report.faults, one.report.faults);
            EXPECT_EQ(many->report.dropped, one.report.dropped);
            EXPECT_EQ(many->report.keys, one.report.keys);
            EXPECT_EQ(many->report.nodes, one.report.nodes);
            EXPECT_EQ(many->report.height, one.report.height);
            EXPECT_EQ(many->report.freeRecords, one.report.freeRecords);
            EXPECT_TRUE(many->fingerprint == one.fingerprint);
        }
        // The entries as a multiset, each as (record, key).
        auto listed = [](const IndexContent& c) {
            std::vector<std::pair<int32_t, Bytes>> out;
            for (const IndexEntry& e : c.entries) out.emplace_back(e.rec, Bytes(e.key, e.key + sizeof e.key));
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_EQ(oneListed.entries.size(), static_cast<size_t>(one.report.keys));
        // The sound tree is answered by the level walk: its entries come in node order, not
        // in the tree's.
        if (d == 0) {
            EXPECT_TRUE(one.report.ok());
            EXPECT_FALSE(std::equal(levels1Listed.entries.begin(), levels1Listed.entries.end(),
                                    oneListed.entries.begin(), oneListed.entries.end(),
                                    [](const IndexEntry& x, const IndexEntry& y) {
                                        return x.rec == y.rec && std::memcmp(x.key, y.key, sizeof x.key) == 0;
                                    }));
        }
        EXPECT_EQ(listed(levels1Listed), listed(oneListed));
        EXPECT_EQ(listed(levels4Listed), listed(oneListed));
        if (!one.report.ok()) ++damaged;
        if (d > 0 && d < 11) {
            EXPECT_FALSE(one.report.ok()) << "the aimed damage is found";
        }
    }
    EXPECT_GE(damaged, 20);
}

// A tree of many transfers, its nodes checked as they go by on four threads, the inner nodes
// kept by each thread in blocks of its own: the same report and fingerprint as the walk from
// the root, sound or not.
TEST_F(TempDir, ATreeOfManyTransfersCheckedAsItsNodesGoBy) {
    constexpr int kLong = 8;
    const std::string idx = path("M.nx0");
    const int16_t h = makeIndex("M.nx0", kLong, 0, 1);
    ASSERT_GE(h, 0);
    uint32_t v = 7;
    for (int32_t r = 1; r <= 60000; ++r) {
        v = v * 1103515245u + 12345u;
        Bytes k = key4(v % 40000);
        k.insert(k.end(), {'a', 'b', 'c', 'd'});
        k.resize(kLong + 3, 0);
        ASSERT_GT(lioInsert(h, k.data(), r), 0);
    }
    ASSERT_EQ(lioClose(h), 0);
    const Bytes good = bytes(idx);
    const size_t k = kLong + 3;
    ASSERT_GT(good.size(), size_t{1} << 20) << "more transfers than threads";
    const int32_t root = le32(good, testsupport::kOffRoot);
    const int32_t first = be24(good, testsupport::node_at(root, k) + 1);  // the root's first child
    const int32_t second = be24(good, testsupport::entry_at(root, k, 0) + k);
    const int32_t nodes = static_cast<int32_t>((good.size() - testsupport::kHdr) / testsupport::node_length(k));
    const struct {
        std::string what;
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"sound", [](Bytes&) {}},
        {"the root's first two children the same node",
         [&](Bytes& b) { put24(b, testsupport::entry_at(root, k, 0) + k, first); }},
        {"a node far down the file marked deleted",
         [&](Bytes& b) {
             std::memcpy(&b.at(testsupport::node_at(nodes - 1, k)), layout::kDeletedMarker, layout::kMarkerSize);
         }},
        {"the free chain led into the tree", [&](Bytes& b) { put32le(b, testsupport::kOffFreeHead, second); }},
        {"a node of nobody's at the end", [&](Bytes& b) { b.resize(b.size() + testsupport::node_length(k), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.damage(b);
        truncateTo(idx, 0);
        putBytes(idx, 0, b);
        auto walk = [&](int32_t minimum, int threads) {
            ndxSetLevelWalkMinimum(minimum);
            IndexContent content;
            EXPECT_GE(ndxCheckContent(idx.c_str(), content, false, 100, threads), 0);
            ndxSetLevelWalkMinimum(-1);
            return content;
        };
        const IndexContent byRoot = walk(INT32_MAX, 1), streamed = walk(0, 4);
        EXPECT_EQ(streamed.report.faults, byRoot.report.faults);
        EXPECT_EQ(streamed.report.keys, byRoot.report.keys);
        EXPECT_EQ(streamed.report.nodes, byRoot.report.nodes);
        EXPECT_EQ(streamed.report.height, byRoot.report.height);
        EXPECT_EQ(streamed.report.freeRecords, byRoot.report.freeRecords);
        EXPECT_TRUE(streamed.fingerprint == byRoot.fingerprint);
        EXPECT_EQ(byRoot.report.ok(), c.what == "sound");
    }
}

}  // namespace
