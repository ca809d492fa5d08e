// Deletion: removal from a leaf or by the in-order predecessor, borrowing and merging of a
// child that fell to 6 entries, and the root giving way to its only child.
#include <cstring>

#include "btree/internal.h"

using namespace layout;

namespace {

// Counts the levels of the running walk in the instance; a tree deeper than the cursor path
// can hold is damaged.
struct LevelGuard {
    Isam& db;
    bool ok;
    // The count rises before the test, so kMaxDepth levels pass and the next is refused. The
    // destructor takes the level back even then, on each early return.
    explicit LevelGuard(Isam& d) : db(d), ok(++d.walkLevel <= kMaxDepth) {}
    ~LevelGuard() { --db.walkLevel; }
};

// With 5 entries and at = 2, entries 3 and 4 move to 2 and 3. The removed entry's child link is
// lost, so it must be 0 or name a node already merged into another.
void removeEntry(Isam& db, int16_t h, Node* node, int at) {
    for (int i = at; i < node->count - 1; ++i) nodCopyEnt(db, h, &node->entry[i], &node->entry[i + 1]);
    --node->count;
}

}  // namespace

// Returns the record number of the removed entry, 0 when there is none to remove, -1 on failure. A
// null key means the entry whose key is in curKey.
int32_t lioDelete(Isam& db, int16_t h, const void* key) {
    IRec* f = openSlot(db, h);
    if (!indexUsable(f)) return -1;
    nodFreeAll(db);
    if (ndxEmpty(db, h) != 0) return 0;
    db.ndxResult = 0;
    if (key != nullptr) {
        // Clearing ndxKey first would wipe the key when the caller passes that very buffer.
        if (key != db.ndxKey) {
            std::memset(db.ndxKey, 0, sizeof db.ndxKey);
            std::memcpy(db.ndxKey, key, static_cast<size_t>(f->keyLen));
        }
        const int32_t r = lioSearch(db, h, db.ndxKey);
        if (r == 0 || r == -1) return r;
        // The walk removes exactly the entry the search reported: with duplicates that may
        // be the first duplicate rather than the entry with suffix 0.
        std::memcpy(db.ndxKey, f->curKey, static_cast<size_t>(f->keyLen));
    } else {
        std::memset(db.ndxKey, 0, sizeof db.ndxKey);
        std::memcpy(db.ndxKey, f->curKey, static_cast<size_t>(f->keyLen));
    }
    db.ndxResult = 0;
    for (int32_t& p : f->path) p = 0;
    f->depth = 0;
    if (nodRead(db, h, f->root, &db.ndxRoot) != 0) return -1;
    db.walkLevel = 0;
    if (ndxDelNode(db, h, &db.ndxRoot, f->root) != 0) return -1;
    // The root may hold fewer than 7 entries, so only count 0 needs more than a write. After its
    // last two children merged, leftChild is the merged node and the tree loses a level; for an
    // emptied leaf it is 0.
    if (db.ndxCarry != 0) {
        if (db.ndxRoot.count == 0) {
            const int32_t old = f->root;
            f->root = db.ndxRoot.leftChild;
            if (lioFree(db, h, old) != 0) return -1;
        } else if (nodWrite(db, h, f->root, &db.ndxRoot) != 0) {
            return -1;
        }
    }
    db.ndxCarry = 0;
    nodFreeAll(db);
    return db.ndxResult;
}

int16_t ndxDelNode(Isam& db, int16_t h, Node* node, int32_t number) {
    // The walk went past a leaf without a match: ndxResult stays 0 and nothing is written.
    if (number == 0) {
        db.ndxCarry = 0;
        return 0;
    }
    LevelGuard level(db);
    if (!level.ok || node->count < 1) return -1;
    int mid = 0;
    int hi = 0;
    // On a miss hi picks the child to descend into, -1 meaning leftChild. On a hit at mid, that
    // child holds the keys just before the match, where the predecessor is sought.
    const int16_t c = ndxLocate(db, h, node, mid, hi);
    const int32_t child = hi == -1 ? node->leftChild : node->entry[hi].child;
    if (c != 0) {
        Node sub;
        if (child != 0 && nodRead(db, h, child, &sub) != 0) return -1;
        if (ndxDelNode(db, h, &sub, child) != 0) return -1;
        if (db.ndxCarry == 0) return 0;
        if (nodBalance(db, h, node, child, static_cast<int16_t>(hi)) != 0) return -1;
    } else {
        db.ndxResult = node->entry[mid].rec;
        --db.fileTable[h].keyCount;
        if (child == 0) {
            removeEntry(db, h, node, mid);
            db.ndxCarry = node->count < kMinEntries ? 1 : 0;
        } else {
            if (ndxDelPred(db, h, child, node, static_cast<int16_t>(mid)) != 0) return -1;
            if (db.ndxCarry != 0 && nodBalance(db, h, node, child, static_cast<int16_t>(hi)) != 0) return -1;
        }
    }
    return nodWrite(db, h, number, node) != 0 ? -1 : 0;
}

// Follows the last child down to the leaf with the predecessor. parent and p pass through
// unchanged: they name the deleted entry, perhaps several levels up, and ndxDelNode writes that
// node.
int16_t ndxDelPred(Isam& db, int16_t h, int32_t number, Node* parent, int16_t p) {
    LevelGuard level(db);
    if (!level.ok) return -1;
    Node leaf;
    if (nodRead(db, h, number, &leaf) != 0 || leaf.count < 1) return -1;
    const int32_t c = leaf.entry[leaf.count - 1].child;
    if (c != 0) {
        if (ndxDelPred(db, h, c, parent, p) != 0) return -1;
        if (db.ndxCarry == 0) return 0;
        if (nodBalance(db, h, &leaf, c, static_cast<int16_t>(leaf.count - 1)) != 0) return -1;
        return nodWrite(db, h, number, &leaf) != 0 ? -1 : 0;
    }
    --leaf.count;
    const int m = leaf.count;
    // The copy carries the child link along, so the deleted entry's link is put into the
    // predecessor first; otherwise the parent would lose that subtree.
    leaf.entry[m].child = parent->entry[p].child;
    nodCopyEnt(db, h, &parent->entry[p], &leaf.entry[m]);
    db.ndxCarry = m < kMinEntries ? 1 : 0;
    return nodWrite(db, h, number, &leaf) != 0 ? -1 : 0;
}

// p is the entry whose child is short, -1 for leftChild. The parent changes in memory only and the
// caller must write it; ndxCarry then tells whether the parent fell short in turn.
int16_t nodBalance(Isam& db, int16_t h, Node* parent, int32_t child, int16_t p) {
    Node* P = parent;
    Node u;
    // Only a child that fell from 7 to 6, beside a sibling of 7 to 14, is repaired; anything
    // else is a damaged tree, and moving entries by those counts would lose or invent some.
    if (nodRead(db, h, child, &u) != 0 || u.count != kMinEntries - 1) return -1;
    Node s;
    if (p + 1 < P->count) {
        const int sep = p + 1;
        const int32_t sNo = P->entry[sep].child;
        if (nodRead(db, h, sNo, &s) != 0 || s.count < kMinEntries) return -1;
        // Evens out the two nodes: a sibling of 14 gives k = 4 and both end with 10, one entry
        // passing through the parent. Only a sibling of 7 gives k = 0, and the nodes merge.
        const int k = (s.count - 6) / 2;
        nodCopyEnt(db, h, &u.entry[6], &P->entry[sep]);
        u.entry[6].child = s.leftChild;
        if (k >= 1) {
            for (int i = 0; i <= k - 2; ++i) nodCopyEnt(db, h, &u.entry[7 + i], &s.entry[i]);
            // Saved now, because the shift below overwrites this entry; its subtree becomes the
            // sibling's leftmost.
            const int32_t movedChild = s.entry[k - 1].child;
            nodCopyEnt(db, h, &P->entry[sep], &s.entry[k - 1]);
            P->entry[sep].child = sNo;
            s.leftChild = movedChild;
            for (int i = k; i < s.count; ++i) nodCopyEnt(db, h, &s.entry[i - k], &s.entry[i]);
            s.count = static_cast<int16_t>(s.count - k);
            u.count = static_cast<int16_t>(6 + k);
            db.ndxCarry = 0;
            if (nodWrite(db, h, sNo, &s) != 0 || nodWrite(db, h, child, &u) != 0) return -1;
        } else {
            // 6 entries, the separator and the sibling's 7 fill the node to exactly 14.
            for (int i = 0; i < 7; ++i) nodCopyEnt(db, h, &u.entry[7 + i], &s.entry[i]);
            u.count = kMaxEntries;
            removeEntry(db, h, P, sep);
            if (lioFree(db, h, sNo) != 0) return -1;
            db.ndxCarry = P->count < kMinEntries ? 1 : 0;
            if (nodWrite(db, h, child, &u) != 0) return -1;
        }
        return 0;
    }
    if (p < 0) return -1;
    const int32_t sNo = p == 0 ? P->leftChild : P->entry[p - 1].child;
    if (nodRead(db, h, sNo, &s) != 0 || s.count < kMinEntries) return -1;
    const int n = s.count;
    const int k = (n - 6) / 2;
    if (k >= 1) {
        // Runs from the top down, since each target lies above its source and an ascending loop
        // could overwrite entries not yet moved.
        for (int i = 5; i >= 0; --i) nodCopyEnt(db, h, &u.entry[i + k], &u.entry[i]);
        nodCopyEnt(db, h, &u.entry[k - 1], &P->entry[p]);
        u.entry[k - 1].child = u.leftChild;
        // With n = 10 and k = 2, entry 9 goes to u's slot 0, entry 8 up to the parent, and the old
        // separator to slot 1.
        for (int i = 0; i <= k - 2; ++i) nodCopyEnt(db, h, &u.entry[i], &s.entry[n - k + 1 + i]);
        u.leftChild = s.entry[n - k].child;
        nodCopyEnt(db, h, &P->entry[p], &s.entry[n - k]);
        P->entry[p].child = child;
        s.count = static_cast<int16_t>(n - k);
        u.count = static_cast<int16_t>(6 + k);
        db.ndxCarry = 0;
        if (nodWrite(db, h, child, &u) != 0 || nodWrite(db, h, sNo, &s) != 0) return -1;
        return 0;
    }
    nodCopyEnt(db, h, &s.entry[n], &P->entry[p]);
    s.entry[n].child = u.leftChild;
    for (int i = 0; i < 6; ++i) nodCopyEnt(db, h, &s.entry[n + 1 + i], &u.entry[i]);
    s.count = kMaxEntries;
    // Without a right sibling p is the last entry, so lowering the count removes the separator and
    // its link to the child.
    --P->count;
    if (lioFree(db, h, child) != 0) return -1;
    db.ndxCarry = P->count < kMinEntries ? 1 : 0;
    return nodWrite(db, h, sNo, &s) != 0 ? -1 : 0;
}
