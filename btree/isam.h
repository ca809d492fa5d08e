#pragma once
// One instance of the file library: its open-file table, node cache, page stack and the working
// state of the tree operations. Two instances share nothing, so each thread may own one and
// use it while other threads use theirs; one instance is never used by two threads at once.
//
// Every call of btree.h exists in two forms: lioOpen(db, path) works on the instance db, and
// lioOpen(path) on the calling thread's current instance (isam::current()). A program that
// needs one instance per thread either passes its own or binds it for a scope:
//
//     auto db = std::make_unique<isam::Isam>();   // about 85 KB: better not on a small stack
//     isam::Use use(*db);                         // lioOpen(path) ... now work on *db
//
// The fields are the library's own; callers use the calls of btree.h. Tests read them.
#include <cstdint>
#include <memory>

#include "btree/btree.h"
#include "btree/layout.h"
#include "platform/files/dosfile.h"

constexpr int kCacheSlots = 5;
constexpr int kPageStackSize = 20;
constexpr int kMaxDepth = kPathLen;  // a tree that looks deeper is damaged (a cycle)
// A page-stack block holds a node as it is stored, so that its keys stay where they lie.
constexpr int kKeyBlockSize = layout::kNodeMax;
constexpr int kScratchSize = 0x8000;  // one record of the largest possible length

struct NodeEntry {
    unsigned char* key;  // own storage of keyLen + 1 bytes
    int32_t rec;
    int32_t child;
};

struct Node {
    int16_t count;
    int32_t leftChild;
    NodeEntry entry[layout::kMaxEntries];
    // Set by nodReadKeys: the node's bytes, where the entries' rec and child still lie until
    // nodDecode takes them out (nodChild and nodRec read them from either place).
    const unsigned char* pending = nullptr;
    int16_t pendingKeyLen = 0;
    // Set by nodPeek: pending are the node's bytes where the node cache or the image holds
    // them, good until the next node transfer, and the keys are not bound (entry[i].key).
    bool inPlace = false;
};

struct CacheSlot {
    int16_t file;
    int32_t rec;  // 0 = empty
    int16_t dirty;
    uint16_t stamp;
    // A clean node of a file kept in memory is not copied in: its first viewLen bytes are the
    // image's, seen here, and data holds the rest (the bytes past viewLen of nodes held before).
    // A slot about to be written, or an image about to change or go, takes the bytes in first.
    const unsigned char* view = nullptr;
    int16_t viewLen = 0;
    unsigned char data[layout::kNodeMax];
};

struct PageStackEntry {
    int16_t used;
    unsigned char* block;
};

struct IndexImage;   // image.cpp
struct RecordAhead;  // image.cpp
struct UnmadeFile;   // internal.h

namespace isam {

struct Isam {
    Isam();
    ~Isam();
    Isam(const Isam&) = delete;  // the page stack and the split entry point into the instance
    Isam& operator=(const Isam&) = delete;

    // File table (filetable.cpp).
    IRec fileTable[kMaxFiles] = {};
    int16_t tableReady = 0;

    // Node cache and page stack (nodecache.cpp). A reused slot keeps the bytes of the node it
    // held past the new node's length; they are written back with it, as the format has them.
    CacheSlot nodeCache[kCacheSlots] = {};
    uint16_t cacheClock = 1;
    PageStackEntry pageStack[kPageStackSize] = {};
    // The blocks the page stack hands out, so that unpacking a node never allocates.
    unsigned char keyBlocks[kPageStackSize][kKeyBlockSize] = {};
    // The blocks handed out before the stack counts as full: kPageStackSize. A test seam: a
    // test lowers it to reach the full-stack stop with a small tree.
    int pageLimit = kPageStackSize;
    int pageTaken = 0;  // the blocks in use, the first of the stack

    // Records (record.cpp): a record for the calls that need one in passing.
    unsigned char scratch[kScratchSize] = {};
    int16_t avlDone = 0;  // set when a record or node was handed out

    // Operation state of the tree operations (insert.cpp, delete.cpp).
    unsigned char ndxKey[kKeyBufLen] = {};
    int32_t ndxRecNo = 0;
    int32_t ndxResult = 0;
    int16_t ndxInsMode = 0;
    int16_t ndxCarry = 0;
    Node ndxRoot = {};
    // The nodes of the running descent below the root, by depth (insert.cpp).
    Node* descent[kMaxDepth + 1] = {};
    NodeEntry splitEntry = {};
    unsigned char splitKey[kKeyBufLen] = {};
    int walkLevel = 0;  // levels of the running deletion walk

    // The headers' handle is a descriptor + 1. With -1 it is each file's own descriptor. Else
    // the instance numbers its open files as a run alone would be given descriptors: each open
    // takes the lowest number from descriptorBase up that no other open file of the instance
    // holds. Instances that work beside others (sets or index builds side by side) are given
    // the base a run alone starts from, so their files are the same bytes whatever order the
    // system hands descriptors to the threads in.
    int descriptorBase = -1;

    // An instance that alone writes the index files it opens (an index build beside others)
    // keeps each whole in memory from its open to its close (image.cpp): the node transfers
    // copy bytes, without a lock or a system call. The close writes the nodes out in long runs
    // ahead of the sync and the clean header, so the disk sees the order it always did, and a
    // slot given back unclosed writes them out unsynced, as the page cache would. The images of
    // the process share one budget (image_budget); an image that would pass it goes to the page
    // cache and its file is written as any other from there on. The bytes are the same either way.
    bool ownIndexes = false;
    std::unique_ptr<IndexImage> image[kMaxFiles];
    // Record files of this instance that it only reads are read ahead in runs of this many bytes
    // (0: each run as asked), so that a scan takes the page cache's lock once a run.
    int32_t recordAhead = 0;
    std::unique_ptr<RecordAhead> ahead[kMaxFiles];
    // An index file not made yet (lioCreatInMemory): its slot lives in its image alone until
    // lioMakeFile makes the file; what its creation will write is kept here meanwhile.
    std::unique_ptr<UnmadeFile> unmade[kMaxFiles];
    // What the files this instance creates are given besides their bytes (dosfile.h): a repair
    // sets the record file's mode and owner here, so that its new index files keep them.
    FileOwnership newFiles;
};

// The room every index image of the process may take together, in bytes: 1 GiB (a quarter of
// the machine's memory when that is less), or PARCELON_IMAGE_MB mebibytes from the environment;
// 0 keeps no image. The room taken now.
int64_t image_budget();
void set_image_budget(int64_t bytes);
int64_t image_bytes_taken();

// The instance the calls without one use on this thread: the one bound by the innermost Use,
// else the thread's own default instance (made at its first use, kept until the thread ends).
Isam& current();

// Binds db as the calling thread's current instance for the lifetime of the object.
class Use {
public:
    explicit Use(Isam& db);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    Isam* previous_;
};

}  // namespace isam
