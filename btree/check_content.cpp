// The index file checker. It reads the file directly, decoding every node through the layout
// tables, and trusts nothing it reads: each number is range-checked before use, each node is
// visited once, and the walk stops at the depth a sound tree can never reach, so a cycle is a
// fault, not a hang. The file is read once: whole, in large transfers, when it is of a sensible
// size, else node by node; the entries are collected on request.
#include "btree/check_content.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "btree/internal.h"
#include "btree/system.h"
#include "platform/files/dosfile.h"

using namespace layout;

namespace {

// Above this the nodes are read one at a time rather than held in memory.
constexpr int64_t kDefaultWholeFileLimit = int64_t{256} << 20;
int64_t wholeFileLimit = kDefaultWholeFileLimit;
constexpr int32_t kChunk = 1 << 20;

struct Walker {
    Walker(int f, IndexContent& o, bool want, int most) : fd(f), out(o), wantEntries(want), maxFaults(most) {}

    int fd;
    IndexContent& out;
    bool wantEntries;
    int maxFaults;
    int32_t slots = 0;
    int leafDepth = -1;
    bool readFailed = false;
    // Faults as found; order faults are kept apart until the end tells whether the compare
    // is a total order on the keys the tree holds.
    struct Found {
        bool order;
        std::string text;
    };
    std::vector<Found> found;
    int orderFound = 0, otherFound = 0;  // found of each kind, listed or not
    std::vector<uint8_t> type3Seen;    // type 3: the 16-bit values the keys begin with
    std::vector<unsigned char> whole;  // the records after the header, when loaded
    std::vector<unsigned char> seen;   // 1 = in the tree, 2 = on the free chain
    unsigned char buf[kNodeMax] = {};

    IRec& hdr() { return out.header; }
    CheckReport& rep() { return out.report; }

    void fault(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void orderFault(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void add(bool order, const char* fmt, va_list ap);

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

    int compare(const unsigned char* a, const unsigned char* b) {
        return ndxCmpKey(static_cast<int16_t>(out.userLen), hdr().type, hdr().dupFlag != 0, a, b);
    }

    bool headerUsable() {
        switch (indexHeaderFault(hdr())) {
            case IndexHeaderFault::RecordFile:
                fault("header: a record file, not an index");
                return false;
            case IndexHeaderFault::KeyLength:
                fault("header: key length %d out of range", hdr().keyLen);
                return false;
            case IndexHeaderFault::NodeLength:
                fault("header: node length %d, not %d", hdr().recLen, nodeLength(hdr().keyLen));
                return false;
            case IndexHeaderFault::None:
                break;
        }
        out.userLen = hdr().dupFlag != 0 ? hdr().keyLen - kDupSuffix : hdr().keyLen;
        return true;
    }

    // The bytes of record n (1..slots), or null when they cannot be read. A failing read
    // makes the whole file one that cannot be checked, as when it is read whole.
    const unsigned char* record(int32_t n) {
        const int64_t at = static_cast<int64_t>(n - 1) * hdr().recLen;
        if (!whole.empty()) return whole.data() + at;
        const int32_t got = file_pread(fd, buf, hdr().recLen, kHeaderSize + at);
        if (got < 0) readFailed = true;
        return got == hdr().recLen ? buf : nullptr;
    }

    bool load(int64_t bytes) {
        whole.resize(static_cast<size_t>(bytes));
        for (int64_t at = 0; at < bytes;) {
            const int32_t want = static_cast<int32_t>(bytes - at < kChunk ? bytes - at : kChunk);
            const int32_t got = file_pread(fd, whole.data() + at, want, kHeaderSize + at);
            if (got <= 0) return false;
            at += got;
        }
        return true;
    }

    void walk(int32_t n, int level, const unsigned char* low, const unsigned char* high, bool isRoot) {
        if (level > kMaxDepth) {
            fault("node %d: deeper than %d levels", n, kMaxDepth);
            return;
        }
        if (n < 1 || n > slots) {
            fault("node %d: number outside the file's %d records", n, slots);
            return;
        }
        if (seen[static_cast<size_t>(n)] != 0) {
            fault("node %d: reached twice", n);
            return;
        }
        seen[static_cast<size_t>(n)] = 1;
        ++rep().nodes;
        const unsigned char* node = record(n);
        if (node == nullptr) {
            fault("node %d: cannot be read", n);
            return;
        }
        if (isDeleted(node)) fault("node %d: in the tree but carries the deleted-record marker", n);
        const int count = node[kNodeCount];
        if (count > kMaxEntries) {
            fault("node %d: count %d above %d", n, count, kMaxEntries);
            return;
        }
        if (isRoot ? count < 1 : count < kMinEntries)
            fault("node %d: count %d below %d", n, count, isRoot ? 1 : kMinEntries);
        const int k = hdr().keyLen;
        // Copied out: the recursion below may reuse the read buffer.
        unsigned char keys[kMaxEntries][kKeyBufLen] = {};
        int32_t children[kMaxEntries + 1];
        int32_t recs[kMaxEntries];
        children[0] = ctol(node + kNodeLeftChild);
        for (int i = 0; i < count; ++i) {
            std::memcpy(keys[i], node + entryKey(k, i), static_cast<size_t>(k));
            children[i + 1] = ctol(node + entryChild(k, i));
            recs[i] = ctol(node + entryRec(k, i));
            if (!type3Seen.empty()) type3Seen[static_cast<uint16_t>(get16(keys[i]))] = 1;
        }
        rep().keys += count;
        const bool leaf = children[0] == 0;
        for (int i = 0; i < count; ++i) {
            if ((children[i + 1] == 0) != leaf)
                fault("node %d entry %d: %s", n, i, leaf ? "child in a leaf" : "no child in an inner node");
            const unsigned char* prev = i == 0 ? low : keys[i - 1];
            if (prev != nullptr && compare(prev, keys[i]) >= 0) orderFault("node %d entry %d: keys out of order", n, i);
            if (high != nullptr && compare(keys[i], high) >= 0)
                orderFault("node %d entry %d: key not below its parent's bound", n, i);
            if (hdr().dupFlag != 0 && static_cast<uint32_t>(hdr().dupSerial) <= kMaxNodeNumber &&
                ctol(keys[i] + out.userLen) > hdr().dupSerial)
                fault("node %d entry %d: suffix above the last serial %d", n, i, hdr().dupSerial);
        }
        auto emit = [&](int i) {
            if (!wantEntries) return;
            IndexEntry e{};
            std::memcpy(e.key, keys[i], static_cast<size_t>(out.userLen));
            e.rec = recs[i];
            out.entries.push_back(e);
        };
        if (leaf) {
            for (int i = 0; i < count; ++i) emit(i);
            if (leafDepth < 0) leafDepth = level;
            if (leafDepth != level) fault("node %d: leaf at level %d, others at %d", n, level, leafDepth);
            if (level > rep().height) rep().height = static_cast<int16_t>(level);
            return;
        }
        for (int i = 0; i <= count; ++i) {
            if (children[i] != 0)
                walk(children[i], level + 1, i == 0 ? low : keys[i - 1], i == count ? high : keys[i], false);
            if (i < count) emit(i);
        }
    }

    void freeChain() {
        int32_t r = hdr().freeHead;
        int32_t steps = 0;
        while (r != 0) {
            if (r < 1 || r > slots) {
                fault("record %d: free chain leads outside the file", r);
                return;
            }
            if (seen[static_cast<size_t>(r)] == 1) {
                fault("record %d: on the free chain and in the tree", r);
                return;
            }
            if (seen[static_cast<size_t>(r)] == 2 || ++steps > slots) {
                fault("record %d: free chain loops", r);
                return;
            }
            seen[static_cast<size_t>(r)] = 2;
            ++rep().freeRecords;
            const unsigned char* rec = record(r);
            if (rec == nullptr) {
                fault("record %d: cannot be read", r);
                return;
            }
            if (!isDeleted(rec)) {
                fault("record %d: on the free chain without the deleted-record marker", r);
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
        const int64_t body = length - kHeaderSize;
        if (body % hdr().recLen != 0)
            fault("file: %lld bytes after the last whole record", static_cast<long long>(body % hdr().recLen));
        const int64_t count = body / hdr().recLen;
        slots = count > kMaxNodeNumber ? static_cast<int32_t>(kMaxNodeNumber) : static_cast<int32_t>(count);
        rep().slots = slots;
        const int64_t used = static_cast<int64_t>(slots) * hdr().recLen;
        if (used <= wholeFileLimit && !load(used)) return -1;
        seen.assign(static_cast<size_t>(slots) + 1, 0);
        if (wantEntries && hdr().keyCount > 0 && hdr().keyCount <= slots * kMaxEntries)
            out.entries.reserve(static_cast<size_t>(hdr().keyCount));
        if (hdr().type == 3 && !compareShortKey()) type3Seen.assign(65536, 0);
        if (hdr().root != 0) walk(hdr().root, 1, nullptr, nullptr, true);
        out.orderNotTotal = compareShortKey() || type3Spans();
        if (rep().keys != hdr().keyCount) fault("header: keyCount %d but %d entries", hdr().keyCount, rep().keys);
        if (rep().nodes != hdr().recsUsed) fault("header: recsUsed %d but %d nodes", hdr().recsUsed, rep().nodes);
        freeChain();
        int32_t stray = 0, first = 0;
        for (int32_t r = 1; r <= slots; ++r) {
            if (seen[static_cast<size_t>(r)] != 0) continue;
            if (stray++ == 0) first = r;
        }
        if (stray == 1) fault("record %d: neither in the tree nor on the free chain", first);
        if (stray > 1) fault("records %d and %d more: neither in the tree nor on the free chain", first, stray - 1);
        return readFailed ? -1 : 0;
    }
};

void Walker::add(bool order, const char* fmt, va_list ap) {
    int& total = order ? orderFound : otherFound;
    if (total++ >= maxFaults) return;  // counted: finish() tells how many were dropped
    char text[160];
    std::vsnprintf(text, sizeof text, fmt, ap);
    found.push_back({order, text});
}

void Walker::fault(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    add(false, fmt, ap);
    va_end(ap);
}

void Walker::orderFault(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    add(true, fmt, ap);
    va_end(ap);
}

// The faults in the order found, at most maxFaults; the order faults only where the compare
// is a total order.
void Walker::finish() {
    for (Found& f : found) {
        if (static_cast<int>(rep().faults.size()) >= maxFaults) break;
        if (f.order && out.orderNotTotal) continue;
        rep().faults.push_back(std::move(f.text));
    }
    found.clear();
    const int total = otherFound + (out.orderNotTotal ? 0 : orderFound);
    rep().dropped += total - static_cast<int>(rep().faults.size());
}

}  // namespace

int64_t ndxSetWholeFileLimit(int64_t bytes) {
    const int64_t previous = wholeFileLimit;
    wholeFileLimit = bytes < 0 ? kDefaultWholeFileLimit : bytes;
    return previous;
}

int ndxCheckContent(const char* path, IndexContent& out, bool wantEntries, int maxFaults) {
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
        out.report.faults.emplace_back("file: shorter than its header");
        return 1;
    }
    out.headerRead = true;
    decodeHeader(raw, out.header);
    Walker w(fd, out, wantEntries, maxFaults);
    const int rc = w.run();
    file_close(fd);
    if (rc < 0) return -1;
    return out.report.ok() ? 0 : 1;
}
