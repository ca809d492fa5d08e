// The index file checker. It reads the file directly, decoding every node through the layout
// tables, and trusts nothing it reads: each number is range-checked before use, each node is
// visited once, and the walk stops at the depth a sound tree can never reach, so a cycle is a
// fault, not a hang. The file is read once: whole, in large transfers, when it is of a sensible
// size, else node by node; the entries are fingerprinted, and collected on request.
#include "btree/check_content.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "btree/internal.h"
#include "btree/system.h"
#include "platform/files/dosfile.h"

using namespace layout;

namespace {

// Above this the nodes are read one at a time rather than held in memory.
constexpr int64_t kDefaultWholeFileLimit = int64_t{256} << 20;
// The test knobs below: set by a test between checks, read by every check.
std::atomic<int64_t> wholeFileLimit{kDefaultWholeFileLimit};
constexpr int32_t kChunk = 1 << 20;
// The walk side by side leaves the subtrees below the third level to other threads (a sound
// tree of some thousands of nodes has tens of them), in files of at least this many nodes.
constexpr int kSplitLevel = 3;
constexpr int32_t kDefaultSideBySideNodes = 4096;
std::atomic<int32_t> sideBySideNodes{kDefaultSideBySideNodes};

// A subtree the walk of a file read whole leaves to another thread: its top node and the
// bounds its parent sets (pointers into the file's bytes).
struct Subtree {
    int32_t n;
    int level;
    const unsigned char* low;
    const unsigned char* high;
};

struct Walker {
    Walker(int file, IndexContent& into, bool entries, int faults)
        : fd(file), out(into), wantEntries(entries), maxFaults(faults) {}

    int fd;
    IndexContent& out;
    bool wantEntries;
    int maxFaults;
    int threads = 1;  // the walk of a file read whole may use this many, itself among them
    int32_t slots = 0;
    int leafDepth = -1;
    bool readFailed = false;
    enum class Order { Bytes, Text, Other } keyOrder = Order::Other;  // how compare orders keys
    // Faults as found; order faults are kept apart until the end tells whether the compare
    // is a total order on the keys the tree holds.
    struct Found {
        bool order;
        IndexFault fault;
    };
    std::vector<Found> found;
    int orderFound = 0, otherFound = 0;      // found of each kind, listed or not
    std::vector<uint8_t> type3Seen;          // type 3: the 16-bit values the keys begin with
    std::unique_ptr<unsigned char[]> whole;  // the records after the header, when loaded
    const unsigned char* body = nullptr;     // the same bytes, for this walker and its helpers
    std::vector<unsigned char> seenMarks;
    unsigned char* seen = nullptr;                    // by record: 1 in the tree, 2 on the free chain
    int splitLevel = 0;                               // nodes at this level are left in subtrees...
    std::vector<Subtree>* subtrees = nullptr;         // ...here, for other walkers
    unsigned char buf[kMaxDepth + 1][kNodeMax] = {};  // by level, 0 for the free chain

    IRec& hdr() { return out.header; }
    CheckReport& rep() { return out.report; }

    using K = IndexFaultKind;
    void fault(K kind, int64_t a = 0, int64_t b = 0, int64_t c = 0) { add(false, {kind, a, b, c}); }
    int faultsSoFar() const { return orderFound + otherFound; }
    void orderFault(K kind, int64_t a = 0, int64_t b = 0) { add(true, {kind, a, b, 0}); }
    void add(bool order, const IndexFault& f);

    // The compare of type 4 reads 4 bytes and that of type 3 two: with a shorter user key it
    // reads into the duplicate suffix (or past the key), so the stored order is not the key's.
    bool compareShortKey() {
        return (hdr().type == 4 && out.userLen < 4) || (hdr().type == 3 && out.userLen < 2);
    }

    // Type 3 orders by the wrapped 16-bit difference: a total order exactly when every value
    // lies within one arc of at most 32,767 steps of the 16-bit circle.
    bool type3Spans() const {
        if (type3Seen.empty()) return false;
        int firstSeen = -1, lastSeen = -1, widestGap = 0;
        for (int v = 0; v < 65536; ++v) {
            if (type3Seen[static_cast<size_t>(v)] == 0) continue;
            if (firstSeen < 0) firstSeen = v;
            if (lastSeen >= 0) widestGap = std::max(widestGap, v - lastSeen);
            lastSeen = v;
        }
        widestGap = std::max(widestGap, firstSeen + 65536 - lastSeen);
        return 65536 - widestGap > 32767;
    }

    // The other types' compares read a fixed number of bytes, past a short key: they are given
    // the keys zero-padded, as the walk always gave them.
    int compareCopied(const unsigned char* a, const unsigned char* b) {
        unsigned char x[kKeyBufLen] = {}, y[kKeyBufLen] = {};
        std::memcpy(x, a, static_cast<size_t>(hdr().keyLen));
        std::memcpy(y, b, static_cast<size_t>(hdr().keyLen));
        return ndxCmpKey(static_cast<int16_t>(out.userLen), hdr().type, hdr().dupFlag != 0, x, y);
    }

    int compare(const unsigned char* a, const unsigned char* b) {
        // The order of ndxCmpKey, without its calls for the types compared byte by byte: all
        // bytes, or (type 1) up to the first zero, each byte taken unsigned.
        const auto len = static_cast<size_t>(out.userLen);
        int c;
        if (keyOrder == Order::Bytes)
            c = std::memcmp(a, b, len);
        else if (keyOrder == Order::Text)
            c = std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), len);
        else
            return compareCopied(a, b);
        if (c != 0 || hdr().dupFlag == 0) return c;
        const int32_t sa = ctol(a + out.userLen), sb = ctol(b + out.userLen);
        return sa > sb ? 1 : (sa < sb ? -1 : 0);
    }

    bool headerUsable() {
        switch (indexHeaderFault(hdr())) {
            case IndexHeaderFault::RecordFile: fault(K::NotIndex); return false;
            case IndexHeaderFault::KeyLength: fault(K::HeaderKeyLength, hdr().keyLen); return false;
            case IndexHeaderFault::NodeLength:
                fault(K::HeaderNodeLength, hdr().recLen, nodeLength(hdr().keyLen));
                return false;
            case IndexHeaderFault::None:
                break;
        }
        out.userLen = hdr().dupFlag != 0 ? hdr().keyLen - kDupSuffix : hdr().keyLen;
        keyOrder = hdr().type == 1 ? Order::Text : hdr().type == 3 || hdr().type == 4 ? Order::Other : Order::Bytes;
        return true;
    }

    // The bytes of record n (1..slots), or null when they cannot be read. Read node by node,
    // each level of the walk has a buffer of its own, so that a node's bytes stay in place
    // while the walk is below it. A failing read makes the whole file one that cannot be
    // checked, as when it is read whole.
    const unsigned char* record(int32_t n, int level) {
        const int64_t at = static_cast<int64_t>(n - 1) * hdr().recLen;
        if (body != nullptr) return body + at;
        unsigned char* b = buf[level];
        const int32_t got = file_pread(fd, b, hdr().recLen, kHeaderSize + at);
        if (got < 0) readFailed = true;
        return got == hdr().recLen ? b : nullptr;
    }

    // Asks for the children's bytes while the walk is still in their parent: in a file read
    // whole, nodes lie in the order they were made, far from their parents, and the walk
    // would otherwise wait for the memory of each in turn.
    void prefetch(const int32_t* nodes, int n) {
        if (body == nullptr) return;
        for (int i = 0; i < n; ++i) {
            if (nodes[i] < 1 || nodes[i] > slots) continue;
            const unsigned char* p = body + static_cast<int64_t>(nodes[i] - 1) * hdr().recLen;
            for (int at = 0; at < hdr().recLen && at < 128; at += 64) __builtin_prefetch(p + at);
        }
    }

    // Reads the records whole, in transfers of kChunk bytes, shared among the threads when
    // there are several transfers to share.
    bool load(int64_t bytes) {
        whole.reset(new unsigned char[static_cast<size_t>(bytes)]);
        body = whole.get();
        const int64_t chunks = (bytes + kChunk - 1) / kChunk;
        std::atomic<int64_t> next{0};
        std::atomic<bool> failed{false};
        auto read = [&] {
            for (int64_t c = next++; c < chunks && !failed; c = next++) {
                const int64_t at = c * kChunk;
                const int32_t want = static_cast<int32_t>(bytes - at < kChunk ? bytes - at : kChunk);
                // Touched first, by this thread: the system finds the memory here, side by side
                // with the other threads, not inside the transfer, which the file layer's cache
                // may make one at a time.
                std::memset(whole.get() + at, 0, static_cast<size_t>(want));
                if (file_pread(fd, whole.get() + at, want, kHeaderSize + at) != want) failed = true;
            }
        };
        runOnThreads(static_cast<int>(chunks < threads ? chunks : threads), read);
        return !failed;
    }

    // Runs work on n threads, this one among them; what a helper throws is thrown here once
    // all have ended.
    static void runOnThreads(int n, const std::function<void()>& work) {
        std::vector<std::exception_ptr> thrown(static_cast<size_t>(n > 1 ? n - 1 : 0));
        {
            std::vector<std::jthread> helpers;  // joined at the end of the block, however it ends
            for (size_t t = 0; t < thrown.size(); ++t)
                helpers.emplace_back([&work, &thrown, t] {
                    try {
                        work();
                    } catch (...) {
                        thrown[t] = std::current_exception();
                    }
                });
            work();
        }
        for (const std::exception_ptr& e : thrown)
            if (e) std::rethrow_exception(e);
    }

    void walk(int32_t n, int level, const unsigned char* low, const unsigned char* high, bool isRoot) {
        if (level > kMaxDepth) {
            fault(K::TooDeep, n, kMaxDepth);
            return;
        }
        if (n < 1 || n > slots) {
            fault(K::NodeRange, n, slots);
            return;
        }
        if (std::atomic_ref<unsigned char>(seen[n]).exchange(1, std::memory_order_relaxed) != 0) {
            fault(K::NodeTwice, n);
            return;
        }
        ++rep().nodes;
        const unsigned char* node = record(n, level);
        if (node == nullptr) {
            fault(K::NodeUnreadable, n);
            return;
        }
        if (isDeleted(node)) fault(K::NodeMarker, n);
        const int count = node[kNodeCount];
        if (count > kMaxEntries) {
            fault(K::CountAbove, n, count, kMaxEntries);
            return;
        }
        if (isRoot ? count < 1 : count < kMinEntries) fault(K::CountBelow, n, count, isRoot ? 1 : kMinEntries);
        const int k = hdr().keyLen;
        // The keys stay where they lie in the node: its bytes do not move while the walk is
        // below it. Each is followed in the node by its child and record numbers, so the
        // comparisons' reads of keyLen bytes stay within it.
        const unsigned char* keys[kMaxEntries];
        int32_t children[kMaxEntries + 1];
        int32_t recs[kMaxEntries];
        children[0] = ctol(node + kNodeLeftChild);
        for (int i = 0; i < count; ++i) {
            keys[i] = node + entryKey(k, i);
            children[i + 1] = ctol(node + entryChild(k, i));
            recs[i] = ctol(node + entryRec(k, i));
            if (!type3Seen.empty()) type3Seen[static_cast<uint16_t>(get16(keys[i]))] = 1;
        }
        rep().keys += count;
        const bool leaf = children[0] == 0;
        if (!leaf) prefetch(children, count + 1);
        for (int i = 0; i < count; ++i) {
            if ((children[i + 1] == 0) != leaf) fault(leaf ? K::ChildInLeaf : K::NoChild, n, i);
            const unsigned char* prev = i == 0 ? low : keys[i - 1];
            if (prev != nullptr && compare(prev, keys[i]) >= 0) orderFault(K::KeyOrder, n, i);
            if (high != nullptr && compare(keys[i], high) >= 0) orderFault(K::KeyBound, n, i);
            if (hdr().dupFlag != 0 && static_cast<uint32_t>(hdr().dupSerial) <= kMaxNodeNumber &&
                ctol(keys[i] + out.userLen) > hdr().dupSerial)
                fault(K::Suffix, n, i, hdr().dupSerial);
        }
        auto emit = [&](int i) {
            out.fingerprint.add(keys[i], static_cast<size_t>(out.userLen), recs[i]);
            if (!wantEntries) return;
            IndexEntry e{};
            std::memcpy(e.key, keys[i], static_cast<size_t>(out.userLen));
            e.rec = recs[i];
            out.entries.push_back(e);
        };
        if (leaf) {
            for (int i = 0; i < count; ++i) emit(i);
            if (leafDepth < 0) leafDepth = level;
            if (leafDepth != level) fault(K::LeafDepth, n, level, leafDepth);
            if (level > rep().height) rep().height = static_cast<int16_t>(level);
            return;
        }
        for (int i = 0; i <= count; ++i) {
            const unsigned char* from = i == 0 ? low : keys[i - 1];
            const unsigned char* to = i == count ? high : keys[i];
            if (children[i] != 0 && level + 1 == splitLevel)
                subtrees->push_back({children[i], level + 1, from, to});
            else if (children[i] != 0)
                walk(children[i], level + 1, from, to, false);
            if (i < count) emit(i);
        }
    }

    // The tree walked by several threads: this walker takes the top levels and leaves each
    // subtree below them to a walker of its own, all marking the same records. It answers
    // for a sound tree only: when any walker finds a fault, or the leaves of two subtrees lie
    // at different depths, nothing of it is kept (false) and the tree is to be walked in one
    // thread, whose order the findings follow.
    bool walkSideBySide() {
        const int faultsBefore = faultsSoFar();
        std::vector<Subtree> parts;
        splitLevel = kSplitLevel;
        subtrees = &parts;
        walk(hdr().root, 1, nullptr, nullptr, true);
        splitLevel = 0;
        subtrees = nullptr;
        if (faultsSoFar() != faultsBefore) return false;
        std::vector<IndexContent> results(parts.size());
        std::vector<int> depths(parts.size(), -1);
        // Room for twice a subtree's share of the entries the header counts, so that each
        // part's list seldom grows: the copies a growing list leaves behind on the helpers
        // would stay with the process after the check.
        const size_t share = wantEntries && hdr().keyCount > 0 && hdr().keyCount <= slots * kMaxEntries
                                 ? 2 * static_cast<size_t>(hdr().keyCount) / (parts.size() + 1) + 16
                                 : 0;
        std::atomic<size_t> next{0};
        std::atomic<bool> faulty{false};
        runOnThreads(threads, [&] {
            for (size_t i = next++; i < parts.size() && !faulty; i = next++) {
                IndexContent& part = results[i];
                part.header = out.header;
                part.userLen = out.userLen;
                part.entries.reserve(share);
                Walker w(fd, part, wantEntries, 1);
                w.slots = slots;
                w.keyOrder = keyOrder;
                w.body = body;
                w.seen = seen;
                w.walk(parts[i].n, parts[i].level, parts[i].low, parts[i].high, false);
                depths[i] = w.leafDepth;
                if (w.faultsSoFar() != 0) faulty = true;
            }
        });
        if (faulty) return false;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (depths[i] < 0) continue;
            if (leafDepth < 0) leafDepth = depths[i];
            if (depths[i] != leafDepth) return false;
        }
        for (IndexContent& part : results) {
            rep().keys += part.report.keys;
            rep().nodes += part.report.nodes;
            if (part.report.height > rep().height) rep().height = part.report.height;
            out.fingerprint.add(part.fingerprint);
            // Each part's entries given back as soon as they are moved, so that the entries
            // are held about once, not twice.
            out.entries.insert(out.entries.end(), part.entries.begin(), part.entries.end());
            std::vector<IndexEntry>().swap(part.entries);
        }
        return true;
    }

    // The tree from its root: side by side when the file is read whole and large; else, or
    // when that finds anything, in one thread.
    void walkTree() {
        if (hdr().root == 0) return;
        // Type 3 gathers the values its keys begin with as it goes: walked in one thread.
        if (threads > 1 && body != nullptr && slots >= sideBySideNodes && type3Seen.empty()) {
            const CheckReport before = rep();
            const size_t foundBefore = found.size();
            const size_t entriesBefore = out.entries.size();
            const int orderBefore = orderFound, otherBefore = otherFound;
            if (walkSideBySide()) return;
            rep() = before;
            out.fingerprint = Fingerprint{};
            out.entries.resize(entriesBefore);
            leafDepth = -1;
            found.resize(foundBefore);
            orderFound = orderBefore;
            otherFound = otherBefore;
            std::fill(seenMarks.begin(), seenMarks.end(), 0);
        }
        walk(hdr().root, 1, nullptr, nullptr, true);
    }

    void freeChain() {
        int32_t r = hdr().freeHead;
        int32_t steps = 0;
        while (r != 0) {
            if (r < 1 || r > slots) {
                fault(K::FreeOutside, r);
                return;
            }
            if (seen[r] == 1) {
                fault(K::FreeInTree, r);
                return;
            }
            if (seen[r] == 2 || ++steps > slots) {
                fault(K::FreeLoops, r);
                return;
            }
            seen[r] = 2;
            ++rep().freeRecords;
            const unsigned char* rec = record(r, 0);
            if (rec == nullptr) {
                fault(K::FreeUnreadable, r);
                return;
            }
            if (!isDeleted(rec)) {
                fault(K::FreeNoMarker, r);
                return;
            }
            r = get32(rec + kDeletedLink);
        }
    }

    void finish();

    int run() {
        const int rc = walkFile();
        finish();
        return rc;
    }

    int walkFile() {
        if (!headerUsable()) return 0;
        const int64_t length = file_length(fd);
        if (length < kHeaderSize) return -1;
        const int64_t after = length - kHeaderSize;
        if (after % hdr().recLen != 0) fault(K::PartialRecord, after % hdr().recLen);
        const int64_t count = after / hdr().recLen;
        slots = count > kMaxNodeNumber ? static_cast<int32_t>(kMaxNodeNumber) : static_cast<int32_t>(count);
        rep().slots = slots;
        const int64_t used = static_cast<int64_t>(slots) * hdr().recLen;
        if (used <= wholeFileLimit && !load(used)) return -1;
        seenMarks.assign(static_cast<size_t>(slots) + 1, 0);
        seen = seenMarks.data();
        if (wantEntries && hdr().keyCount > 0 && hdr().keyCount <= slots * kMaxEntries)
            out.entries.reserve(static_cast<size_t>(hdr().keyCount));
        if (hdr().type == 3 && !compareShortKey()) type3Seen.assign(65536, 0);
        walkTree();
        out.orderNotTotal = compareShortKey() || type3Spans();
        if (rep().keys != hdr().keyCount) fault(K::KeyCount, hdr().keyCount, rep().keys);
        if (rep().nodes != hdr().recsUsed) fault(K::RecsUsed, hdr().recsUsed, rep().nodes);
        freeChain();
        int32_t stray = 0, first = 0;
        for (int32_t r = 1; r <= slots; ++r) {
            if (seen[r] != 0) continue;
            if (stray++ == 0) first = r;
        }
        if (stray == 1) fault(K::StrayRecord, first);
        if (stray > 1) fault(K::StrayRecords, first, stray - 1);
        return readFailed ? -1 : 0;
    }
};

void Walker::add(bool order, const IndexFault& f) {
    int& total = order ? orderFound : otherFound;
    if (total++ >= maxFaults) return;  // counted: finish() tells how many were dropped
    found.push_back({order, f});
}

// The faults in the order found, at most maxFaults; the order faults only where the compare
// is a total order.
void Walker::finish() {
    for (Found& f : found) {
        if (static_cast<int>(rep().faults.size()) >= maxFaults) break;
        if (f.order && out.orderNotTotal) continue;
        rep().faults.push_back(f.fault);
    }
    found.clear();
    const int total = otherFound + (out.orderNotTotal ? 0 : orderFound);
    rep().dropped += total - static_cast<int>(rep().faults.size());
}

}  // namespace

int64_t ndxSetWholeFileLimit(int64_t bytes) {
    return wholeFileLimit.exchange(bytes < 0 ? kDefaultWholeFileLimit : bytes);
}

int32_t ndxSetSideBySideMinimum(int32_t nodes) {
    return sideBySideNodes.exchange(nodes < 0 ? kDefaultSideBySideNodes : nodes);
}

int ndxCheckContent(const char* path, IndexContent& out, bool wantEntries, int maxFaults, int threads) {
    out = IndexContent{};
    const int fd = file_open_read(path);
    if (fd < 0) return -1;
    unsigned char raw[kHeaderSize];
    const int32_t got = file_pread(fd, raw, kHeaderSize, 0);
    if (got < 0) {
        file_close(fd);
        return -1;
    }
    if (got < kHeaderSize) {
        file_close(fd);
        out.report.faults.push_back({IndexFaultKind::Short});
        return 1;
    }
    out.headerRead = true;
    decodeHeader(raw, out.header);
    Walker w(fd, out, wantEntries, maxFaults);
    w.threads = threads < 1 ? 1 : threads;
    const int rc = w.run();
    file_close(fd);
    if (rc < 0) return -1;
    return out.report.ok() ? 0 : 1;
}
