// Key order: the caller-visible comparison and the full-key comparison with the duplicate
// suffix as tie-break.
#include "btree/internal.h"
#include "btree/system.h"

using namespace layout;

int16_t ndxCmp1(int16_t len, const void* a, const void* b, int16_t type) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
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
    for (int i = 0; i < len; ++i) {
        if (x[i] != y[i]) return static_cast<int16_t>(x[i] > y[i] ? 1 : -1);
        if (x[i] == 0 && type == 1) return 0;
    }
    return 0;
}

int16_t ndxCmpKey(int16_t userLen, int16_t type, bool dup, const unsigned char* a, const unsigned char* b) {
    const int16_t c = ndxCmp1(userLen, a, b, type);
    if (!dup || c != 0) return c;
    const int32_t sa = ctol(a + userLen);
    const int32_t sb = ctol(b + userLen);
    return static_cast<int16_t>(sa > sb ? 1 : (sa < sb ? -1 : 0));
}

int16_t ndxCmpSer(Isam& db, int16_t h, const unsigned char* a, const unsigned char* b) {
    IRec& f = db.fileTable[h];
    const int16_t len = ndxKeyLen(db, h);
    const bool dup = f.dupFlag != 0;
    if (dup && db.ndxInsMode != 0 && a == db.ndxKey && ctol(a + len) == 0 && ndxCmp1(len, a, b, f.type) == 0) {
        auto serial = static_cast<uint32_t>(f.dupSerial) + 1;
        f.dupSerial = static_cast<int32_t>(serial);
        ltoc(static_cast<int32_t>(serial), db.ndxKey + len);
        return 1;
    }
    return ndxCmpKey(len, f.type, dup, a, b);
}

int16_t ndxLocate(Isam& db, int16_t h, const Node* node, int& mid, int& hi) {
    int lo = 0;
    hi = node->count - 1;
    int16_t c = 0;
    do {
        mid = (lo + hi) / 2;
        c = ndxCmpSer(db, h, db.ndxKey, node->entry[mid].key);
        if (c <= 0) hi = mid - 1;
        if (c >= 0) lo = mid + 1;
    } while (hi >= lo);
    return c;
}
