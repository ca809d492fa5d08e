// Key order: the caller-visible comparison and the full-key comparison with the duplicate
// suffix as tie-break.
#include <cstring>

#include "btree/internal.h"
#include "btree/system.h"

using namespace layout;

namespace {

uint64_t load8(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The bytes that are zero in v, as the high bit of each (exact for the lowest one).
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
uint64_t zeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// The order of the byte keys x and y of len bytes, -1, 0 or 1: the first byte that differs
// decides; with stopAtNul the keys are equal once both hold a zero at the same place.
// Eight bytes at a time: the words are read little-endian, so the lowest differing bit is
// in the first differing byte.
int16_t cmpBytes(int len, const unsigned char* x, const unsigned char* y, bool stopAtNul) {
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        const uint64_t a = load8(x + i);
        const uint64_t b = load8(y + i);
        const uint64_t diff = a ^ b;
        const uint64_t zeros = stopAtNul ? zeroBytes(a) : 0;
        if (diff == 0) {
            if (zeros != 0) return 0;
            continue;
        }
        const int at = __builtin_ctzll(diff) / 8;
        if (zeros != 0 && __builtin_ctzll(zeros) / 8 < at) return 0;
        return static_cast<int16_t>(x[i + at] > y[i + at] ? 1 : -1);
    }
    for (; i < len; ++i) {
        if (x[i] != y[i]) return static_cast<int16_t>(x[i] > y[i] ? 1 : -1);
        if (x[i] == 0 && stopAtNul) return 0;
    }
    return 0;
}

inline int16_t cmp1(int16_t len, const unsigned char* x, const unsigned char* y, int16_t type) {
    if (type == 3) {
        // The stored order is that of the wrapped 16-bit difference, not the numeric one.
        const auto d = static_cast<uint16_t>(static_cast<uint16_t>(get16(x)) - static_cast<uint16_t>(get16(y)));
        return static_cast<int16_t>(d);
    }
    if (type == 4) {
        const int32_t u = get32(x);
        const int32_t v = get32(y);
        return static_cast<int16_t>(u > v ? 1 : (u < v ? -1 : 0));
    }
    return cmpBytes(len, x, y, type == 1);
}

inline int16_t cmpKey(int16_t userLen, int16_t type, bool dup, const unsigned char* a, const unsigned char* b) {
    const int16_t c = cmp1(userLen, a, b, type);
    if (!dup || c != 0) return c;
    const int32_t sa = ctol(a + userLen);
    const int32_t sb = ctol(b + userLen);
    return static_cast<int16_t>(sa > sb ? 1 : (sa < sb ? -1 : 0));
}

inline int16_t userLength(const IRec& f) {
    return static_cast<int16_t>(f.dupFlag != 0 ? f.keyLen - kDupSuffix : f.keyLen);
}

}  // namespace

int16_t ndxCmp1(int16_t len, const void* a, const void* b, int16_t type) {
    return cmp1(len, static_cast<const unsigned char*>(a), static_cast<const unsigned char*>(b), type);
}

int16_t ndxCmpKey(int16_t userLen, int16_t type, bool dup, const unsigned char* a, const unsigned char* b) {
    return cmpKey(userLen, type, dup, a, b);
}

int16_t ndxCmpSer(Isam& db, int16_t h, const unsigned char* a, const unsigned char* b) {
    IRec& f = db.fileTable[h];
    const int16_t len = userLength(f);
    const bool dup = f.dupFlag != 0;
    if (dup && db.ndxInsMode != 0 && a == db.ndxKey && ctol(a + len) == 0 && cmp1(len, a, b, f.type) == 0) {
        auto serial = static_cast<uint32_t>(f.dupSerial) + 1;
        f.dupSerial = static_cast<int32_t>(serial);
        ltoc(static_cast<int32_t>(serial), db.ndxKey + len);
        return 1;
    }
    return cmpKey(len, f.type, dup, a, b);
}

int16_t ndxLocate(Isam& db, int16_t h, const Node* node, int& mid, int& hi) {
    int lo = 0;
    hi = node->count - 1;
    int16_t c = 0;
    const IRec& f = db.fileTable[h];
    if (f.dupFlag == 0) {
        // Without duplicates ndxCmpSer is the comparison of the user keys alone.
        const int16_t len = f.keyLen;
        const int16_t type = f.type;
        do {
            mid = (lo + hi) / 2;
            c = cmp1(len, db.ndxKey, node->entry[mid].key, type);
            if (c <= 0) hi = mid - 1;
            if (c >= 0) lo = mid + 1;
        } while (hi >= lo);
        return c;
    }
    do {
        mid = (lo + hi) / 2;
        c = ndxCmpSer(db, h, db.ndxKey, node->entry[mid].key);
        if (c <= 0) hi = mid - 1;
        if (c >= 0) lo = mid + 1;
    } while (hi >= lo);
    return c;
}
