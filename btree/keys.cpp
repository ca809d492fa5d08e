// Key order: the caller-visible comparison and the full-key comparison with the duplicate
// suffix as tie-break.
#include <cstring>

#include "btree/internal.h"
#include "btree/key_words.h"
#include "btree/system.h"

using namespace layout;
using keywords::cmpWhole;
using keywords::load;

namespace {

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

// cmp1 for two keys of which all len bytes may be read.
[[gnu::always_inline]] inline int16_t cmp1Whole(int16_t len, const unsigned char* x, const unsigned char* y,
                                                int16_t type) {
    if (type == 3 || type == 4) return cmp1(len, x, y, type);
    if (type == 1) return cmpWhole<true>(len, x, y);
    return cmpWhole<false>(len, x, y);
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

namespace {

// The order of the user keys as cmp1Whole gives it, for one kind of type: 1 strings, 3 and 4
// numbers, 0 every other type (bytes).
template <int Kind>
[[gnu::always_inline]] inline int16_t userOrder(int16_t len, const unsigned char* a, const unsigned char* b) {
    if constexpr (Kind == 1)
        return cmpWhole<true>(len, a, b);
    else if constexpr (Kind == 3 || Kind == 4)
        return cmp1(len, a, b, Kind);
    else
        return cmpWhole<false>(len, a, b);
}

// The keys of a node lie a whole entry apart, from the first: in its block (bound), or where
// the node's bytes are seen in place.
struct NodeKeys {
    const unsigned char* first;
    size_t stride;
    const unsigned char* operator[](int i) const { return first + static_cast<size_t>(i) * stride; }
};

NodeKeys keysOf(const Node* node, int k) {
    return {node->inPlace ? node->pending + entryKey(k, 0) : node->entry[0].key, static_cast<size_t>(entrySize(k))};
}

// The search works on locals and gives mid and hi at its end: a store through them could be a
// store into the keys, which would have to be read again at every step.
template <int Kind>
int16_t locateUnique(const unsigned char* key, int16_t len, const Node* node, int& midOut, int& hiOut) {
    const NodeKeys keys = keysOf(node, len);
    int lo = 0;
    int hi = node->count - 1;
    int mid = 0;
    int16_t c = 0;
    do {
        mid = (lo + hi) / 2;
        c = userOrder<Kind>(len, key, keys[mid]);
        if (c <= 0) hi = mid - 1;
        if (c >= 0) lo = mid + 1;
    } while (hi >= lo);
    midOut = mid;
    hiOut = hi;
    return c;
}

// With duplicates: ndxCmpSer with the working key, its constants taken once.
template <int Kind>
int16_t locateDup(Isam& db, IRec& f, const Node* node, int& midOut, int& hiOut) {
    const int16_t len = userLength(f);
    const int16_t keyLen = f.keyLen;
    unsigned char* key = db.ndxKey;
    // While inserting, a working key whose suffix is 0 has no serial yet: the user keys decide,
    // and an equal one gives it the next serial, after which it orders after b.
    bool open = db.ndxInsMode != 0 && ctol(key + len) == 0;
    const NodeKeys keys = keysOf(node, keyLen);
    int lo = 0;
    int hi = node->count - 1;
    int mid = 0;
    int16_t c = 0;
    do {
        mid = (lo + hi) / 2;
        const unsigned char* b = keys[mid];
        if (open) {
            c = userOrder<Kind>(len, key, b);
            if (c == 0) {
                const auto serial = static_cast<uint32_t>(f.dupSerial) + 1;
                f.dupSerial = static_cast<int32_t>(serial);
                ltoc(static_cast<int32_t>(serial), key + len);
                c = 1;
                open = ctol(key + len) == 0;  // a serial whose stored bytes are 0 is none
            }
        } else if constexpr (Kind == 0) {
            // The suffix is stored most significant byte first: user key and suffix together
            // are in byte order.
            c = cmpWhole<false>(keyLen, key, b);
        } else {
            c = userOrder<Kind>(len, key, b);
            if (c == 0) {
                const int32_t sa = ctol(key + len);
                const int32_t sb = ctol(b + len);
                c = static_cast<int16_t>(sa > sb ? 1 : (sa < sb ? -1 : 0));
            }
        }
        if (c <= 0) hi = mid - 1;
        if (c >= 0) lo = mid + 1;
    } while (hi >= lo);
    midOut = mid;
    hiOut = hi;
    return c;
}

}  // namespace

int16_t ndxLocate(Isam& db, int16_t h, const Node* node, int& mid, int& hi) {
    // The working key and the keys of a node hold all their bytes: they are compared whole.
    IRec& f = db.fileTable[h];
    if (f.dupFlag == 0) {
        // Without duplicates ndxCmpSer is the comparison of the user keys alone.
        switch (f.type) {
            case 1: return locateUnique<1>(db.ndxKey, f.keyLen, node, mid, hi);
            case 3: return locateUnique<3>(db.ndxKey, f.keyLen, node, mid, hi);
            case 4: return locateUnique<4>(db.ndxKey, f.keyLen, node, mid, hi);
            default: return locateUnique<0>(db.ndxKey, f.keyLen, node, mid, hi);
        }
    }
    switch (f.type) {
        case 1: return locateDup<1>(db, f, node, mid, hi);
        case 3: return locateDup<3>(db, f, node, mid, hi);
        case 4: return locateDup<4>(db, f, node, mid, hi);
        default: return locateDup<0>(db, f, node, mid, hi);
    }
}

// For tests: the comparison of two keys of which all len bytes may be read, as ndxLocate makes it.
int16_t ndxCmpWhole(int16_t len, const unsigned char* a, const unsigned char* b, int16_t type) {
    return cmp1Whole(len, a, b, type);
}
