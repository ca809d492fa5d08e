// The index file checker. It reads the file directly, decoding every node through the layout
// tables, and trusts nothing it reads: each number is range-checked before use, each node is
// visited once, and the walk stops at the depth a sound tree can never reach, so a cycle is a
// fault, not a hang. The file is read once: whole, in large transfers, when it is of a sensible
// size, else node by node; the entries are fingerprinted, and collected on request. A large
// tree is first checked as its transfers go by, keeping only what the tree's shape needs; the
// file is read whole only when that finds anything.
#include "btree/check_content.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <sys/mman.h>

#include "btree/internal.h"
#include "btree/key_words.h"
#include "btree/system.h"
#include "platform/files/dosfile.h"

using namespace layout;

namespace {

// Without a budget, above this the nodes are read one at a time rather than held in memory.
constexpr int64_t kDefaultWholeFileLimit = int64_t{256} << 20;
// The test knobs below: set by a test between checks, read by every check. A negative limit
// is the default: kDefaultWholeFileLimit without a budget, the budget alone with one.
std::atomic<int64_t> wholeFileLimit{-1};
constexpr int32_t kChunk = 1 << 20;
// The walk level by level is tried in files of at least this many nodes.
constexpr int32_t kDefaultLevelWalkNodes = 4096;
std::atomic<int32_t> levelWalkNodes{kDefaultLevelWalkNodes};
// The level walk's shares: node numbers a thread takes at a time, and the nodes a level needs
// before it is cut among the threads.
constexpr int32_t kLevelSpan = 1 << 14;
constexpr int32_t kLevelNodesPerThread = 1 << 12;
// How many nodes ahead of the one it checks the level walk asks for the bytes it will read.
constexpr size_t kLevelAhead = 6;
// The transfers of the streamed check: whole nodes, in a buffer that stays in the processor's
// cache while its nodes are checked.
constexpr int32_t kStreamChunk = 256 << 10;

// Memory for the bytes of a file read whole: mapped apart from the heap, so that all of it goes
// back to the system when the check of the file ends, and in huge pages where the system gives
// them on request (a page fault for each 2 MiB rather than each 4 KiB: at ten million records
// the check took half again as long without).
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() {
        if (bytes_ != nullptr) ::munmap(bytes_, size_);
    }
    // Throws std::bad_alloc when the memory cannot be had, as new does.
    unsigned char* allocate(size_t size) {
        size_ = size > 0 ? size : 1;
        void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        bytes_ = static_cast<unsigned char*>(m);
#ifdef MADV_HUGEPAGE
        ::madvise(m, size_, MADV_HUGEPAGE);  // a request: the memory serves as well without
#endif
        return bytes_;
    }

private:
    unsigned char* bytes_ = nullptr;
    size_t size_ = 0;
};

// What a file read whole holds of a budget, given back when the check of the file ends.
struct Held {
    ReadBudget* budget = nullptr;
    int64_t bytes = 0;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (budget != nullptr && bytes > 0) budget->give_back(bytes);
    }
};

struct Walker {
    Walker(int file, IndexContent& into, bool entries, int faults)
        : fd(file), out(into), wantEntries(entries), maxFaults(faults) {}

    Held held;  // first, so that it is given back after the bytes it counts are
    ReadBudget* budget = nullptr;
    int fd;
    IndexContent& out;
    bool wantEntries;
    int maxFaults;
    int threads = 1;  // the reading and the level walk may use this many, itself among them
    int32_t slots = 0;
    int leafDepth = -1;
    bool readFailed = false;
    enum class Order { Bytes, Text, Long, Other } keyOrder = Order::Other;  // how compare orders keys
    // Faults as found; order faults are kept apart until the end tells whether the compare
    // is a total order on the keys the tree holds.
    struct Found {
        bool order;
        IndexFault fault;
    };
    std::vector<Found> found;
    int orderFound = 0, otherFound = 0;      // found of each kind, listed or not
    std::vector<uint8_t> type3Seen;          // type 3: the 16-bit values the keys begin with
    bool passed = false;                     // the reads go straight to the file, past the file layer's cache
    FileBytes whole;                         // the records after the header, when loaded
    const unsigned char* body = nullptr;     // the same bytes, for this walker and its helpers
    std::vector<unsigned char> seenMarks;
    unsigned char* seen = nullptr;  // by record: 1 in the tree, 2 on the free chain
    // The level walk's bounds of each node (pointers into body), set by its parent; room for
    // them was taken with the bytes of the file.
    bool levelRoom = false;
    std::unique_ptr<const unsigned char*[]> lowOf, highOf;
    unsigned char buf[kMaxDepth + 1][kNodeMax] = {};  // by level, 0 for the free chain

    // What the streamed check keeps of each node: the rest of its bytes were checked as they
    // went by. Empty unless that check found the tree sound.
    enum : uint8_t { kLeaf = 1, kInner = 2, kFree = 3 };
    struct Streamed {
        // By node, each written by the thread that reads the node (none is read before all
        // are): its kind; its first and its last key, keyLen bytes each; an inner one's place
        // among the inner nodes' bytes, a free one's link.
        std::unique_ptr<uint8_t[]> kind;
        std::unique_ptr<unsigned char[]> ends;
        std::unique_ptr<int32_t[]> at;
        // The inner nodes' bytes, a node length each, handed to the threads in blocks; only
        // the part written is ever given memory by the system.
        std::unique_ptr<unsigned char[]> inner;
        int32_t innerRoom = 0;
    } streamed;
    bool isStreamed = false;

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

    // The order of ndxCmpKey for the types that are an order, without its calls: all bytes,
    // or (type 1, Order::Text) up to the first zero, each byte taken unsigned, or (type 4 with
    // a user key of 4 bytes or more, Order::Long) the signed number its first 4 bytes hold;
    // then the suffix. The keys lie in a node (or a copy of keyLen bytes), so all their bytes
    // may be read.
    template <Order O>
    [[gnu::always_inline]] int compareAs(const unsigned char* a, const unsigned char* b) {
        static_assert(O != Order::Other);
        int c = 0;
        if constexpr (O == Order::Long) {
            const int32_t u = get32(a), v = get32(b);
            c = u > v ? 1 : (u < v ? -1 : 0);
        } else {
            c = keywords::cmpWhole<O == Order::Text>(out.userLen, a, b);
        }
        if (c != 0 || hdr().dupFlag == 0) return c;
        const int32_t sa = ctol(a + out.userLen), sb = ctol(b + out.userLen);
        return sa > sb ? 1 : (sa < sb ? -1 : 0);
    }

    // f instantiated for the order of the keys, which is not Order::Other.
    template <typename F>
    decltype(auto) byOrder(F&& f) {
        switch (keyOrder) {
            case Order::Bytes: return f.template operator()<Order::Bytes>();
            case Order::Text: return f.template operator()<Order::Text>();
            default: return f.template operator()<Order::Long>();
        }
    }

    int compare(const unsigned char* a, const unsigned char* b) {
        if (keyOrder == Order::Other) return compareCopied(a, b);
        return byOrder([&]<Order O>() { return compareAs<O>(a, b); });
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
        keyOrder = hdr().type == 1   ? Order::Text
                   : hdr().type == 3 ? Order::Other
                   : hdr().type == 4 ? (out.userLen >= 4 ? Order::Long : Order::Other)
                                     : Order::Bytes;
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

    // Whether the records are read whole: within the limit and, with a budget, when it has
    // room for them (waiting while the other files' checks hold it), with the level walk's
    // bounds too when there is room for those. Without a budget the bounds are not counted.
    bool readWhole(int64_t bytes) {
        const int64_t set = wholeFileLimit;
        const int64_t limit = set >= 0 ? set : budget != nullptr ? INT64_MAX : kDefaultWholeFileLimit;
        if (bytes > limit) return false;
        const int64_t bounds =
            (static_cast<int64_t>(slots) + 1) * 2 * static_cast<int64_t>(sizeof(const unsigned char*));
        if (budget == nullptr) {
            levelRoom = true;
            return true;
        }
        held.budget = budget;
        for (const int64_t want : {bytes + bounds, bytes}) {
            if (!budget->take(want)) continue;
            held.bytes = want;
            levelRoom = want > bytes;
            return true;
        }
        return false;
    }

    // Reads the records whole, in transfers of kChunk bytes, shared among the threads when
    // there are several transfers to share.
    bool load(int64_t bytes) {
        unsigned char* into = whole.allocate(static_cast<size_t>(bytes));
        body = into;
        const int64_t chunks = (bytes + kChunk - 1) / kChunk;
        std::atomic<int64_t> next{0};
        std::atomic<bool> failed{false};
        auto read = [&] {
            for (int64_t c = next++; c < chunks && !failed; c = next++) {
                const int64_t at = c * kChunk;
                const int32_t want = static_cast<int32_t>(bytes - at < kChunk ? bytes - at : kChunk);
                // Read through the file layer's cache, touched first, by this thread: the system
                // finds the memory here, side by side with the other threads, not inside the
                // transfer, which the cache may make one at a time.
                if (!passed) std::memset(into + at, 0, static_cast<size_t>(want));
                if (file_pread(fd, into + at, want, kHeaderSize + at) != want) failed = true;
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
            if (children[i] != 0) walk(children[i], level + 1, from, to, false);
            if (i < count) emit(i);
        }
    }

    // The tree walked level by level: each level's nodes in increasing node number (the order
    // they lie in the file's bytes, not the key order that hops all over it), cut among the
    // threads, each node's bounds set by its parent's keys as the level above is walked. It
    // answers for a sound tree only: at any fault, or anything it cannot be sure of, nothing of
    // it is kept (false) and the tree is to be walked from its root in one thread, whose order
    // the findings follow. The nodes it visits, their bounds and the checks of each node are
    // those of that walk, so a tree it finds sound is one that walk finds sound.
    bool walkLevels() {
        const int32_t root = hdr().root;
        if (root < 1 || root > slots) return false;
        // Each node's bounds are set by its parent before the level below is walked; only the
        // root's are set here.
        lowOf.reset(new const unsigned char*[static_cast<size_t>(slots) + 1]);
        highOf.reset(new const unsigned char*[static_cast<size_t>(slots) + 1]);
        lowOf[static_cast<size_t>(root)] = highOf[static_cast<size_t>(root)] = nullptr;
        seen[root] = 1;
        std::atomic<bool> faulty{false};
        std::atomic<int64_t> nodes{0}, keys{0};
        std::vector<Fingerprint> prints(static_cast<size_t>(threads));
        int32_t atLevel = 1, height = 0;
        for (int level = 1; atLevel > 0; ++level) {
            if (level > kMaxDepth) return false;
            std::atomic<int32_t> below{0}, nextSpan{0}, nextThread{0};
            std::atomic<bool> leaves{false}, inner{false};
            const int32_t spans = slots / kLevelSpan + 1;
            const int n = atLevel < kLevelNodesPerThread ? 1 : std::min<int>(threads, spans);
            runOnThreads(n, [&] {
                // Each thread's own, on its stack: the parts in one list would share lines of
                // the processor's cache that every key writes.
                Fingerprint print;
                int64_t myNodes = 0, myKeys = 0;
                int32_t myBelow = 0;
                bool myLeaves = false, myInner = false;
                std::vector<int32_t> here;  // the span's nodes of this level
                here.reserve(static_cast<size_t>(kLevelSpan));
                for (int32_t span = nextSpan++; span < spans && !faulty.load(std::memory_order_relaxed);
                     span = nextSpan++) {
                    const int32_t from = std::max(1, span * kLevelSpan),
                                  to = std::min(slots, (span + 1) * kLevelSpan - 1);
                    here.clear();
                    for (int32_t x = from; x <= to; ++x)
                        if (std::atomic_ref<unsigned char>(seen[x]).load(std::memory_order_relaxed) == level)
                            here.push_back(x);
                    for (size_t i = 0; i < here.size(); ++i) {
                        // The bytes a node some places on will want are asked for now: its own
                        // and its bounds' in its parent, which the level above left long ago.
                        if (i + kLevelAhead < here.size()) ask(here[i + kLevelAhead]);
                        const int32_t x = here[i];
                        int count = 0;
                        bool leaf = false;
                        int32_t children = 0;
                        if (!visitLevel(x, level, print, count, leaf, children)) {
                            faulty = true;
                            return;
                        }
                        ++myNodes;
                        myKeys += count;
                        myBelow += children;
                        (leaf ? myLeaves : myInner) = true;
                    }
                }
                prints[static_cast<size_t>(nextThread++)].add(print);
                nodes += myNodes;
                keys += myKeys;
                below += myBelow;
                if (myLeaves) leaves = true;
                if (myInner) inner = true;
            });
            // A level of leaves and inner nodes both has leaves at two depths.
            if (faulty || (leaves && inner)) return false;
            if (leaves) height = level;
            atLevel = below;
        }
        rep().nodes += static_cast<int32_t>(nodes);
        rep().keys += static_cast<int32_t>(keys);
        rep().height = static_cast<int16_t>(height);
        leafDepth = height;
        for (const Fingerprint& p : prints) out.fingerprint.add(p);
        if (wantEntries) collectEntries(keys);
        // The marks of the walk from the root: 1 for a node in the tree.
        for (int32_t x = 1; x <= slots; ++x)
            if (seen[x] != 0) seen[x] = 1;
        return true;
    }

    void ask(int32_t x) {
        const unsigned char* node = body + static_cast<int64_t>(x - 1) * hdr().recLen;
        for (int at = 0; at < hdr().recLen; at += 64) __builtin_prefetch(node + at);
        if (lowOf[static_cast<size_t>(x)] != nullptr) __builtin_prefetch(lowOf[static_cast<size_t>(x)]);
        if (highOf[static_cast<size_t>(x)] != nullptr) __builtin_prefetch(highOf[static_cast<size_t>(x)]);
    }

    // One node of the level walk (x at level, its bounds set): the checks of walk(), each
    // fault a false; its children marked with the next level and their bounds.
    bool visitLevel(int32_t x, int level, Fingerprint& print, int& count, bool& leaf, int32_t& below) {
        const unsigned char* node = body + static_cast<int64_t>(x - 1) * hdr().recLen;
        if (isDeleted(node)) return false;
        count = node[kNodeCount];
        const int k = hdr().keyLen;
        const unsigned char* from = lowOf[static_cast<size_t>(x)];
        const unsigned char* to = highOf[static_cast<size_t>(x)];
        const int32_t first = ctol(node + kNodeLeftChild);
        leaf = first == 0;
        const auto cmp = [this](const unsigned char* a, const unsigned char* b) { return compare(a, b); };
        if (!entriesSound(node, count, level == 1, from, to, cmp, print)) return false;
        if (leaf) return true;
        for (int i = 0; i <= count; ++i) {
            const int32_t c = i == 0 ? first : ctol(node + entryChild(k, i - 1));
            if (c < 1 || c > slots) return false;
            unsigned char none = 0;
            if (!std::atomic_ref<unsigned char>(seen[c]).compare_exchange_strong(
                    none, static_cast<unsigned char>(level + 1), std::memory_order_relaxed))
                return false;
            lowOf[static_cast<size_t>(c)] = i == 0 ? from : node + entryKey(k, i - 1);
            highOf[static_cast<size_t>(c)] = i == count ? to : node + entryKey(k, i);
            ++below;
        }
        return true;
    }

    // The entries of a tree the level walk found sound: every node in it, in node order, each
    // share of nodes given its place in the list by its count of keys.
    void collectEntries(int64_t keys) {
        const size_t before = out.entries.size();
        out.entries.resize(before + static_cast<size_t>(keys));
        IndexEntry* into = out.entries.data() + before;
        const int32_t spans = slots / kLevelSpan + 1;
        std::atomic<int32_t> nextSpan{0};
        std::atomic<int64_t> placed{0};
        const int k = hdr().keyLen;
        const auto len = static_cast<size_t>(out.userLen);
        runOnThreads(std::min<int>(threads, spans), [&] {
            for (int32_t span = nextSpan++; span < spans; span = nextSpan++) {
                const int32_t from = std::max(1, span * kLevelSpan), to = std::min(slots, (span + 1) * kLevelSpan - 1);
                auto node = [&](int32_t x) { return body + static_cast<int64_t>(x - 1) * hdr().recLen; };
                int64_t here = 0;
                for (int32_t x = from; x <= to; ++x)
                    if (seen[x] != 0) here += node(x)[kNodeCount];
                int64_t at = placed.fetch_add(here);
                for (int32_t x = from; x <= to; ++x) {
                    if (seen[x] == 0) continue;
                    const unsigned char* n = node(x);
                    for (int i = 0; i < n[kNodeCount]; ++i, ++at) {
                        IndexEntry& e = into[at];
                        e = IndexEntry{};
                        std::memcpy(e.key, n + entryKey(k, i), len);
                        e.rec = ctol(n + entryRec(k, i));
                    }
                }
            }
        });
    }

    // The check of a sound tree without holding the file: each transfer's nodes are checked as
    // the level walk checks each on its own (marker, count, children all or none, key order,
    // suffixes) and fingerprinted while their bytes are at hand, by the thread that read them;
    // each node's first and last keys are kept, and the inner nodes' bytes. The tree is then
    // walked from its root over what was kept, each node's keys set against the bounds its
    // parent gives. Like the level walk, it answers for a sound tree only (every node that is
    // not free reached once, the leaves at one depth): at anything else, or a read that fails,
    // nothing of it is kept (false) and the file is read whole and walked as before. Only for
    // the compares that are an order (the keys of a node in increasing order, so the first and
    // the last stand for them all against a bound), without the entries.
    bool walkStreamed() {
        const int32_t root = hdr().root;
        if (root < 1 || root > slots) return false;
        const int32_t nodeLen = hdr().recLen;
        const int k = hdr().keyLen;
        const auto klen = static_cast<size_t>(k);
        Streamed& st = streamed;
        const int32_t per = std::max<int32_t>(1, kStreamChunk / nodeLen);
        const int32_t chunks = (slots + per - 1) / per;
        const auto nodes = static_cast<size_t>(slots) + 1;
        // A sound tree has fewer inner nodes than leaves; room for the blocks the threads
        // leave part full besides.
        constexpr int32_t kInnerBlock = 64;
        st.innerRoom = slots / 2 + kInnerBlock * threads;
        st.kind.reset(new uint8_t[nodes]);
        st.ends.reset(new unsigned char[nodes * 2 * klen]);
        st.at.reset(new int32_t[nodes]);
        st.inner.reset(new unsigned char[static_cast<size_t>(st.innerRoom) * static_cast<size_t>(nodeLen)]);
        std::atomic<int32_t> next{0}, innerNext{0};
        std::atomic<int64_t> keys{0}, unfree{0};
        std::atomic<bool> faulty{false}, failed{false};
        std::vector<Fingerprint> prints(static_cast<size_t>(threads));
        std::atomic<int> nextThread{0};
        const int n = std::min<int>(threads, chunks);
        runOnThreads(n, [&] {
            Fingerprint print;
            int64_t myKeys = 0, myUnfree = 0;
            int32_t innerAt = 0, innerEnd = 0;  // this thread's block of inner nodes
            std::unique_ptr<unsigned char[]> chunk(new unsigned char[static_cast<size_t>(per) * nodeLen]);
            for (int32_t c = next++; c < chunks && !faulty.load(std::memory_order_relaxed); c = next++) {
                const int32_t first = c * per + 1, count = std::min(per, slots - first + 1);
                const int32_t want = count * nodeLen;
                if (file_pread(fd, chunk.get(), want, kHeaderSize + static_cast<int64_t>(first - 1) * nodeLen) !=
                    want) {
                    failed = true;
                    faulty = true;
                    return;
                }
                for (int32_t i = 0; i < count; ++i) {
                    const int32_t x = first + i;
                    const auto ux = static_cast<size_t>(x);
                    const unsigned char* node = chunk.get() + static_cast<size_t>(i) * nodeLen;
                    if (isDeleted(node)) {
                        st.kind[ux] = kFree;
                        st.at[ux] = get32(node + kDeletedLink);
                        continue;
                    }
                    const int entries = node[kNodeCount];
                    const bool sound = byOrder([&]<Order O>() { return streamNode<O>(x, node, entries, print); });
                    if (!sound) {
                        faulty = true;
                        return;
                    }
                    ++myUnfree;
                    myKeys += entries;
                    unsigned char* ends = st.ends.get() + ux * 2 * klen;
                    std::memcpy(ends, node + entryKey(k, 0), klen);
                    std::memcpy(ends + klen, node + entryKey(k, entries - 1), klen);
                    if (ctol(node + kNodeLeftChild) == 0) {
                        st.kind[ux] = kLeaf;
                        continue;
                    }
                    if (innerAt == innerEnd) {
                        innerAt = innerNext.fetch_add(kInnerBlock, std::memory_order_relaxed);
                        if (innerAt >= st.innerRoom - kInnerBlock) {
                            faulty = true;
                            return;
                        }
                        innerEnd = innerAt + kInnerBlock;
                    }
                    st.kind[ux] = kInner;
                    st.at[ux] = innerAt;
                    std::memcpy(st.inner.get() + static_cast<size_t>(innerAt++) * nodeLen, node,
                                static_cast<size_t>(nodeLen));
                }
            }
            prints[static_cast<size_t>(nextThread++)].add(print);
            keys += myKeys;
            unfree += myUnfree;
        });
        if (failed) readFailed = true;
        if (faulty) return false;
        int32_t reached = 0;
        const bool sound = byOrder([&]<Order O>() { return shapeStreamed<O>(reached); });
        if (!sound) return false;
        // A node neither free nor in the tree: the walk from the root tells of it.
        if (reached != unfree) return false;
        rep().nodes += reached;
        rep().keys += static_cast<int32_t>(keys);
        rep().height = static_cast<int16_t>(leafDepth);
        for (const Fingerprint& p : prints) out.fingerprint.add(p);
        return true;
    }

    // The checks of one node's entries that the level walk and the streamed check share, each
    // a false: count entries (the root at least one), children all or none, the keys in
    // increasing order from the lower bound from, the last below the upper bound to (every
    // key, as the walk from the root asks of each, where the compare is no order), no suffix
    // past the header's serial; the pairs added to print. No bounds: nullptr.
    template <typename Compare>
    [[gnu::always_inline]] bool entriesSound(const unsigned char* node, int count, bool isRoot,
                                             const unsigned char* from, const unsigned char* to, Compare cmp,
                                             Fingerprint& print) {
        if (count > kMaxEntries || (isRoot ? count < 1 : count < kMinEntries)) return false;
        const int k = hdr().keyLen;
        const bool leaf = ctol(node + kNodeLeftChild) == 0;
        const bool eachBelow = keyOrder == Order::Other;
        const unsigned char* prev = from;
        for (int i = 0; i < count; ++i) {
            const unsigned char* key = node + entryKey(k, i);
            if ((ctol(node + entryChild(k, i)) == 0) != leaf) return false;
            if (prev != nullptr && cmp(prev, key) >= 0) return false;
            if (eachBelow && to != nullptr && cmp(key, to) >= 0) return false;
            if (hdr().dupFlag != 0 && static_cast<uint32_t>(hdr().dupSerial) <= kMaxNodeNumber &&
                ctol(key + out.userLen) > hdr().dupSerial)
                return false;
            print.add(key, static_cast<size_t>(out.userLen), ctol(node + entryRec(k, i)));
            prev = key;
        }
        return to == nullptr || cmp(prev, to) < 0;
    }

    // The checks of one node the streamed check reads, x of entries keys, that are not free:
    // each a false; its pairs added to print.
    template <Order O>
    bool streamNode(int32_t x, const unsigned char* node, int entries, Fingerprint& print) {
        const auto cmp = [this](const unsigned char* a, const unsigned char* b) { return compareAs<O>(a, b); };
        return entriesSound(node, entries, x == hdr().root, nullptr, nullptr, cmp, print);
    }

    const unsigned char* endsOf(int32_t x) {
        return streamed.ends.get() + static_cast<size_t>(x) * 2 * static_cast<size_t>(hdr().keyLen);
    }

    // A node of the tree the streamed check walks, reached once, with the bounds its parent
    // gives, still to be walked.
    struct Pending {
        int32_t x;
        int level;
        const unsigned char* low;
        const unsigned char* high;
    };

    // The tree over what the streamed check kept, from the root: a level at a time until there
    // are subtrees enough to share, then the subtrees side by side. The nodes reached, the
    // root among them, in reached; false at anything a sound tree does not have.
    template <Order O>
    bool shapeStreamed(int32_t& reached) {
        const int32_t root = hdr().root;
        seen[root] = 1;
        reached = 1;
        std::atomic<int> depth{-1};
        std::vector<Pending> front{{root, 1, nullptr, nullptr}}, next;
        const size_t share = threads > 1 ? static_cast<size_t>(threads) * 16 : 1;
        while (!front.empty() && front.size() < share) {
            next.clear();
            for (const Pending& p : front)
                if (!visitStreamed<O>(p, reached, depth, &next)) return false;
            front.swap(next);
        }
        std::atomic<size_t> nextPending{0};
        std::atomic<int32_t> below{0};
        std::atomic<bool> faulty{false};
        if (!front.empty())
            runOnThreads(threads, [&] {
                int32_t mine = 0;
                for (size_t i = nextPending++; i < front.size() && !faulty.load(std::memory_order_relaxed);
                     i = nextPending++)
                    if (!visitStreamed<O>(front[i], mine, depth, nullptr)) faulty = true;
                below += mine;
            });
        if (faulty) return false;
        reached += below;
        leafDepth = depth;
        return true;
    }

    // Node p.x of the tree the streamed check walks: its keys within its bounds, a leaf at the
    // depth of the others (depth, set by the first leaf any thread comes to), its children each
    // reached once and walked, or added to defer when it is given. Each child reached adds one
    // to reached.
    template <Order O>
    bool visitStreamed(const Pending& p, int32_t& reached, std::atomic<int>& depth, std::vector<Pending>* defer) {
        const int32_t x = p.x;
        const int level = p.level;
        if (level > kMaxDepth) return false;
        const uint8_t kind = streamed.kind[static_cast<size_t>(x)];
        if (kind != kLeaf && kind != kInner) return false;
        const unsigned char* ends = endsOf(x);
        if (p.low != nullptr && compareAs<O>(p.low, ends) >= 0) return false;
        if (p.high != nullptr && compareAs<O>(ends + hdr().keyLen, p.high) >= 0) return false;
        if (kind == kLeaf) {
            int first = depth.load(std::memory_order_relaxed);
            if (first < 0 && depth.compare_exchange_strong(first, level, std::memory_order_relaxed)) return true;
            return first == level;
        }
        const unsigned char* node = innerOf(x);
        const int k = hdr().keyLen;
        const int count = node[kNodeCount];
        int32_t children[kMaxEntries + 1];
        // The children lie all over the kept bytes: all are asked for before the first is
        // looked at.
        for (int i = 0; i <= count; ++i) {
            const int32_t c = i == 0 ? ctol(node + kNodeLeftChild) : ctol(node + entryChild(k, i - 1));
            if (c < 1 || c > slots) return false;
            children[i] = c;
            __builtin_prefetch(&streamed.kind[static_cast<size_t>(c)]);
            __builtin_prefetch(&streamed.at[static_cast<size_t>(c)]);
            __builtin_prefetch(&seen[c]);
            __builtin_prefetch(endsOf(c));
            __builtin_prefetch(endsOf(c) + 2 * k - 1);
        }
        for (int i = 0; i <= count; ++i) {
            const int32_t c = children[i];
            // The next child's bytes, while this one's subtree is walked.
            if (i < count && streamed.kind[static_cast<size_t>(children[i + 1])] == kInner)
                __builtin_prefetch(innerOf(children[i + 1]));
            if (std::atomic_ref<unsigned char>(seen[c]).exchange(1, std::memory_order_relaxed) != 0) return false;
            ++reached;
            const Pending child{c, level + 1, i == 0 ? p.low : node + entryKey(k, i - 1),
                                i == count ? p.high : node + entryKey(k, i)};
            if (defer != nullptr)
                defer->push_back(child);
            else if (!visitStreamed<O>(child, reached, depth, nullptr))
                return false;
        }
        return true;
    }

    const unsigned char* innerOf(int32_t x) {
        return streamed.inner.get() +
               static_cast<size_t>(streamed.at[static_cast<size_t>(x)]) * static_cast<size_t>(hdr().recLen);
    }

    // The tree from its root: level by level when the file is read whole, large enough and
    // there is room for the bounds; else, or when that finds anything, in one thread.
    void walkTree() {
        if (hdr().root == 0) return;
        // Type 3 gathers the values its keys begin with as it goes: walked in one thread.
        if (body != nullptr && levelRoom && slots >= levelWalkNodes && type3Seen.empty()) {
            const CheckReport before = rep();
            const size_t entriesBefore = out.entries.size();
            const bool sound = walkLevels();
            lowOf.reset();
            highOf.reset();
            if (sound) return;
            rep() = before;
            out.fingerprint = Fingerprint{};
            out.entries.resize(entriesBefore);
            leafDepth = -1;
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
            if (isStreamed) {
                if (streamed.kind[static_cast<size_t>(r)] != kFree) {
                    fault(K::FreeNoMarker, r);
                    return;
                }
                r = streamed.at[static_cast<size_t>(r)];
                continue;
            }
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
        const bool inMemory = readWhole(used);
        seenMarks.assign(static_cast<size_t>(slots) + 1, 0);
        seen = seenMarks.data();
        // A tree the streamed check finds sound needs nothing more of the file; any other is
        // read whole and walked as before.
        if (inMemory && levelRoom && slots >= levelWalkNodes && hdr().root != 0 && !wantEntries &&
            keyOrder != Order::Other) {
            isStreamed = walkStreamed();
            if (readFailed) return -1;
            if (!isStreamed) {
                leafDepth = -1;
                std::fill(seenMarks.begin(), seenMarks.end(), 0);
                streamed = Streamed{};
            } else {
                streamed.ends.reset();
                streamed.inner.reset();
            }
        }
        if (inMemory && !isStreamed && !load(used)) return -1;
        if (wantEntries && hdr().keyCount > 0 && hdr().keyCount <= slots * kMaxEntries)
            out.entries.reserve(static_cast<size_t>(hdr().keyCount));
        if (hdr().type == 3 && !compareShortKey()) type3Seen.assign(65536, 0);
        if (!isStreamed) walkTree();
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

int64_t ndxSetWholeFileLimit(int64_t bytes) { return wholeFileLimit.exchange(bytes < 0 ? -1 : bytes); }

int32_t ndxSetLevelWalkMinimum(int32_t nodes) {
    return levelWalkNodes.exchange(nodes < 0 ? kDefaultLevelWalkNodes : nodes);
}

bool ReadBudget::take(int64_t bytes) {
    std::unique_lock lock(mutex_);
    if (bytes > total_) return false;
    changed_.wait(lock, [&] { return bytes <= free_; });
    free_ -= bytes;
    return true;
}

void ReadBudget::give_back(int64_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        free_ += bytes;
    }
    changed_.notify_all();
}

int ndxCheckContent(const char* path, IndexContent& out, bool wantEntries, int maxFaults, int threads,
                    ReadBudget* budget) {
    out = IndexContent{};
    const int fd = file_open_read(path);
    if (fd < 0) return -1;
    // Read only: past the page cache, unless this process holds pages of the file not yet
    // written back (refused then, and the reads see them through the cache).
    const int err = errno;
    const bool passed = file_pass_cache(fd) == 0;
    errno = err;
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
    w.budget = budget;
    w.passed = passed;
    const int rc = w.run();
    file_close(fd);
    if (rc < 0) return -1;
    return out.report.ok() ? 0 : 1;
}
