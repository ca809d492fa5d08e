// The node cache shared by all open index files, node packing, and the page stack that owns
// the key storage of unpacked nodes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "btree/internal.h"
#include "btree/system.h"

using namespace layout;

CacheSlot nodeCache[kCacheSlots];
uint16_t cacheClock = 1;
PageStackEntry pageStack[kPageStackSize];

namespace {

// The blocks the page stack hands out: static, so that unpacking a node never allocates.
unsigned char keyBlocks[kPageStackSize][kKeyBlockSize];
// A miss is read here first, so that a failed read leaves the victim as it was.
unsigned char readBuffer[kNodeMax];

bool nodeFileUsable(int16_t h) { return indexUsable(openSlot(h)); }

// The slot the scan settles on: a hit, else the first empty slot, else the least recently used.
// hit tells which of them it is.
CacheSlot* chooseSlot(int16_t h, int32_t n, bool& hit) {
    uint16_t min = cacheClock;
    CacheSlot* victim = &nodeCache[0];
    hit = false;
    for (CacheSlot& s : nodeCache) {
        if (s.rec != 0 && s.file == h && s.rec == n) {
            hit = true;
            return &s;
        }
        if (s.stamp < min) {
            victim = &s;
            min = s.stamp;
        }
        if (victim->rec == 0) break;
    }
    return victim;
}

bool writeBack(CacheSlot& s) {
    if (s.dirty == 0) return true;
    const IRec* f = openSlot(s.file);
    if (!indexUsable(f)) return false;
    return lioWrite(s.file, s.rec, s.data) == f->recLen;
}

void touch(CacheSlot& s) { s.stamp = cacheClock++; }

}  // namespace

unsigned char* bufFetch(int16_t h, int32_t n) {
    if (!nodeFileUsable(h) || n < 1) return nullptr;
    bool hit;
    CacheSlot* s = chooseSlot(h, n, hit);
    if (hit) {
        touch(*s);
        return s->data;
    }
    if (!writeBack(*s)) return nullptr;
    s->dirty = 0;
    const int16_t len = fileTable[h].recLen;
    if (lioRead(h, n, readBuffer) != len) return nullptr;
    std::memcpy(s->data, readBuffer, static_cast<size_t>(len));
    s->file = h;
    s->rec = n;
    touch(*s);
    return s->data;
}

unsigned char* bufClaim(int16_t h, int32_t n) {
    if (!nodeFileUsable(h) || n < 1) return nullptr;
    bool hit;
    CacheSlot* s = chooseSlot(h, n, hit);
    if (hit) s->dirty = 0;  // never written back onto itself
    if (!writeBack(*s)) return nullptr;
    touch(*s);
    s->rec = n;
    s->file = h;
    s->dirty = 1;
    return s->data;
}

int16_t bufFlush() {
    for (CacheSlot& s : nodeCache) {
        if (s.rec == 0) break;
        if (!writeBack(s)) return -1;
    }
    for (CacheSlot& s : nodeCache) {
        s.file = 0;
        s.rec = 0;
        s.dirty = 0;
        s.stamp = 0;
        std::memset(s.data, 0, sizeof s.data);
    }
    cacheClock = 1;
    return 0;
}

void bufDrop(int16_t h) {
    // Keeps the slots in use a prefix: the survivors move down in order.
    int kept = 0;
    for (int i = 0; i < kCacheSlots; ++i) {
        if (nodeCache[i].rec == 0) break;
        if (nodeCache[i].file == h) continue;
        if (kept != i) nodeCache[kept] = nodeCache[i];
        ++kept;
    }
    for (int i = kept; i < kCacheSlots; ++i) nodeCache[i] = CacheSlot{};
}

unsigned char* nodAlloc(int16_t size) {
    if (size < 0 || size > kKeyBlockSize) {
        std::printf("nodAlloc: can't allocate any more space\n\n");
        std::exit(0);
    }
    for (int i = 0; i < kPageStackSize; ++i) {
        PageStackEntry& e = pageStack[i];
        if (e.used == 0) {
            e.used = 1;
            e.block = keyBlocks[i];
            std::memset(e.block, 0, static_cast<size_t>(size));
            return e.block;
        }
    }
    std::printf("nodAlloc: no page stack space left\n\n");
    std::exit(255);
}

void nodFreeAll() {
    for (PageStackEntry& e : pageStack) e = PageStackEntry{0, nullptr};
}

namespace {

void bindKeys(Node* node, unsigned char* block, int k) {
    for (int i = 0; i < kMaxEntries; ++i) node->entry[i].key = block + i * (k + 1);
}

}  // namespace

int16_t nodRead(int16_t h, int32_t n, Node* node) {
    const unsigned char* d = bufFetch(h, n);
    if (d == nullptr) return -1;
    // A count past 14 would unpack entries beyond the node: the node is damaged.
    if (d[kNodeCount] > kMaxEntries) return -1;
    const int k = fileTable[h].keyLen;
    unsigned char* block = nodAlloc(static_cast<int16_t>(kMaxEntries * (k + 1)));
    bindKeys(node, block, k);
    node->count = d[kNodeCount];
    node->leftChild = ctol(d + kNodeLeftChild);
    for (int i = 0; i < node->count; ++i) {
        NodeEntry& e = node->entry[i];
        std::memcpy(e.key, d + entryKey(k, i), static_cast<size_t>(k));
        e.child = ctol(d + entryChild(k, i));
        e.rec = ctol(d + entryRec(k, i));
    }
    return 0;
}

int16_t nodWrite(int16_t h, int32_t n, const Node* node) {
    if (node->count < 0 || node->count > kMaxEntries) return -1;
    unsigned char* d = bufClaim(h, n);
    if (d == nullptr) return -1;
    const int k = fileTable[h].keyLen;
    d[kNodeCount] = static_cast<unsigned char>(node->count);
    ltoc(node->leftChild, d + kNodeLeftChild);
    for (int i = 0; i < node->count; ++i) {
        const NodeEntry& e = node->entry[i];
        std::memcpy(d + entryKey(k, i), e.key, static_cast<size_t>(k));
        ltoc(e.child, d + entryChild(k, i));
        ltoc(e.rec, d + entryRec(k, i));
    }
    return 0;
}

int32_t nodNew(int16_t h, Node* node) {
    const int k = indexUsable(openSlot(h)) ? fileTable[h].keyLen : kMaxKeyLen;
    unsigned char* block = nodAlloc(static_cast<int16_t>(kMaxEntries * (k + 1)));
    bindKeys(node, block, k);
    node->count = 0;
    node->leftChild = 0;
    for (NodeEntry& e : node->entry) {
        e.rec = 0;
        e.child = 0;
    }
    // A node number must fit the 3 bytes a parent stores it in.
    const IRec* f = openSlot(h);
    if (f != nullptr && f->freeHead == 0 && f->recsUsed >= static_cast<int32_t>(kMaxNodeNumber)) {
        avlDone = 1;
        return -1;
    }
    const int32_t r = lioAvl(h);
    return r > static_cast<int32_t>(kMaxNodeNumber) ? -1 : r;
}

void nodCopyEnt(int16_t h, NodeEntry* target, const NodeEntry* source) {
    std::memcpy(target->key, source->key, static_cast<size_t>(fileTable[h].keyLen));
    target->rec = source->rec;
    target->child = source->child;
}
