// The descent shared by exact search and insertion, node splits and growth at the root.
#include <cstring>

#include "btree/internal.h"

using namespace layout;

namespace {

// Loads the caller's key into the working key: zero-padded, so that the cursor key stored in
// the header carries zeros after the key, and with the duplicate suffix cleared.
void loadKey(Isam& db, int16_t h, const void* key) {
    const IRec& f = db.fileTable[h];
    if (key != db.ndxKey) {
        std::memset(db.ndxKey, 0, sizeof db.ndxKey);
        std::memcpy(db.ndxKey, key, static_cast<size_t>(f.keyLen));
    } else {
        std::memset(db.ndxKey + f.keyLen, 0, sizeof db.ndxKey - static_cast<size_t>(f.keyLen));
    }
    if (f.dupFlag != 0) std::memset(db.ndxKey + ndxKeyLen(db, h), 0, kDupSuffix);
}

// A node of the descent below the root. In a file kept in memory it is seen where it lies and
// read into a block only if an entry comes up into it (most descents change the leaf alone).
// A node reached again below itself (a damaged tree) would be written there first: the node
// above is read into its block before that, as it was when the descent passed it.
int16_t readForDescent(Isam& db, int16_t h, int32_t child, Node* sub) {
    if (db.image[h] == nullptr) return nodReadKeys(db, h, child, sub);
    const IRec& f = db.fileTable[h];
    const int at = f.depth - 1;  // the child's depth: path[at] is child, path[0] the root
    for (int i = 1; i < at; ++i)
        if (f.path[i] == child && nodTakeIn(db, h, child, db.descent[i]) != 0) return -1;
    db.descent[at] = sub;
    return nodPeek(db, h, child, sub);
}

}  // namespace

int32_t ndxFind(Isam& db, int16_t h, const void* key, int32_t recno) {
    IRec* f = openSlot(db, h);
    if (!indexUsable(f) || key == nullptr) return -1;
    db.ndxResult = 0;
    loadKey(db, h, key);
    db.ndxRecNo = recno;
    for (int32_t& p : f->path) p = 0;
    std::memset(f->curKey, 0, sizeof f->curKey);
    f->path[0] = f->root;
    f->depth = 1;
    db.ndxCarry = 0;
    // An empty tree has no root to read; a tree that has one is read whatever recsUsed says.
    if (f->root != 0 && nodReadKeys(db, h, f->root, &db.ndxRoot) != 0) return -1;
    if (ndxFindNode(db, h, &db.ndxRoot, &db.splitEntry, f->root) != 0) return -1;
    if (db.ndxCarry != 0 && db.ndxInsMode != 0) {
        // The old root (when there was one) was written by its own level after the split.
        const int32_t oldRoot = f->root;
        const int32_t r = nodNew(db, h, &db.ndxRoot);
        if (r < 0) return -1;
        f->root = r;
        db.ndxRoot.count = 1;
        db.ndxRoot.leftChild = oldRoot;
        nodCopyEnt(db, h, &db.ndxRoot.entry[0], &db.splitEntry);
        if (nodWrite(db, h, r, &db.ndxRoot) != 0) return -1;
    }
    db.ndxCarry = 0;
    nodFreeAll(db);
    return db.ndxResult;
}

int16_t ndxFindNode(Isam& db, int16_t h, Node* node, NodeEntry* out, int32_t number) {
    IRec& f = db.fileTable[h];
    if (number == 0) {
        db.ndxCarry = 1;
        std::memcpy(f.curKey, db.ndxKey, sizeof f.curKey);
        std::memcpy(out->key, db.ndxKey, static_cast<size_t>(f.keyLen));
        out->child = 0;
        out->rec = db.ndxRecNo;
        if (db.ndxInsMode != 0) {
            ++f.keyCount;
            db.ndxResult = db.ndxRecNo;
        }
        return 0;
    }
    if (node->count < 1) return -1;  // only a damaged tree holds an empty node
    int mid = 0;
    int hi = 0;
    const int16_t c = ndxLocate(db, h, node, mid, hi);
    if (c == 0) {
        db.ndxResult = nodRec(node, mid);
        std::memcpy(f.curKey, db.ndxKey, sizeof f.curKey);
        db.ndxCarry = 0;
        return 0;
    }
    const int32_t child = hi == -1 ? node->leftChild : nodChild(node, hi);
    Node sub;
    unsigned char promotedKey[kKeyBufLen] = {};
    NodeEntry promoted{promotedKey, 0, 0};
    if (child != 0) {
        if (f.depth >= kMaxDepth) return -1;  // deeper than any sound tree: a cycle
        f.path[f.depth++] = child;
        if (readForDescent(db, h, child, &sub) != 0) return -1;
    }
    if (ndxFindNode(db, h, &sub, &promoted, child) != 0) return -1;
    if (db.ndxCarry != 0 && db.ndxInsMode != 0) {
        // Only a node that takes an entry is read into a block, from its bytes as they are
        // now: those it had when the descent passed it, as nothing below it writes it.
        if (nodTakeIn(db, h, number, node) != 0) return -1;
        if (!nodInsertBytes(db, h, node, &promoted, static_cast<int16_t>(hi))) {
            nodDecode(node);
            if (nodInsert(db, h, node, &promoted, static_cast<int16_t>(hi), out) != 0) return -1;
        }
        if (nodWrite(db, h, number, node) != 0) return -1;
    }
    if (db.ndxInsMode == 0) db.ndxCarry = 0;
    return 0;
}

int16_t nodInsert(Isam& db, int16_t h, Node* node, const NodeEntry* added, int16_t p, NodeEntry* up) {
    NodeEntry* e = node->entry;
    if (node->count < kMaxEntries) {
        ++node->count;
        db.ndxCarry = 0;
        for (int i = node->count - 1; i > p + 1; --i) nodCopyEnt(db, h, &e[i], &e[i - 1]);
        nodCopyEnt(db, h, &e[p + 1], added);
        return 0;
    }
    Node right;
    const int32_t r = nodNew(db, h, &right);
    if (r < 0) return -1;
    NodeEntry* n = right.entry;
    if (p < 6) {
        nodCopyEnt(db, h, up, &e[6]);
        for (int i = 0; i < 7; ++i) nodCopyEnt(db, h, &n[i], &e[7 + i]);
        for (int i = 6; i > p + 1; --i) nodCopyEnt(db, h, &e[i], &e[i - 1]);
        nodCopyEnt(db, h, &e[p + 1], added);
    } else if (p == 6) {
        nodCopyEnt(db, h, up, added);
        for (int i = 0; i < 7; ++i) nodCopyEnt(db, h, &n[i], &e[7 + i]);
    } else {
        const int q = p - 7;
        nodCopyEnt(db, h, up, &e[7]);
        for (int i = 0; i < q; ++i) nodCopyEnt(db, h, &n[i], &e[8 + i]);
        nodCopyEnt(db, h, &n[q], added);
        for (int i = q + 1; i < 7; ++i) nodCopyEnt(db, h, &n[i], &e[i + 7]);
    }
    node->count = 7;
    right.count = 7;
    right.leftChild = up->child;
    up->child = r;
    if (nodWrite(db, h, r, &right) != 0) return -1;
    return 0;  // the carry stays set: the parent takes up
}

int32_t lioInsert(Isam& db, int16_t h, const void* key, int32_t recno) {
    if (!indexUsable(openSlot(db, h)) || key == nullptr) return -1;
    // A node stores record numbers in 3 bytes; a larger one would come back as another record.
    if (recno < 0 || recno > static_cast<int32_t>(kMaxNodeNumber)) return -1;
    nodFreeAll(db);  // blocks a failed operation left behind
    db.ndxInsMode = 1;
    db.avlDone = 0;
    int32_t r = ndxFind(db, h, key, recno);
    db.ndxInsMode = 0;
    if (r == -1) return -1;
    if (db.avlDone != 0 && ndxFind(db, h, key, 0) == -1) r = -1;
    return r;
}
