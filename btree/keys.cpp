// Key order: the caller-visible comparison and the full-key comparison with the duplicate
// suffix as tie-break.
#include <cstring>

#include "btree/internal.h"
#include "btree/system.h"

using namespace layout;

namespace {

template <typename Word>
Word load(const unsigned char* p) {
    Word v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One word of the keys at x and y: 2 when its bytes are equal, else the order the word decides
// (-1 or 1). The words are read little-endian, so the lowest differing bit lies in the first
// differing byte.
template <typename Word>
[[gnu::always_inline]] inline int wordOrder(const unsigned char* x, const unsigned char* y) {
    const Word diff = static_cast<Word>(load<Word>(x) ^ load<Word>(y));
    if (diff == 0) return 2;
    const int at = __builtin_ctzll(diff) / 8;
    return x[at] > y[at] ? 1 : -1;
}

// The order of the byte keys x and y of len bytes, -1, 0 or 1: the first byte that differs
// decides; with stopAtNul the keys are C strings of at most len bytes, compared as strncmp does.
[[gnu::always_inline]] inline int16_t cmpBytes(int len, const unsigned char* x, const unsigned char* y,
                                               bool stopAtNul) {
    if (stopAtNul) {
        // A key that stops at a zero may be a shorter string than len: nothing past the zero
        // may be read, so it goes byte by byte (strncmp compares the bytes unsigned).
        const int c = std::strncmp(reinterpret_cast<const char*>(x), reinterpret_cast<const char*>(y),
                                   static_cast<size_t>(len > 0 ? len : 0));
        return static_cast<int16_t>(c > 0 ? 1 : (c < 0 ? -1 : 0));
    }
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        const int c = wordOrder<uint64_t>(x + i, y + i);
        if (c != 2) return static_cast<int16_t>(c);
    }
    if (i + 4 <= len) {
        const int c = wordOrder<uint32_t>(x + i, y + i);
        if (c != 2) return static_cast<int16_t>(c);
        i += 4;
    }
    for (; i < len; ++i)
        if (x[i] != y[i]) return static_cast<int16_t>(x[i] > y[i] ? 1 : -1);
    return 0;
}

[[gnu::always_inline]] inline int16_t cmp1(int16_t len, const unsigned char* x, const unsigned char* y, int16_t type) {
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

[[gnu::always_inline]] inline int16_t cmpKey(int16_t userLen, int16_t type, bool dup, const unsigned char* a,
                                             const unsigned char* b) {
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
    if (dup && db.ndxInsMode != 0 && a == db.ndxKey && ctol(a + len) == 0) {
        const int16_t c = cmp1(len, a, b, f.type);
        if (c != 0) return c;  // as cmpKey: the user keys decide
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
    // With duplicates: ndxCmpSer with the working key, its constants taken once.
    const int16_t len = userLength(f);
    const int16_t type = f.type;
    const bool inserting = db.ndxInsMode != 0;
    const bool plainBytes = type != 1 && type != 3 && type != 4;
    do {
        mid = (lo + hi) / 2;
        const unsigned char* b = node->entry[mid].key;
        if (inserting && ctol(db.ndxKey + len) == 0) {
            c = ndxCmpSer(db, h, db.ndxKey, b);
        } else if (plainBytes) {
            // The suffix is stored most significant byte first: user key and suffix together
            // are in byte order.
            c = cmpBytes(f.keyLen, db.ndxKey, b, false);
        } else {
            c = cmpKey(len, type, true, db.ndxKey, b);
        }
        if (c <= 0) hi = mid - 1;
        if (c >= 0) lo = mid + 1;
    } while (hi >= lo);
    return c;
}
