// Deletion: removal from a leaf or by the in-order predecessor, borrowing and merging of a
// child that fell to 6 entries, and the root giving way to its only child.
#include <cstring>

#include "btree/internal.h"

using namespace layout;

namespace {

// Levels of the running walk; a tree deeper than the cursor path can hold is damaged.
int walkLevel = 0;

struct LevelGuard {
    bool ok;
    LevelGuard() : ok(++walkLevel <= kMaxDepth) {}
    ~LevelGuard() { --walkLevel; }
};

void removeEntry(int16_t h, Node* node, int at) {
    for (int i = at; i < node->count - 1; ++i) nodCopyEnt(h, &node->entry[i], &node->entry[i + 1]);
    --node->count;
}

}  // namespace

int32_t lioDelete(int16_t h, const void* key) {
    IRec* f = openSlot(h);
    if (!indexUsable(f)) return -1;
    nodFreeAll();
    if (ndxEmpty(h) != 0) return 0;
    ndxResult = 0;
    if (key != nullptr) {
        if (key != ndxKey) {
            std::memset(ndxKey, 0, sizeof ndxKey);
            std::memcpy(ndxKey, key, static_cast<size_t>(f->keyLen));
        }
        const int32_t r = lioSearch(h, ndxKey);
        if (r == 0 || r == -1) return r;
        // The walk removes exactly the entry the search reported: with duplicates that may
        // be the first duplicate rather than the entry with suffix 0.
        std::memcpy(ndxKey, f->curKey, static_cast<size_t>(f->keyLen));
    } else {
        std::memset(ndxKey, 0, sizeof ndxKey);
        std::memcpy(ndxKey, f->curKey, static_cast<size_t>(f->keyLen));
    }
    ndxResult = 0;
    for (int32_t& p : f->path) p = 0;
    f->depth = 0;
    if (nodRead(h, f->root, &ndxRoot) != 0) return -1;
    walkLevel = 0;
    if (ndxDelNode(h, &ndxRoot, f->root) != 0) return -1;
    if (ndxCarry != 0) {
        if (ndxRoot.count == 0) {
            const int32_t old = f->root;
            f->root = ndxRoot.leftChild;
            if (lioFree(h, old) != 0) return -1;
        } else if (nodWrite(h, f->root, &ndxRoot) != 0) {
            return -1;
        }
    }
    ndxCarry = 0;
    nodFreeAll();
    return ndxResult;
}

int16_t ndxDelNode(int16_t h, Node* node, int32_t number) {
    if (number == 0) {
        ndxCarry = 0;
        return 0;
    }
    LevelGuard level;
    if (!level.ok || node->count < 1) return -1;
    int mid = 0;
    int hi = 0;
    const int16_t c = ndxLocate(h, node, mid, hi);
    const int32_t child = hi == -1 ? node->leftChild : node->entry[hi].child;
    if (c != 0) {
        Node sub;
        if (child != 0 && nodRead(h, child, &sub) != 0) return -1;
        if (ndxDelNode(h, &sub, child) != 0) return -1;
        if (ndxCarry == 0) return 0;
        if (nodBalance(h, node, child, static_cast<int16_t>(hi)) != 0) return -1;
    } else {
        ndxResult = node->entry[mid].rec;
        --fileTable[h].keyCount;
        if (child == 0) {
            removeEntry(h, node, mid);
            ndxCarry = node->count < kMinEntries ? 1 : 0;
        } else {
            if (ndxDelPred(h, child, node, static_cast<int16_t>(mid)) != 0) return -1;
            if (ndxCarry != 0 && nodBalance(h, node, child, static_cast<int16_t>(hi)) != 0) return -1;
        }
    }
    return nodWrite(h, number, node) != 0 ? -1 : 0;
}

int16_t ndxDelPred(int16_t h, int32_t number, Node* parent, int16_t p) {
    LevelGuard level;
    if (!level.ok) return -1;
    Node leaf;
    if (nodRead(h, number, &leaf) != 0 || leaf.count < 1) return -1;
    const int32_t c = leaf.entry[leaf.count - 1].child;
    if (c != 0) {
        if (ndxDelPred(h, c, parent, p) != 0) return -1;
        if (ndxCarry == 0) return 0;
        if (nodBalance(h, &leaf, c, static_cast<int16_t>(leaf.count - 1)) != 0) return -1;
        return nodWrite(h, number, &leaf) != 0 ? -1 : 0;
    }
    --leaf.count;
    const int m = leaf.count;
    leaf.entry[m].child = parent->entry[p].child;
    nodCopyEnt(h, &parent->entry[p], &leaf.entry[m]);
    ndxCarry = m < kMinEntries ? 1 : 0;
    return nodWrite(h, number, &leaf) != 0 ? -1 : 0;
}

int16_t nodBalance(int16_t h, Node* parent, int32_t child, int16_t p) {
    Node* P = parent;
    Node u;
    // Only a child that fell from 7 to 6, beside a sibling of 7 to 14, is repaired; anything
    // else is a damaged tree, and moving entries by those counts would lose or invent some.
    if (nodRead(h, child, &u) != 0 || u.count != kMinEntries - 1) return -1;
    Node s;
    if (p + 1 < P->count) {
        const int sep = p + 1;
        const int32_t sNo = P->entry[sep].child;
        if (nodRead(h, sNo, &s) != 0 || s.count < kMinEntries) return -1;
        const int k = (s.count - 6) / 2;
        nodCopyEnt(h, &u.entry[6], &P->entry[sep]);
        u.entry[6].child = s.leftChild;
        if (k >= 1) {
            for (int i = 0; i <= k - 2; ++i) nodCopyEnt(h, &u.entry[7 + i], &s.entry[i]);
            const int32_t movedChild = s.entry[k - 1].child;
            nodCopyEnt(h, &P->entry[sep], &s.entry[k - 1]);
            P->entry[sep].child = sNo;
            s.leftChild = movedChild;
            for (int i = k; i < s.count; ++i) nodCopyEnt(h, &s.entry[i - k], &s.entry[i]);
            s.count = static_cast<int16_t>(s.count - k);
            u.count = static_cast<int16_t>(6 + k);
            ndxCarry = 0;
            if (nodWrite(h, sNo, &s) != 0 || nodWrite(h, child, &u) != 0) return -1;
        } else {
            for (int i = 0; i < 7; ++i) nodCopyEnt(h, &u.entry[7 + i], &s.entry[i]);
            u.count = kMaxEntries;
            removeEntry(h, P, sep);
            if (lioFree(h, sNo) != 0) return -1;
            ndxCarry = P->count < kMinEntries ? 1 : 0;
            if (nodWrite(h, child, &u) != 0) return -1;
        }
        return 0;
    }
    if (p < 0) return -1;
    const int32_t sNo = p == 0 ? P->leftChild : P->entry[p - 1].child;
    if (nodRead(h, sNo, &s) != 0 || s.count < kMinEntries) return -1;
    const int n = s.count;
    const int k = (n - 6) / 2;
    if (k >= 1) {
        for (int i = 5; i >= 0; --i) nodCopyEnt(h, &u.entry[i + k], &u.entry[i]);
        nodCopyEnt(h, &u.entry[k - 1], &P->entry[p]);
        u.entry[k - 1].child = u.leftChild;
        for (int i = 0; i <= k - 2; ++i) nodCopyEnt(h, &u.entry[i], &s.entry[n - k + 1 + i]);
        u.leftChild = s.entry[n - k].child;
        nodCopyEnt(h, &P->entry[p], &s.entry[n - k]);
        P->entry[p].child = child;
        s.count = static_cast<int16_t>(n - k);
        u.count = static_cast<int16_t>(6 + k);
        ndxCarry = 0;
        if (nodWrite(h, child, &u) != 0 || nodWrite(h, sNo, &s) != 0) return -1;
        return 0;
    }
    nodCopyEnt(h, &s.entry[n], &P->entry[p]);
    s.entry[n].child = u.leftChild;
    for (int i = 0; i < 6; ++i) nodCopyEnt(h, &s.entry[n + 1 + i], &u.entry[i]);
    s.count = kMaxEntries;
    --P->count;
    if (lioFree(h, child) != 0) return -1;
    ndxCarry = P->count < kMinEntries ? 1 : 0;
    return nodWrite(h, sNo, &s) != 0 ? -1 : 0;
}
