// The descent shared by exact search and insertion, node splits and growth at the root.
#include <cstring>

#include "btree/internal.h"

using namespace layout;

unsigned char ndxKey[kKeyBufLen];
int32_t ndxRecNo = 0;
int32_t ndxResult = 0;
int16_t ndxInsMode = 0;
int16_t ndxCarry = 0;
Node ndxRoot;
NodeEntry splitEntry;
unsigned char splitKey[kKeyBufLen];

namespace {

// Loads the caller's key into the working key: zero-padded, so that the cursor key stored in
// the header carries zeros after the key, and with the duplicate suffix cleared.
void loadKey(int16_t h, const void* key) {
    const IRec& f = fileTable[h];
    if (key != ndxKey) {
        std::memset(ndxKey, 0, sizeof ndxKey);
        std::memcpy(ndxKey, key, static_cast<size_t>(f.keyLen));
    } else {
        std::memset(ndxKey + f.keyLen, 0, sizeof ndxKey - static_cast<size_t>(f.keyLen));
    }
    if (f.dupFlag != 0) std::memset(ndxKey + ndxKeyLen(h), 0, kDupSuffix);
}

}  // namespace

int32_t ndxFind(int16_t h, const void* key, int32_t recno) {
    IRec* f = openSlot(h);
    if (!indexUsable(f) || key == nullptr) return -1;
    ndxResult = 0;
    loadKey(h, key);
    ndxRecNo = recno;
    for (int32_t& p : f->path) p = 0;
    std::memset(f->curKey, 0, sizeof f->curKey);
    f->path[0] = f->root;
    f->depth = 1;
    ndxCarry = 0;
    // An empty tree has no root to read; a tree that has one is read whatever recsUsed says.
    if (f->root != 0 && nodRead(h, f->root, &ndxRoot) != 0) return -1;
    if (ndxFindNode(h, &ndxRoot, &splitEntry, f->root) != 0) return -1;
    if (ndxCarry != 0 && ndxInsMode != 0) {
        // The old root (when there was one) was written by its own level after the split.
        const int32_t oldRoot = f->root;
        const int32_t r = nodNew(h, &ndxRoot);
        if (r < 0) return -1;
        f->root = r;
        ndxRoot.count = 1;
        ndxRoot.leftChild = oldRoot;
        nodCopyEnt(h, &ndxRoot.entry[0], &splitEntry);
        if (nodWrite(h, r, &ndxRoot) != 0) return -1;
    }
    ndxCarry = 0;
    nodFreeAll();
    return ndxResult;
}

int16_t ndxFindNode(int16_t h, Node* node, NodeEntry* out, int32_t number) {
    IRec& f = fileTable[h];
    if (number == 0) {
        ndxCarry = 1;
        std::memcpy(f.curKey, ndxKey, sizeof f.curKey);
        std::memcpy(out->key, ndxKey, static_cast<size_t>(f.keyLen));
        out->child = 0;
        out->rec = ndxRecNo;
        if (ndxInsMode != 0) {
            ++f.keyCount;
            ndxResult = ndxRecNo;
        }
        return 0;
    }
    if (node->count < 1) return -1;  // only a damaged tree holds an empty node
    int mid = 0;
    int hi = 0;
    const int16_t c = ndxLocate(h, node, mid, hi);
    if (c == 0) {
        ndxResult = node->entry[mid].rec;
        std::memcpy(f.curKey, ndxKey, sizeof f.curKey);
        ndxCarry = 0;
        return 0;
    }
    const int32_t child = hi == -1 ? node->leftChild : node->entry[hi].child;
    Node sub;
    unsigned char promotedKey[kKeyBufLen] = {};
    NodeEntry promoted{promotedKey, 0, 0};
    if (child != 0) {
        if (f.depth >= kMaxDepth) return -1;  // deeper than any sound tree: a cycle
        f.path[f.depth++] = child;
        if (nodRead(h, child, &sub) != 0) return -1;
    }
    if (ndxFindNode(h, &sub, &promoted, child) != 0) return -1;
    if (ndxCarry != 0 && ndxInsMode != 0) {
        if (nodInsert(h, node, &promoted, static_cast<int16_t>(hi), out) != 0) return -1;
        if (nodWrite(h, number, node) != 0) return -1;
    }
    if (ndxInsMode == 0) ndxCarry = 0;
    return 0;
}

int16_t nodInsert(int16_t h, Node* node, const NodeEntry* added, int16_t p, NodeEntry* up) {
    NodeEntry* e = node->entry;
    if (node->count < kMaxEntries) {
        ++node->count;
        ndxCarry = 0;
        for (int i = node->count - 1; i > p + 1; --i) nodCopyEnt(h, &e[i], &e[i - 1]);
        nodCopyEnt(h, &e[p + 1], added);
        return 0;
    }
    Node right;
    const int32_t r = nodNew(h, &right);
    if (r < 0) return -1;
    NodeEntry* n = right.entry;
    if (p < 6) {
        nodCopyEnt(h, up, &e[6]);
        for (int i = 0; i < 7; ++i) nodCopyEnt(h, &n[i], &e[7 + i]);
        for (int i = 6; i > p + 1; --i) nodCopyEnt(h, &e[i], &e[i - 1]);
        nodCopyEnt(h, &e[p + 1], added);
    } else if (p == 6) {
        nodCopyEnt(h, up, added);
        for (int i = 0; i < 7; ++i) nodCopyEnt(h, &n[i], &e[7 + i]);
    } else {
        const int q = p - 7;
        nodCopyEnt(h, up, &e[7]);
        for (int i = 0; i < q; ++i) nodCopyEnt(h, &n[i], &e[8 + i]);
        nodCopyEnt(h, &n[q], added);
        for (int i = q + 1; i < 7; ++i) nodCopyEnt(h, &n[i], &e[i + 7]);
    }
    node->count = 7;
    right.count = 7;
    right.leftChild = up->child;
    up->child = r;
    if (nodWrite(h, r, &right) != 0) return -1;
    return 0;  // the carry stays set: the parent takes up
}

int32_t lioInsert(int16_t h, const void* key, int32_t recno) {
    if (!indexUsable(openSlot(h)) || key == nullptr) return -1;
    // A node stores record numbers in 3 bytes; a larger one would come back as another record.
    if (recno < 0 || recno > static_cast<int32_t>(kMaxNodeNumber)) return -1;
    nodFreeAll();  // blocks a failed operation left behind
    ndxInsMode = 1;
    avlDone = 0;
    int32_t r = ndxFind(h, key, recno);
    ndxInsMode = 0;
    if (r == -1) return -1;
    if (avlDone != 0 && ndxFind(h, key, 0) == -1) r = -1;
    return r;
}
