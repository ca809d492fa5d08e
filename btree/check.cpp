// The index file checker. It reads the file directly, decoding every node through the layout
// tables, and trusts nothing it reads: each number is range-checked before use, each node is
// visited once, and the walk stops at the depth a sound tree can never reach.
#include "btree/check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "btree/internal.h"
#include "btree/system.h"
#include "platform/files/dosfile.h"

using namespace layout;

namespace {

struct Checker {
    int fd;
    IRec hdr;
    CheckReport& rep;
    int maxFaults;
    int32_t slots = 0;
    int userLen = 0;
    std::vector<unsigned char> seen;  // 1 = in the tree, 2 = on the free chain
    int leafDepth = -1;
    unsigned char buf[kNodeMax];

    void fault(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Full-key order: the user part, then the duplicate suffix.
    int compare(const unsigned char* a, const unsigned char* b) const {
        const int c = ndxCmp1(static_cast<int16_t>(userLen), a, b, hdr.type);
        if (c != 0 || hdr.dupFlag == 0) return c;
        const int32_t sa = ctol(a + userLen);
        const int32_t sb = ctol(b + userLen);
        return sa < sb ? -1 : (sa > sb ? 1 : 0);
    }

    bool headerUsable() {
        if (hdr.type == kRecordFileType) {
            fault("header: a record file, not an index");
            return false;
        }
        const int minKey = hdr.dupFlag != 0 ? kDupSuffix + 1 : 1;
        if (hdr.keyLen < minKey || hdr.keyLen > kMaxKeyLen) {
            fault("header: key length %d out of range", hdr.keyLen);
            return false;
        }
        if (hdr.recLen != nodeLength(hdr.keyLen)) {
            fault("header: node length %d, not %d", hdr.recLen, nodeLength(hdr.keyLen));
            return false;
        }
        userLen = hdr.dupFlag != 0 ? hdr.keyLen - kDupSuffix : hdr.keyLen;
        return true;
    }

    bool readRecord(int32_t n) {
        const int64_t off = kHeaderSize + static_cast<int64_t>(n - 1) * hdr.recLen;
        return file_pread(fd, buf, hdr.recLen, off) == hdr.recLen;
    }

    // Walks the subtree of node n at the given level; low and high bound its keys (null: none).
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
        ++rep.nodes;
        if (!readRecord(n)) {
            fault("node %d: cannot be read", n);
            return;
        }
        if (isDeleted(buf)) fault("node %d: in the tree but carries the deleted-record marker", n);
        const int count = buf[kNodeCount];
        if (count > kMaxEntries) {
            fault("node %d: count %d above %d", n, count, kMaxEntries);
            return;
        }
        if (isRoot ? count < 1 : count < kMinEntries)
            fault("node %d: count %d below %d", n, count, isRoot ? 1 : kMinEntries);
        const int k = hdr.keyLen;
        // Copied out: the recursion below reuses the read buffer.
        unsigned char keys[kMaxEntries][kKeyBufLen] = {};
        int32_t children[kMaxEntries + 1];
        int32_t recs[kMaxEntries];
        children[0] = ctol(buf + kNodeLeftChild);
        for (int i = 0; i < count; ++i) {
            std::memcpy(keys[i], buf + entryKey(k, i), static_cast<size_t>(k));
            children[i + 1] = ctol(buf + entryChild(k, i));
            recs[i] = ctol(buf + entryRec(k, i));
        }
        rep.keys += count;
        const bool leaf = children[0] == 0;
        for (int i = 0; i < count; ++i) {
            if ((children[i + 1] == 0) != leaf)
                fault("node %d entry %d: %s", n, i, leaf ? "child in a leaf" : "no child in an inner node");
            const unsigned char* prev = i == 0 ? low : keys[i - 1];
            if (prev != nullptr && compare(prev, keys[i]) >= 0) fault("node %d entry %d: keys out of order", n, i);
            if (high != nullptr && compare(keys[i], high) >= 0)
                fault("node %d entry %d: key not below its parent's bound", n, i);
            if (hdr.dupFlag != 0 && static_cast<uint32_t>(hdr.dupSerial) <= kMaxNodeNumber &&
                ctol(keys[i] + userLen) > hdr.dupSerial)
                fault("node %d entry %d: suffix above the last serial %d", n, i, hdr.dupSerial);
            (void)recs[i];
        }
        if (leaf) {
            if (leafDepth < 0) leafDepth = level;
            if (leafDepth != level) fault("node %d: leaf at level %d, others at %d", n, level, leafDepth);
            if (level > rep.height) rep.height = static_cast<int16_t>(level);
            return;
        }
        for (int i = 0; i <= count; ++i) {
            if (children[i] == 0) continue;
            walk(children[i], level + 1, i == 0 ? low : keys[i - 1], i == count ? high : keys[i], false);
        }
    }

    void freeChain() {
        int32_t r = hdr.freeHead;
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
            ++rep.freeRecords;
            if (!readRecord(r)) {
                fault("record %d: cannot be read", r);
                return;
            }
            if (!isDeleted(buf)) {
                fault("record %d: on the free chain without the deleted-record marker", r);
                return;
            }
            r = get32(buf + kDeletedLink);
        }
    }

    void run() {
        if (!headerUsable()) return;
        const int64_t length = file_length(fd);
        if (length < kHeaderSize) {
            fault("file: shorter than its header");
            return;
        }
        const int64_t body = length - kHeaderSize;
        if (body % hdr.recLen != 0) fault("file: %lld bytes after the last whole record", static_cast<long long>(body % hdr.recLen));
        const int64_t whole = body / hdr.recLen;
        slots = whole > kMaxNodeNumber ? static_cast<int32_t>(kMaxNodeNumber) : static_cast<int32_t>(whole);
        rep.slots = slots;
        seen.assign(static_cast<size_t>(slots) + 1, 0);
        if (hdr.root != 0) walk(hdr.root, 1, nullptr, nullptr, true);
        if (rep.keys != hdr.keyCount) fault("header: keyCount %d but %d entries", hdr.keyCount, rep.keys);
        if (rep.nodes != hdr.recsUsed) fault("header: recsUsed %d but %d nodes", hdr.recsUsed, rep.nodes);
        freeChain();
        for (int32_t r = 1; r <= slots; ++r)
            if (seen[static_cast<size_t>(r)] == 0) fault("record %d: neither in the tree nor on the free chain", r);
    }
};

void Checker::fault(const char* fmt, ...) {
    if (static_cast<int>(rep.faults.size()) >= maxFaults) return;
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    rep.faults.emplace_back(text);
}

}  // namespace

int ndxCheckFile(const char* path, CheckReport& report, int maxFaults) {
    report = CheckReport{};
    const int fd = file_open_read(path);
    if (fd < 0) return -1;
    unsigned char raw[kHeaderSize];
    if (file_pread(fd, raw, kHeaderSize, 0) != kHeaderSize) {
        file_close(fd);
        return -1;
    }
    Checker ck{fd, IRec{}, report, maxFaults, 0, 0, {}, -1, {}};
    decodeHeader(raw, ck.hdr);
    ck.run();
    file_close(fd);
    return report.ok() ? 0 : 1;
}

int ndxCheck(int16_t h, CheckReport& report, int maxFaults) {
    const IRec* f = openSlot(h);
    if (f == nullptr) return -1;
    char name[::kFileNameSize];
    std::memcpy(name, f->fileName, sizeof name);
    if (lioFlush(h) != 0) return -1;
    return ndxCheckFile(name, report, maxFaults);
}
