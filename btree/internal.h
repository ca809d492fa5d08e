#pragma once
// Internal to the file library: its static tables, the unpacked node, the node cache, the page
// stack and the operation state shared by the tree operations. Tests include it to reach the
// steps below the public calls.
#include <cstdint>

#include "btree/btree.h"
#include "btree/layout.h"

constexpr int kCacheSlots = 5;
constexpr int kPageStackSize = 20;
constexpr int kMaxDepth = kPathLen;  // a tree that looks deeper is damaged (a cycle)
constexpr int kKeyBlockSize = layout::kMaxEntries * kKeyBufLen;

struct NodeEntry {
    unsigned char* key;  // own storage of keyLen + 1 bytes
    int32_t rec;
    int32_t child;
};

struct Node {
    int16_t count;
    int32_t leftChild;
    NodeEntry entry[layout::kMaxEntries];
};

struct CacheSlot {
    int16_t file;
    int32_t rec;  // 0 = empty
    int16_t dirty;
    uint16_t stamp;
    unsigned char data[layout::kNodeMax];
};

struct PageStackEntry {
    int16_t used;
    unsigned char* block;
};

// File table (filetable.cpp).
extern IRec fileTable[kMaxFiles];
extern int16_t tableReady;
void lioInit();
int16_t lioOpenFile(const char* path, int16_t strict);
int16_t lioLoadHdr(int16_t h);
int16_t lioSaveHdr(int16_t h);
int16_t lioMarkHdr(int16_t h);
int16_t ndxKeyLen(int16_t h);
IRec* openSlot(int16_t h);  // the slot when h is open, else null
// The header values a record transfer needs are possible (recLen > 0).
bool recordUsable(const IRec* f);
// The header values an index operation needs are possible: not a record file, keyLen 1 to 20
// (4 to 20 with duplicates), recLen 14 * keyLen + 89.
bool indexUsable(const IRec* f);
void encodeHeader(const IRec& f, unsigned char* out);
void decodeHeader(const unsigned char* in, IRec& f);

// Records (record.cpp).
extern int16_t avlDone;

// Node cache and page stack (nodecache.cpp).
extern CacheSlot nodeCache[kCacheSlots];
extern uint16_t cacheClock;
extern PageStackEntry pageStack[kPageStackSize];
unsigned char* bufFetch(int16_t h, int32_t n);
unsigned char* bufClaim(int16_t h, int32_t n);
int16_t bufFlush();
void bufDrop(int16_t h);  // forgets every cached node of h, written or not
int16_t nodRead(int16_t h, int32_t n, Node* node);
int16_t nodWrite(int16_t h, int32_t n, const Node* node);
int32_t nodNew(int16_t h, Node* node);
void nodCopyEnt(int16_t h, NodeEntry* target, const NodeEntry* source);
unsigned char* nodAlloc(int16_t size);
void nodFreeAll();

// Keys (keys.cpp).
int16_t ndxCmpSer(int16_t h, const unsigned char* a, const unsigned char* b);
// Binary search of the working key ndxKey over a node of at least one entry, as the descents
// of insertion, search and deletion make it: the last comparison's result; mid is the entry
// last compared and the key lies after entry hi (-1: before entry 0).
int16_t ndxLocate(int16_t h, const Node* node, int& mid, int& hi);

// Operation state of the tree operations (insert.cpp).
extern unsigned char ndxKey[kKeyBufLen];
extern int32_t ndxRecNo;
extern int32_t ndxResult;
extern int16_t ndxInsMode;
extern int16_t ndxCarry;
extern Node ndxRoot;
extern NodeEntry splitEntry;
extern unsigned char splitKey[kKeyBufLen];
int32_t ndxFind(int16_t h, const void* key, int32_t recno);
int16_t ndxFindNode(int16_t h, Node* node, NodeEntry* out, int32_t number);
int16_t nodInsert(int16_t h, Node* node, const NodeEntry* added, int16_t p, NodeEntry* up);

// Search and navigation (search.cpp).
int16_t ndxEmpty(int16_t h);
int16_t ndxFirstNode(int16_t h, int32_t number, void* out);
int16_t ndxLastNode(int16_t h, int32_t number, void* out);

// Deletion (delete.cpp).
int16_t ndxDelNode(int16_t h, Node* node, int32_t number);
int16_t ndxDelPred(int16_t h, int32_t number, Node* parent, int16_t p);
int16_t nodBalance(int16_t h, Node* parent, int32_t child, int16_t p);
