#pragma once
// The record and B-tree index file library.
//
// Two kinds of file share one 198-byte header: record files (type 6, fixed-length records
// numbered from 1) and index files (B-trees whose nodes are fixed-length records; the type is
// the key type). An open file lives in one of the 10 slots of the open-file table; the slot
// index is the handle every call takes.
//
// The slot is an IRec: the header's fields decoded into a plain struct. lioIRec hands out the
// slot itself, so callers read and change fields in place; the fields are encoded back into
// the 198 bytes (layout.h) at each header write, and decoded from them at open. Fields past
// `reserved2` live only in memory.
//
// The table, the node cache and the page stack belong to a library instance (isam.h). Every
// call comes in two forms: with the instance as its first argument, and without, on the
// calling thread's current instance (isam::current()), as declared below.
//
// Results follow one rule per call: most give -1 on failure; lioRead and lioWrite give the
// record length on success and 0 on failure; the index calls give 0 for "empty"/"not found".
// Nothing is printed. The one thing thrown is the fatal stop of platform/fatal.h, status 255,
// when the page stack is full or a key block of an impossible size is asked for: "nodAlloc:
// no page stack space left" or "nodAlloc: can't allocate any more space", two line ends after
// it. The instance must not be used after it.
#include <cstdint>

namespace isam {
struct Isam;
}

constexpr int kMaxFiles = 10;       // slots of the open-file table
constexpr int kPathLen = 10;        // node numbers of the cursor path
constexpr int kKeyBufLen = 21;      // a stored key (at most 20 bytes) and a terminator
constexpr int kFileNameSize = 65;   // the fileName field: 64 characters and a terminator
constexpr int kMaxPathChars = 64;   // longest path accepted by create and open
constexpr int kMaxFolderSize = 4096;  // a folder given to the *In opens, terminator included
constexpr int16_t kRecordFileType = 6;

struct IRec {
    int16_t keyLen;        // index: stored key length (user key + 3 with duplicates); record file: record length
    int16_t type;          // 6 = record file, else the key type of an index
    int16_t order;         // always 7
    int16_t recLen;        // bytes per record; index: 14 * keyLen + 89
    int16_t handle;        // nonzero while the slot is open (the descriptor + 1, low 16 bits)
    int16_t modified;      // 1 from the first record write after an open or flush until the next flush
    int32_t recsUsed;      // records (nodes) in use
    int32_t keyCount;      // index: keys in the tree
    int32_t freeHead;      // most recently freed record, 0 = none
    int32_t root;          // index: root node, 0 = empty tree
    int16_t depth;         // cursor: valid entries of path
    int32_t path[kPathLen];            // cursor: node numbers from the root down
    unsigned char curKey[kKeyBufLen];  // cursor: the current stored key, zero-padded
    int16_t dupFlag;       // nonzero = duplicate keys allowed (3-byte serial suffix)
    int32_t dupSerial;     // last serial handed to a duplicate suffix
    char fileName[kFileNameSize];      // path given at creation or at the last open
    unsigned char reserved1[32];
    int16_t openCount;     // successful opens
    unsigned char reserved2[2];

    // In memory only.
    int fd;                // the live descriptor while open
    int shown;             // the descriptor the header's handle names (see Isam::descriptorBase)
    bool isOpen;           // the free mark: descriptors can be 0 on this system
    bool unsynced;         // records written since the last flush reached the disk
    char folder[kMaxFolderSize];  // the folder fileName lies in, empty for the current one
};

// The live descriptor of an open slot (for measuring the file), or -1.
int handle_fd(const IRec* rec);

// File table.
int16_t lioCreat(const char* path, int16_t length, int16_t type, int16_t dupflag);
int16_t lioCreat(isam::Isam& db, const char* path, int16_t length, int16_t type, int16_t dupflag);
int16_t lioOpen(const char* path);     // handle, or -1 (also for a file not closed cleanly)
int16_t lioOpen(isam::Isam& db, const char* path);
int16_t lioBadOpen(const char* path);  // handle, or -1; accepts a file not closed cleanly
int16_t lioBadOpen(isam::Isam& db, const char* path);
// Creation and the two opens for a file `name` inside `folder` (empty: the current folder):
// the file is reached as folder/name, while the header's fileName holds name alone, as it does
// for a run inside that folder. name keeps the limit of kMaxPathChars; the folder only the
// system's own.
int16_t lioCreatIn(const char* folder, const char* name, int16_t length, int16_t type, int16_t dupflag);
int16_t lioCreatIn(isam::Isam& db, const char* folder, const char* name, int16_t length, int16_t type,
                   int16_t dupflag);
int16_t lioOpenIn(const char* folder, const char* name);
int16_t lioOpenIn(isam::Isam& db, const char* folder, const char* name);
// An index file built in memory before it exists: the slot that lioCreatIn(folder, name, ...)
// and then lioOpenIn(folder, openName) would give, the file kept as an image alone (db must
// own its indexes and number its descriptors from a base). Nothing reaches the disk: an image
// that would pass the room for images fails the write, and lioRelease leaves nothing behind.
// lioMakeFile then creates the file as lioCreatIn does and opens it under openName; the slot
// goes on as if it had been open all along, its first write's mark written now, ahead of the
// nodes the close writes. Handle, or -1; lioMakeFile gives 0, -1 when the file cannot be
// created, -2 when it cannot be opened (the slot stays in memory either way).
int16_t lioCreatInMemory(isam::Isam& db, const char* folder, const char* name, const char* openName, int16_t length,
                         int16_t type, int16_t dupflag);
int16_t lioMakeFile(isam::Isam& db, int16_t h);
int16_t lioBadOpenIn(const char* folder, const char* name);
int16_t lioBadOpenIn(isam::Isam& db, const char* folder, const char* name);
int16_t lioFlush(int16_t h);           // 0 or -1; a failed close or reopen leaves the slot free
int16_t lioFlush(isam::Isam& db, int16_t h);
// 0 or -1. A failed write of the header or sync keeps the slot open (lioRelease gives it
// back); a failed close frees it, as the descriptor is gone.
int16_t lioClose(int16_t h);
int16_t lioClose(isam::Isam& db, int16_t h);
int16_t lioCloseAll();                 // 0 or -1 at the first slot that fails
int16_t lioCloseAll(isam::Isam& db);
// Gives the slot back without writing the header or any cached node of the file, so that the
// modified flag on disk still tells what happened; 0, or -1 for a free slot.
int16_t lioRelease(int16_t h);
int16_t lioRelease(isam::Isam& db, int16_t h);
IRec* lioIRec(int16_t h);              // the slot, or null when it is free or h is out of range
IRec* lioIRec(isam::Isam& db, int16_t h);
int32_t lioSize(int16_t h);            // record file: recsUsed; index: keyCount; -1 for a free slot
int32_t lioSize(isam::Isam& db, int16_t h);
int16_t lioPSize(int16_t h);           // record file: recLen; index: user key length; -1 for a free slot
int16_t lioPSize(isam::Isam& db, int16_t h);
int16_t lioDup(int16_t h);             // dupFlag; -1 for a free slot
int16_t lioDup(isam::Isam& db, int16_t h);

// Records and the free-record chain.
int16_t lioRead(int16_t h, int32_t recno, void* buf);         // recLen, or 0
int16_t lioRead(isam::Isam& db, int16_t h, int32_t recno, void* buf);
// Up to count records from first on into buf (count * recLen bytes), with one transfer: the
// number read whole, in a row from first (0 when none). Fewer than count: the next record could
// not be read, and a read of it is not tried again (the failure has been told to the hook).
int32_t lioReadRun(isam::Isam& db, int16_t h, int32_t first, int32_t count, void* buf);
int16_t lioWrite(int16_t h, int32_t recno, const void* buf);  // recLen, or 0
int16_t lioWrite(isam::Isam& db, int16_t h, int32_t recno, const void* buf);
int32_t lioAvl(int16_t h);                                    // record to fill next, or -1
int32_t lioAvl(isam::Isam& db, int16_t h);
int16_t lioFree(int16_t h, int32_t recno);                    // 0, or -1
int16_t lioFree(isam::Isam& db, int16_t h, int32_t recno);

// Keys: negative, 0 or positive as a orders before, with or after b (type 3 gives the wrapped
// 16-bit difference, every other type exactly -1, 0 or +1).
int16_t ndxCmp1(int16_t len, const void* a, const void* b, int16_t type);

// Index operations. A key argument holds keyLen bytes (with duplicates the last 3 are
// ignored); out receives the user key (lioPSize bytes).
int32_t lioInsert(int16_t h, const void* key, int32_t recno);  // recno stored with the key, or -1
int32_t lioInsert(isam::Isam& db, int16_t h, const void* key, int32_t recno);
int32_t lioSearch(int16_t h, const void* key);                 // record number, 0, or -1
int32_t lioSearch(isam::Isam& db, int16_t h, const void* key);
int32_t lioSrPrtl(int16_t h, const void* key, void* out);      // first entry not below key
int32_t lioSrPrtl(isam::Isam& db, int16_t h, const void* key, void* out);
int32_t lioFirst(int16_t h, void* out);
int32_t lioFirst(isam::Isam& db, int16_t h, void* out);
int32_t lioLast(int16_t h, void* out);
int32_t lioLast(isam::Isam& db, int16_t h, void* out);
int32_t lioNext(int16_t h, void* out);  // the last entry again at the end; -1 when unpositioned
int32_t lioNext(isam::Isam& db, int16_t h, void* out);
int32_t lioPrev(int16_t h, void* out);  // the first entry again at the start; -1 when unpositioned
int32_t lioPrev(isam::Isam& db, int16_t h, void* out);
int32_t lioSerNum(int16_t h, const void* key, int32_t recno);  // recno with the cursor on it, else 0
int32_t lioSerNum(isam::Isam& db, int16_t h, const void* key, int32_t recno);
int32_t lioDelete(int16_t h, const void* key);  // null key: the entry under the cursor
int32_t lioDelete(isam::Isam& db, int16_t h, const void* key);
