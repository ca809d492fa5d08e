// Search and the cursor: exact and partial search, first and last, stepping, and positioning
// on one duplicate. The cursor (depth, path, curKey) lives in the file's header slot.
#include <cstring>

#include "btree/internal.h"

using namespace layout;

namespace {

// The file when it can serve an index operation, else null.
IRec* indexFile(Isam& db, int16_t h) {
    IRec* f = openSlot(db, h);
    return indexUsable(f) ? f : nullptr;
}

int32_t deliver(Isam& db, int16_t h, const NodeEntry& e, void* out) {
    IRec& f = db.fileTable[h];
    std::memcpy(f.curKey, e.key, static_cast<size_t>(f.keyLen));
    if (out != nullptr) std::memcpy(out, e.key, static_cast<size_t>(ndxKeyLen(db, h)));
    nodFreeAll(db);
    return e.rec;
}

// A cursor from the stored header may hold any depth.
bool positioned(const IRec& f) { return f.depth >= 1 && f.depth <= kMaxDepth; }

}  // namespace

int16_t ndxEmpty(Isam& db, int16_t h) {
    const IRec& f = db.fileTable[h];
    if (f.type == kRecordFileType) return f.recsUsed == 0 ? -1 : 0;
    return f.keyCount == 0 ? -1 : 0;
}

int32_t lioSearch(Isam& db, int16_t h, const void* key) {
    IRec* f = indexFile(db, h);
    if (f == nullptr || key == nullptr) return -1;
    nodFreeAll(db);
    if (ndxEmpty(db, h) != 0) return 0;
    db.ndxInsMode = 0;
    if (ndxFind(db, h, key, 0) == -1) return -1;
    if (db.ndxResult != 0) return db.ndxResult;
    if (f->dupFlag == 0) return 0;
    unsigned char work[kKeyBufLen] = {};
    const int32_t r = lioNext(db, h, work);
    if (r == -1) return -1;
    db.ndxResult = ndxCmp1(ndxKeyLen(db, h), key, work, f->type) == 0 ? r : 0;
    return db.ndxResult;
}

int32_t lioSrPrtl(Isam& db, int16_t h, const void* key, void* out) {
    IRec* f = indexFile(db, h);
    if (f == nullptr || key == nullptr) return -1;
    nodFreeAll(db);
    if (ndxEmpty(db, h) != 0) return 0;
    if (ndxFind(db, h, key, 0) == -1) return -1;
    const int16_t len = ndxKeyLen(db, h);
    while (f->depth >= 1) {
        if (f->depth > kMaxDepth) return -1;
        Node nd;
        if (nodRead(db, h, f->path[f->depth - 1], &nd) != 0) return -1;
        for (int i = 0; i < nd.count; ++i)
            if (ndxCmp1(len, key, nd.entry[i].key, f->type) <= 0) return deliver(db, h, nd.entry[i], out);
        --f->depth;
    }
    const int32_t r = lioLast(db, h, out);
    if (r < 0) return -1;
    nodFreeAll(db);
    return r;
}

namespace {

// Down from node `number` to the first key of its subtree (or the last), the path kept, and
// delivers it into ndxResult. 0, or -1 when a node cannot be read or is empty, or the path would
// grow past the deepest a tree may be.
int16_t edgeNode(Isam& db, int16_t h, int32_t number, void* out, bool first) {
    IRec& f = db.fileTable[h];
    if (number == 0) return 0;
    if (f.depth < 0 || f.depth >= kMaxDepth) return -1;
    Node nd;
    if (nodRead(db, h, number, &nd) != 0) return -1;
    if (nd.count < 1) return -1;
    f.path[f.depth++] = number;
    const NodeEntry& edge = first ? nd.entry[0] : nd.entry[nd.count - 1];
    const int32_t below = first ? nd.leftChild : edge.child;
    if (below != 0) return edgeNode(db, h, below, out, first);
    db.ndxResult = deliver(db, h, edge, out);
    return 0;
}

}  // namespace

int16_t ndxFirstNode(Isam& db, int16_t h, int32_t number, void* out) { return edgeNode(db, h, number, out, true); }
int16_t ndxLastNode(Isam& db, int16_t h, int32_t number, void* out) { return edgeNode(db, h, number, out, false); }

namespace {

int32_t firstOrLast(Isam& db, int16_t h, void* out, bool first) {
    IRec* f = indexFile(db, h);
    if (f == nullptr) return -1;
    nodFreeAll(db);
    if (ndxEmpty(db, h) != 0) return 0;
    for (int32_t& p : f->path) p = 0;
    std::memset(f->curKey, 0, static_cast<size_t>(f->keyLen));
    f->depth = 0;
    db.ndxResult = 0;
    if ((first ? ndxFirstNode(db, h, f->root, out) : ndxLastNode(db, h, f->root, out)) != 0) return -1;
    nodFreeAll(db);
    return db.ndxResult;
}

}  // namespace

int32_t lioFirst(Isam& db, int16_t h, void* out) { return firstOrLast(db, h, out, true); }
int32_t lioLast(Isam& db, int16_t h, void* out) { return firstOrLast(db, h, out, false); }

namespace {

// The direction of a step from the cursor.
enum class Step { Next, Prev };

// From `child`, the subtree just after (Next) or before (Prev) the cursor's key, down to its
// first or last leaf, the path kept; the leaf is left in `leaf`. -1 when a node cannot be read
// or is empty, or the path would grow past the deepest a tree may be.
int16_t descend(Isam& db, int16_t h, IRec& f, int32_t child, Step step, Node& leaf) {
    if (f.depth >= kMaxDepth) return -1;
    f.path[f.depth] = child;
    for (;;) {
        ++f.depth;
        if (nodRead(db, h, f.path[f.depth - 1], &leaf) != 0 || leaf.count < 1) return -1;
        const int32_t below = step == Step::Next ? leaf.leftChild : leaf.entry[leaf.count - 1].child;
        if (below == 0) break;
        if (f.depth >= kMaxDepth) return -1;
        f.path[f.depth] = below;
    }
    if (f.depth < kMaxDepth) f.path[f.depth] = 0;
    return 0;
}

// Up the cursor's path to the nearest node holding a key after (Next) or before (Prev) the
// cursor's key, and delivers it; past the root, the last key (Next) or the first (Prev).
int32_t climb(Isam& db, int16_t h, IRec& f, Step step, void* out) {
    for (;;) {
        --f.depth;
        if (f.depth == 0) {
            const int32_t r = step == Step::Next ? lioLast(db, h, out) : lioFirst(db, h, out);
            if (r < 0) return -1;
            nodFreeAll(db);
            return r;
        }
        Node up;
        if (nodRead(db, h, f.path[f.depth - 1], &up) != 0) return -1;
        if (step == Step::Next) {
            for (int i = 0; i < up.count; ++i)
                if (ndxCmpSer(db, h, up.entry[i].key, f.curKey) > 0) return deliver(db, h, up.entry[i], out);
        } else {
            for (int i = up.count - 1; i >= 0; --i)
                if (ndxCmpSer(db, h, up.entry[i].key, f.curKey) < 0) return deliver(db, h, up.entry[i], out);
        }
    }
}

}  // namespace

int32_t lioNext(Isam& db, int16_t h, void* out) {
    IRec* f = indexFile(db, h);
    if (f == nullptr) return -1;
    nodFreeAll(db);
    if (ndxEmpty(db, h) != 0) return 0;
    if (!positioned(*f)) return -1;
    Node nd;
    if (nodRead(db, h, f->path[f->depth - 1], &nd) != 0) return -1;
    int n = nd.count - 1;
    while (n >= 0 && ndxCmpSer(db, h, nd.entry[n].key, f->curKey) > 0) --n;
    const int32_t child = n == -1 ? nd.leftChild : nd.entry[n].child;
    if (child != 0) {
        Node leaf;
        if (descend(db, h, *f, child, Step::Next, leaf) != 0) return -1;
        return deliver(db, h, leaf.entry[0], out);
    }
    if (n < nd.count - 1) return deliver(db, h, nd.entry[n + 1], out);
    return climb(db, h, *f, Step::Next, out);
}

int32_t lioPrev(Isam& db, int16_t h, void* out) {
    IRec* f = indexFile(db, h);
    if (f == nullptr) return -1;
    nodFreeAll(db);
    if (ndxEmpty(db, h) != 0) return 0;
    if (!positioned(*f)) return -1;
    Node nd;
    if (nodRead(db, h, f->path[f->depth - 1], &nd) != 0) return -1;
    int i = 0;
    while (i < nd.count && ndxCmpSer(db, h, nd.entry[i].key, f->curKey) < 0) ++i;
    const int32_t child = i == 0 ? nd.leftChild : nd.entry[i - 1].child;
    if (child != 0) {
        Node leaf;
        if (descend(db, h, *f, child, Step::Prev, leaf) != 0) return -1;
        return deliver(db, h, leaf.entry[leaf.count - 1], out);
    }
    if (i > 0) return deliver(db, h, nd.entry[i - 1], out);
    return climb(db, h, *f, Step::Prev, out);
}

int32_t lioSerNum(Isam& db, int16_t h, const void* key, int32_t recno) {
    IRec* f = indexFile(db, h);
    if (f == nullptr || key == nullptr) return 0;
    int32_t r = lioSearch(db, h, key);
    if (r == -1) return 0;
    if (f->dupFlag == 0) return r == recno ? r : 0;
    unsigned char work[kKeyBufLen] = {};
    unsigned char before[kKeyBufLen];
    for (;;) {
        if (r == recno) return recno;
        std::memcpy(before, f->curKey, sizeof before);
        const int32_t r2 = lioNext(db, h, work);
        if (r2 == -1) return 0;
        if (ndxCmp1(ndxKeyLen(db, h), work, key, f->type) != 0) return 0;
        if (r2 == r) return 0;
        // In a sound tree every step moves forward; a damaged order must not cycle here.
        if (ndxCmpSer(db, h, f->curKey, before) <= 0) return 0;
        r = r2;
    }
}
