// The index checker against one small two-level tree, one damage at a time: each damage gives
// exactly the findings listed, whether the file is read whole or node by node.
#include <cstring>
#include <functional>

#include "btree/check.h"
#include "btree/check_content.h"
#include "fixture.h"

namespace {

constexpr int kKey = 4;
constexpr size_t kRec = 14 * kKey + 89;
constexpr size_t kEntry = kKey + 6;

using Bytes = std::vector<unsigned char>;

std::vector<unsigned char> key4(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v)};
}

size_t nodeAt(int32_t n) { return 198 + static_cast<size_t>(n - 1) * kRec; }
size_t keyAt(int32_t n, int i) { return nodeAt(n) + 4 + kEntry * static_cast<size_t>(i); }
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
    const auto n = static_cast<int32_t>((b.size() - 198) / kRec + 1);
    b.resize(b.size() + kRec, 0);
    b.at(nodeAt(n)) = static_cast<unsigned char>(entries.size());
    put24(b, nodeAt(n) + 1, leftChild);
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto k = key4(entries[i].first);
        std::memcpy(&b.at(keyAt(n, static_cast<int>(i))), k.data(), kKey);
        put24(b, childAt(n, static_cast<int>(i)), entries[i].second);
        put24(b, childAt(n, static_cast<int>(i)) + 3, 7);
    }
    return n;
}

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

    void SetUp() override {
        TempDir::SetUp();
        idx = path("T.nx0");
        const int16_t h = makeIndex("T.nx0", kKey, 0, 0);
        ASSERT_GE(h, 0);
        for (uint32_t k = 1; k <= 120; ++k) ASSERT_EQ(lioInsert(h, key4(10 * k).data(), static_cast<int32_t>(k)), static_cast<int32_t>(k));
        // Emptying the first leaves merges them: the index gets a free chain.
        for (uint32_t k = 1; k <= 20; ++k) ASSERT_GT(lioDelete(h, key4(10 * k).data()), 0);
        ASSERT_EQ(lioClose(h), 0);
        good = bytes(idx);
        root = le32(good, 24);
        rootCount = good.at(nodeAt(root));
        for (int i = 0; i <= rootCount; ++i) child.push_back(be24(good, i == 0 ? nodeAt(root) + 1 : childAt(root, i - 1)));
        for (int32_t r = le32(good, 20); r != 0; r = le32(good, nodeAt(r) + 5)) lastFree = r;
        CheckReport rep;
        ASSERT_EQ(ndxCheckFile(idx.c_str(), rep), 0) << (rep.faults.empty() ? "" : rep.faults[0]);
        ASSERT_EQ(rep.height, 2);
        ASSERT_GE(rootCount, 7) << "the root must be able to stand one level down";
        ASSERT_NE(lastFree, 0);
    }
    void TearDown() override {
        ndxSetWholeFileLimit(-1);
        TempDir::TearDown();
    }
    int countOf(int32_t n) const { return good.at(nodeAt(n)); }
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
        return rep.faults;
    }
};

TEST_F(CheckTable, EachDamageGivesExactlyItsFindings) {
    const int32_t left = child[0], second = child[1], last = child.back();
    const int leftCount = countOf(left), lastCount = countOf(last);
    const int keys = le32(good, 16), used = le32(good, 12);
    const struct {
        std::string what;
        std::function<void(Bytes&)> damage;
        std::vector<std::string> want;
    } cases[] = {
        {"sound", [](Bytes&) {}, {}},
        {"two equal keys side by side in a leaf", [&](Bytes& b) { copyKey(b, keyAt(second, 1), keyAt(second, 0)); },
         {node(second) + " entry 1: keys out of order"}},
        {"a key equal to the lower bound of its subtree", [&](Bytes& b) { copyKey(b, keyAt(second, 0), keyAt(root, 0)); },
         {node(second) + " entry 0: keys out of order"}},
        {"a key equal to the upper bound set by its parent",
         [&](Bytes& b) { copyKey(b, keyAt(left, leftCount - 1), keyAt(root, 0)); },
         {node(left) + " entry " + std::to_string(leftCount - 1) + ": key not below its parent's bound"}},
        {"leaves at different depths",
         [&](Bytes& b) {
             // A new root over the old one and a leaf of keys above all others.
             const int32_t leaf = appendNode(b, 0, {{5010, 0}, {5020, 0}, {5030, 0}, {5040, 0}, {5050, 0}, {5060, 0}, {5070, 0}});
             const int32_t top = appendNode(b, root, {{5000, leaf}});
             put32le(b, 24, top);
             put32le(b, 16, keys + 8);
             put32le(b, 12, used + 2);
         },
         {"node " + std::to_string((good.size() - 198) / kRec + 1) + ": leaf at level 2, others at 3"}},
        {"a leaf entry with a child pointer", [&](Bytes& b) { put24(b, childAt(left, 2), second); },
         {node(left) + " entry 2: child in a leaf"}},
        {"an inner entry without a child", [&](Bytes& b) { put24(b, childAt(root, rootCount - 1), 0); },
         {node(root) + " entry " + std::to_string(rootCount - 1) + ": no child in an inner node",
          "header: keyCount " + std::to_string(keys) + " but " + std::to_string(keys - lastCount) + " entries",
          "header: recsUsed " + std::to_string(used) + " but " + std::to_string(used - 1) + " nodes",
          "record " + std::to_string(last) + ": neither in the tree nor on the free chain"}},
        {"a record on the free chain without the deleted-record marker", [&](Bytes& b) { b.at(nodeAt(lastFree)) = 0; },
         {"record " + std::to_string(lastFree) + ": on the free chain without the deleted-record marker"}},
        {"a tree node overwritten with the deleted-record format",
         [&](Bytes& b) {
             std::fill(b.begin() + static_cast<long>(nodeAt(second)), b.begin() + static_cast<long>(nodeAt(second) + kRec), 0);
             std::memcpy(&b.at(nodeAt(second)), layout::kDeletedMarker, layout::kMarkerSize);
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

// A chain of nodes one below the other, each holding one key: a walk of that many levels.
Bytes chainOf(const Bytes& header, int levels) {
    Bytes b(header.begin(), header.begin() + 198);
    for (int i = 1; i <= levels; ++i)
        appendNode(b, i < levels ? i + 1 : 0, {{static_cast<uint32_t>(1000 - 10 * i), 0}});
    put32le(b, 24, 1);
    put32le(b, 16, levels);
    put32le(b, 12, levels);
    put32le(b, 20, 0);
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

}  // namespace
