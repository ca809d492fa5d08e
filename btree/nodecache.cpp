// The node cache shared by the open index files of an instance, node packing, and the page
// stack that owns the key storage of unpacked nodes.
#include <cstdint>
#include <cstring>

#include "btree/internal.h"
#include "btree/system.h"
#include "platform/fatal.h"

using namespace layout;

namespace {

bool nodeFileUsable(Isam& db, int16_t h) { return indexUsable(openSlot(db, h)); }

// The slot the scan settles on: a hit, else the first empty slot, else the least recently used.
// hit tells which of them it is.
CacheSlot* chooseSlot(Isam& db, int16_t h, int32_t n, bool& hit) {
    uint16_t min = db.cacheClock;
    CacheSlot* victim = &db.nodeCache[0];
    hit = false;
    for (CacheSlot& s : db.nodeCache) {
        // n is at least 1 (both callers test it), so the slot's rec being n tells it in use.
        if (s.rec == n && s.file == h) {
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

bool writeBack(Isam& db, CacheSlot& s) {
    if (s.dirty == 0) return true;
    const IRec* f = openSlot(db, s.file);
    if (!indexUsable(f)) return false;
    return lioWrite(db, s.file, s.rec, s.data) == f->recLen;
}

void touch(Isam& db, CacheSlot& s) { s.stamp = db.cacheClock++; }

// The slot's bytes all in its data: those it views are copied in.
void takeIn(CacheSlot& s) {
    if (s.view == nullptr) return;
    std::memcpy(s.data, s.view, static_cast<size_t>(s.viewLen));
    s.view = nullptr;
    s.viewLen = 0;
}

const unsigned char* slotBytes(const CacheSlot& s) { return s.view != nullptr ? s.view : s.data; }

// The slot that holds node n of h, or null (always for n below 1, which no slot holds).
CacheSlot* slotOf(Isam& db, int16_t h, int32_t n) {
    if (n < 1) return nullptr;
    for (CacheSlot& s : db.nodeCache)
        if (s.rec == n && s.file == h) return &s;
    return nullptr;
}

// bufFetch of a file the caller has found usable.
const unsigned char* fetchFromUsable(Isam& db, int16_t h, int32_t n) {
    if (n < 1) return nullptr;
    bool hit;
    CacheSlot* s = chooseSlot(db, h, n, hit);
    if (hit) {
        touch(db, *s);
        return slotBytes(*s);
    }
    if (!writeBack(db, *s)) return nullptr;
    s->dirty = 0;
    // Read whole or not at all: a failed or short read leaves the victim's bytes as they were.
    const int16_t len = db.fileTable[h].recLen;
    if (const unsigned char* v = db.image[h] != nullptr ? imageView(db, h, n) : nullptr; v != nullptr) {
        // A view of as many bytes as the one it replaces, or more, leaves data as a copy would.
        if (s->viewLen > len) takeIn(*s);
        s->view = v;
        s->viewLen = len;
    } else {
        takeIn(*s);
        if (lioReadWhole(db, h, n, s->data) != len) return nullptr;
    }
    s->file = h;
    s->rec = n;
    touch(db, *s);
    return slotBytes(*s);
}

}  // namespace

const unsigned char* bufFetch(Isam& db, int16_t h, int32_t n) {
    return nodeFileUsable(db, h) ? fetchFromUsable(db, h, n) : nullptr;
}

unsigned char* bufClaim(Isam& db, int16_t h, int32_t n) {
    if (!nodeFileUsable(db, h) || n < 1) return nullptr;
    bool hit;
    CacheSlot* s = chooseSlot(db, h, n, hit);
    if (hit) s->dirty = 0;  // never written back onto itself
    if (!writeBack(db, *s)) return nullptr;
    takeIn(*s);  // the caller writes into data
    touch(db, *s);
    s->rec = n;
    s->file = h;
    s->dirty = 1;
    return s->data;
}

int16_t bufFlush(Isam& db) {
    for (CacheSlot& s : db.nodeCache) {
        if (s.rec == 0) break;
        if (!writeBack(db, s)) return -1;
    }
    for (CacheSlot& s : db.nodeCache) {
        s.file = 0;
        s.rec = 0;
        s.dirty = 0;
        s.stamp = 0;
        s.view = nullptr;
        s.viewLen = 0;
        std::memset(s.data, 0, sizeof s.data);
    }
    db.cacheClock = 1;
    return 0;
}

void bufDrop(Isam& db, int16_t h) {
    // Keeps the slots in use a prefix: the survivors move down in order.
    int kept = 0;
    for (int i = 0; i < kCacheSlots; ++i) {
        if (db.nodeCache[i].rec == 0) break;
        if (db.nodeCache[i].file == h) continue;
        if (kept != i) db.nodeCache[kept] = db.nodeCache[i];
        ++kept;
    }
    for (int i = kept; i < kCacheSlots; ++i) db.nodeCache[i] = CacheSlot{};
}

void bufTakeInFile(Isam& db, int16_t h) {
    for (CacheSlot& s : db.nodeCache)
        if (s.file == h) takeIn(s);
}

void bufTakeInNode(Isam& db, int16_t h, int32_t n) {
    if (CacheSlot* s = slotOf(db, h, n); s != nullptr) takeIn(*s);
}

namespace {

// The next free block of the page stack, as it was left.
unsigned char* takeBlock(Isam& db) {
    // The blocks in use are always the first pageTaken: only nodFreeAll gives any back, all.
    const int limit = db.pageLimit < kPageStackSize ? db.pageLimit : kPageStackSize;
    if (db.pageTaken >= 0 && db.pageTaken < limit) {
        PageStackEntry& e = db.pageStack[db.pageTaken];
        e.used = 1;
        e.block = db.keyBlocks[db.pageTaken++];
        return e.block;
    }
    // Both stops are the one fatal path: nothing is flushed or closed, so an index changed
    // since its last flush keeps modified = 1 on the disk.
    fatal_stop(255, "nodAlloc: no page stack space left\n\n");
}

// The keys of a node lie in its block where the stored node has them.
void bindKeys(Node* node, unsigned char* block, int k) {
    for (int i = 0; i < kMaxEntries; ++i) node->entry[i].key = block + entryKey(k, i);
}

// The node whose bytes block holds (read into it whole), its keys bound there and its
// entries' rec and child left in the bytes.
void holdInBlock(Isam& db, int16_t h, Node* node, unsigned char* block) {
    const int k = db.fileTable[h].keyLen;
    bindKeys(node, block, k);
    node->pending = block;
    node->pendingKeyLen = static_cast<int16_t>(k);
    node->inPlace = false;
}

}  // namespace

unsigned char* nodAlloc(Isam& db, int16_t size) {
    if (size < 0 || size > kKeyBlockSize) fatal_stop(255, "nodAlloc: can't allocate any more space\n\n");
    unsigned char* block = takeBlock(db);
    std::memset(block, 0, static_cast<size_t>(size));
    return block;
}

void nodFreeAll(Isam& db) {
    for (int i = 0; i < db.pageTaken && i < kPageStackSize; ++i) db.pageStack[i] = PageStackEntry{0, nullptr};
    db.pageTaken = 0;
}

void nodDecode(Node* node) {
    const unsigned char* d = node->pending;
    if (d == nullptr) return;
    const int k = node->pendingKeyLen;
    for (int i = 0; i < node->count; ++i) {
        NodeEntry& e = node->entry[i];
        e.child = ctol(d + entryChild(k, i));
        e.rec = ctol(d + entryRec(k, i));
    }
    node->pending = nullptr;
}

// The node n of h, its bytes copied whole into a block of the page stack and its keys bound
// there; rec and child of the entries are left in the bytes (node->pending).
int16_t nodReadKeys(Isam& db, int16_t h, int32_t n, Node* node) {
    const unsigned char* d = bufFetch(db, h, n);
    if (d == nullptr) return -1;
    // A count past 14 would unpack entries beyond the node: the node is damaged.
    if (d[kNodeCount] > kMaxEntries) return -1;
    // Every byte of the block that is read before it is written comes from the node.
    unsigned char* block = takeBlock(db);
    std::memcpy(block, d, static_cast<size_t>(db.fileTable[h].recLen));
    node->count = d[kNodeCount];
    node->leftChild = ctol(d + kNodeLeftChild);
    holdInBlock(db, h, node, block);
    return 0;
}

int16_t nodPeek(Isam& db, int16_t h, int32_t n, Node* node) {
    const unsigned char* d = fetchFromUsable(db, h, n);
    if (d == nullptr) return -1;
    // The search reads a few keys of the node, each chosen by the one before: asking for all
    // its lines at once lets their fetches from memory overlap.
    const auto from = reinterpret_cast<uintptr_t>(d);
    const uintptr_t end = from + static_cast<uintptr_t>(db.fileTable[h].recLen);
    for (uintptr_t line = (from | 63) + 1; line < end; line += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(line));
    if (d[kNodeCount] > kMaxEntries) return -1;
    node->count = d[kNodeCount];
    node->leftChild = ctol(d + kNodeLeftChild);
    node->pending = d;
    node->pendingKeyLen = static_cast<int16_t>(db.fileTable[h].keyLen);
    node->inPlace = true;
    return 0;
}

int16_t nodTakeIn(Isam& db, int16_t h, int32_t n, Node* node) {
    if (!node->inPlace) return 0;
    const auto len = static_cast<size_t>(db.fileTable[h].recLen);
    unsigned char* block = takeBlock(db);
    // The node is in a slot, or its bytes are where the slot that held it wrote them.
    if (const CacheSlot* held = slotOf(db, h, n); held != nullptr)
        std::memcpy(block, slotBytes(*held), len);
    else if (lioReadWhole(db, h, n, block) != static_cast<int16_t>(len))
        return -1;
    holdInBlock(db, h, node, block);
    return 0;
}

int16_t nodRead(Isam& db, int16_t h, int32_t n, Node* node) {
    if (nodReadKeys(db, h, n, node) != 0) return -1;
    nodDecode(node);
    return 0;
}

bool nodInsertBytes(Isam& db, int16_t h, Node* node, const NodeEntry* added, int16_t p) {
    const int k = db.fileTable[h].keyLen;
    unsigned char* block = node->entry[0].key - entryKey(k, 0);
    if (node->pending != block || node->pendingKeyLen != k || node->count >= kMaxEntries || p < -1 || p >= node->count)
        return false;
    // The entries after p move up one whole, as nodInsert moves them one by one.
    const size_t es = static_cast<size_t>(entrySize(k));
    std::memmove(block + entryKey(k, p + 2), block + entryKey(k, p + 1), static_cast<size_t>(node->count - 1 - p) * es);
    std::memcpy(block + entryKey(k, p + 1), added->key, static_cast<size_t>(k));
    ltoc(added->child, block + entryChild(k, p + 1));
    ltoc(added->rec, block + entryRec(k, p + 1));
    ++node->count;
    db.ndxCarry = 0;
    return true;
}

int16_t nodWrite(Isam& db, int16_t h, int32_t n, const Node* node) {
    if (node->count < 0 || node->count > kMaxEntries) return -1;
    unsigned char* d = bufClaim(db, h, n);
    if (d == nullptr) return -1;
    const int k = db.fileTable[h].keyLen;
    d[kNodeCount] = static_cast<unsigned char>(node->count);
    ltoc(node->leftChild, d + kNodeLeftChild);
    if (node->count == 0) return 0;
    // The keys lie in the block where the node stores them (bindKeys): rec and child are put
    // beside them and the entries go into the slot in one copy. The slot's bytes past the
    // last entry stay as they were.
    unsigned char* block = node->entry[0].key - entryKey(k, 0);
    const unsigned char* stack = &db.keyBlocks[0][0];
    if (block < stack || block >= stack + sizeof db.keyBlocks) {
        // Keys bound elsewhere: entry by entry.
        for (int i = 0; i < node->count; ++i) {
            std::memcpy(d + entryKey(k, i), node->entry[i].key, static_cast<size_t>(k));
            ltoc(nodChild(node, i), d + entryChild(k, i));
            ltoc(nodRec(node, i), d + entryRec(k, i));
        }
        return 0;
    }
    // A node still in its bytes (nodInsertBytes) has its entries' rec and child there already.
    if (node->pending != block) {
        for (int i = 0; i < node->count; ++i) {
            ltoc(nodChild(node, i), block + entryChild(k, i));
            ltoc(nodRec(node, i), block + entryRec(k, i));
        }
    }
    std::memcpy(d + kNodeEntries, block + kNodeEntries, static_cast<size_t>(node->count * entrySize(k)));
    return 0;
}

int32_t nodNew(Isam& db, int16_t h, Node* node) {
    const int k = indexUsable(openSlot(db, h)) ? db.fileTable[h].keyLen : kMaxKeyLen;
    unsigned char* block = nodAlloc(db, static_cast<int16_t>(nodeLength(k)));
    bindKeys(node, block, k);
    node->pending = nullptr;
    node->inPlace = false;
    node->count = 0;
    node->leftChild = 0;
    for (NodeEntry& e : node->entry) {
        e.rec = 0;
        e.child = 0;
    }
    // A node number must fit the 3 bytes a parent stores it in.
    const IRec* f = openSlot(db, h);
    if (f != nullptr && f->freeHead == 0 && f->recsUsed >= static_cast<int32_t>(kMaxNodeNumber)) {
        db.avlDone = 1;
        return -1;
    }
    const int32_t r = lioAvl(db, h);
    return r > static_cast<int32_t>(kMaxNodeNumber) ? -1 : r;
}

void nodCopyEnt(Isam& db, int16_t h, NodeEntry* target, const NodeEntry* source) {
    std::memcpy(target->key, source->key, static_cast<size_t>(db.fileTable[h].keyLen));
    target->rec = source->rec;
    target->child = source->child;
}
