#pragma once
// Internal to the file library: the steps below the public calls. Each takes the library
// instance (isam.h) first; none keeps state of its own. Tests include it to reach them.
#include <cstddef>
#include <cstdint>

#include "btree/btree.h"
#include "btree/isam.h"
#include "btree/layout.h"
#include "btree/system.h"

using isam::Isam;

// Records (record.cpp): as lioRead, and a record not read whole leaves buf untouched.
int16_t lioReadWhole(Isam& db, int16_t h, int32_t recno, void* buf);

// File table (filetable.cpp).
void lioInit(Isam& db);
int16_t lioOpenFile(Isam& db, const char* folder, const char* name, int16_t strict);
// The path the slot's file is reached by (its folder and fileName); false when it does not fit.
bool slotPath(const IRec& f, char* out, size_t size);
int16_t lioLoadHdr(Isam& db, int16_t h);
int16_t lioSaveHdr(Isam& db, int16_t h);
int16_t lioMarkHdr(Isam& db, int16_t h);
int16_t ndxKeyLen(Isam& db, int16_t h);
// The slot when h is open, else null. Inline, as the tests below: every node transfer asks.
inline IRec* openSlot(Isam& db, int16_t h) {
    if (h < 0 || h >= kMaxFiles || db.tableReady == 0) return nullptr;
    IRec* f = &db.fileTable[h];
    return f->isOpen ? f : nullptr;
}
// The header values a record transfer needs are possible (recLen > 0).
inline bool recordUsable(const IRec* f) { return f != nullptr && f->recLen > 0; }

// The rule for an index header, the one place both the library and the checker take it from:
// not a record file, keyLen 1 to 20 (4 to 20 with duplicates), recLen 14 * keyLen + 89.
enum class IndexHeaderFault { None, RecordFile, KeyLength, NodeLength };
inline IndexHeaderFault indexHeaderFault(const IRec& f) {
    if (f.type == kRecordFileType) return IndexHeaderFault::RecordFile;
    const int minKey = f.dupFlag != 0 ? layout::kDupSuffix + 1 : 1;
    if (f.keyLen < minKey || f.keyLen > layout::kMaxKeyLen) return IndexHeaderFault::KeyLength;
    if (f.recLen != layout::nodeLength(f.keyLen)) return IndexHeaderFault::NodeLength;
    return IndexHeaderFault::None;
}
// The header values an index operation needs are possible (the rule above).
inline bool indexUsable(const IRec* f) { return f != nullptr && indexHeaderFault(*f) == IndexHeaderFault::None; }
void encodeHeader(const IRec& f, unsigned char* out);
void decodeHeader(const unsigned char* in, IRec& f);

// Node cache and page stack (nodecache.cpp).
// The bytes of node n of h (recLen of them; read only), or null when they cannot be read.
const unsigned char* bufFetch(Isam& db, int16_t h, int32_t n);
unsigned char* bufClaim(Isam& db, int16_t h, int32_t n);
int16_t bufFlush(Isam& db);
void bufDrop(Isam& db, int16_t h);  // forgets every cached node of h, written or not
// The slots that view bytes of h's image (every one, or the one of node n) copy them in: the
// image is about to go, or node n's bytes in it to change.
void bufTakeInFile(Isam& db, int16_t h);
void bufTakeInNode(Isam& db, int16_t h, int32_t n);
int16_t nodRead(Isam& db, int16_t h, int32_t n, Node* node);
// As nodRead, with the entries' rec and child left in the node's bytes (node->pending) for
// nodChild and nodRec, until nodDecode: what a descent needs, the keys, and one child.
int16_t nodReadKeys(Isam& db, int16_t h, int32_t n, Node* node);
// As nodReadKeys for a descent that reads the node only until its next node transfer: the
// node's bytes are seen where they lie (node->inPlace), with no block taken and no key bound.
// The same transfer as nodReadKeys: the node cache is left as nodReadKeys leaves it. For a
// file whose header the descent has found usable (ndxFind), which it does not test again.
int16_t nodPeek(Isam& db, int16_t h, int32_t n, Node* node);
// Makes a node seen in place one read into a block of the page stack, as nodReadKeys would
// have read it, from the node's bytes as they are now (in a slot, the image or the file);
// nothing for a node not in place.
int16_t nodTakeIn(Isam& db, int16_t h, int32_t n, Node* node);
// Takes rec and child of every entry out of the bytes of a node read by nodReadKeys; a node
// must be decoded before an entry of it is changed or copied.
void nodDecode(Node* node);
inline int32_t nodChild(const Node* node, int i) {
    return node->pending != nullptr ? ctol(node->pending + layout::entryChild(node->pendingKeyLen, i))
                                    : node->entry[i].child;
}
inline int32_t nodRec(const Node* node, int i) {
    return node->pending != nullptr ? ctol(node->pending + layout::entryRec(node->pendingKeyLen, i))
                                    : node->entry[i].rec;
}
int16_t nodWrite(Isam& db, int16_t h, int32_t n, const Node* node);
// nodInsert into a node with room, still undecoded in its block, made on its bytes: the entries
// after p move up one and added takes the place after p; the carry ends. False (nothing
// changed) for a node it cannot take, which nodDecode and nodInsert then serve.
bool nodInsertBytes(Isam& db, int16_t h, Node* node, const NodeEntry* added, int16_t p);
int32_t nodNew(Isam& db, int16_t h, Node* node);
void nodCopyEnt(Isam& db, int16_t h, NodeEntry* target, const NodeEntry* source);
// A zero-filled block of size bytes (at most kKeyBlockSize); a full page stack or an impossible size is the fatal stop of
// btree.h (a FatalStop of status 255).
unsigned char* nodAlloc(Isam& db, int16_t size);
void nodFreeAll(Isam& db);

// Index images and records read ahead (image.cpp; Isam::ownIndexes, Isam::recordAhead).
// After an open: keeps the index file h in memory when the instance owns its indexes.
void imageAttach(Isam& db, int16_t h);
// An image holding header alone, for a file not made yet; false when there is no room.
bool imageStart(Isam& db, int16_t h, const unsigned char* header);
// The transfers of a file held in memory (db.image[h] set). imageWrite gives n, -1 after a
// failure, or kImageGone when the image had no room and went to the file: the write is then the
// file's to make.
constexpr int32_t kImageGone = -2;
int32_t imageRead(Isam& db, int16_t h, void* buf, int32_t n, int64_t off);
// As imageRead, whole or not at all: fewer bytes than n leave buf as it was.
int32_t imageReadWhole(Isam& db, int16_t h, void* buf, int32_t n, int64_t off);
// Node n's bytes (recLen of an index file that is usable) where the image holds them whole in
// one chunk, else null; valid until the image changes there or goes (bufTakeInNode,
// bufTakeInFile).
const unsigned char* imageView(Isam& db, int16_t h, int32_t n);
int32_t imageWrite(Isam& db, int16_t h, const void* buf, int32_t n, int64_t off);
// The header's bytes, as just written to the disk, into the image.
void imageHeader(Isam& db, int16_t h, const unsigned char* hdr);
// Writes the nodes of h's image to the disk (past the page cache, not synced) and forgets the
// image; 0 (also without an image) or -1 (the image stays).
int16_t imageWriteOut(Isam& db, int16_t h);
// Forgets h's image and read-ahead, written or not.
void imageDrop(Isam& db, int16_t h);
// A read of a record file through its run read ahead: served tells whether it was (else the
// read is the caller's to make); the bytes read (fewer only at the end of the file).
int32_t aheadRead(Isam& db, int16_t h, void* buf, int32_t n, int64_t off, bool& served);
// The run read ahead of h no longer holds the file's bytes.
void aheadForget(Isam& db, int16_t h);

// Keys (keys.cpp).
// The order of two stored keys as the tree keeps them, the one place both the library and the
// checker take it from: the user keys (userLen bytes) by type, and with duplicates the 3-byte
// suffix after them as the tie-break.
int16_t ndxCmpKey(int16_t userLen, int16_t type, bool dup, const unsigned char* a, const unsigned char* b);
// ndxCmpKey for the file h; while inserting, the working key with suffix 0 that equals b in
// its user part is given the next serial and orders after it.
int16_t ndxCmpSer(Isam& db, int16_t h, const unsigned char* a, const unsigned char* b);
// Binary search of the working key ndxKey over a node of at least one entry, as the descents
// of insertion, search and deletion make it: the last comparison's result; mid is the entry
// last compared and the key lies after entry hi (-1: before entry 0).
int16_t ndxLocate(Isam& db, int16_t h, const Node* node, int& mid, int& hi);
// ndxCmp1 for keys of which all len bytes may be read (as the working key and a node's keys):
// the same order, the bytes read a word at a time, past a string's zero too.
int16_t ndxCmpWhole(int16_t len, const unsigned char* a, const unsigned char* b, int16_t type);

// The descent of search and insertion (insert.cpp).
int32_t ndxFind(Isam& db, int16_t h, const void* key, int32_t recno);
int16_t ndxFindNode(Isam& db, int16_t h, Node* node, NodeEntry* out, int32_t number);
int16_t nodInsert(Isam& db, int16_t h, Node* node, const NodeEntry* added, int16_t p, NodeEntry* up);

// Search and navigation (search.cpp).
int16_t ndxEmpty(Isam& db, int16_t h);
int16_t ndxFirstNode(Isam& db, int16_t h, int32_t number, void* out);
int16_t ndxLastNode(Isam& db, int16_t h, int32_t number, void* out);

// Deletion (delete.cpp).
int16_t ndxDelNode(Isam& db, int16_t h, Node* node, int32_t number);
int16_t ndxDelPred(Isam& db, int16_t h, int32_t number, Node* parent, int16_t p);
int16_t nodBalance(Isam& db, int16_t h, Node* parent, int32_t child, int16_t p);

// A file not made yet (Isam::unmade): the header its creation writes and the name it is
// created under.
struct UnmadeFile {
    unsigned char header[layout::kHeaderSize];
    char name[kFileNameSize];
};
