// The open-file table: creation, the two opens, flush and close, and the slot accessors.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "btree/internal.h"
#include "btree/system.h"
#include "platform/files/dosfile.h"

using namespace layout;

static_assert(kFileNameField == ::kFileNameSize);

namespace {

void freeSlot(IRec& f) {
    std::memset(static_cast<void*>(&f), 0, sizeof f);
    f.fd = -1;
    f.shown = -1;
    f.isOpen = false;
}

bool pathAcceptable(const char* path) {
    return path != nullptr && path[0] != '\0' && std::strlen(path) <= static_cast<size_t>(kMaxPathChars);
}

// folder/name, or name alone for the current folder; false when it would not fit.
bool joinPath(const char* folder, const char* name, char* out, size_t size) {
    const size_t f = std::strlen(folder);
    const bool slash = f > 0 && folder[f - 1] != '/';
    const int n = std::snprintf(out, size, "%s%s%s", folder, slash ? "/" : "", name);
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool folderAcceptable(const char* folder) {
    return folder != nullptr && std::strlen(folder) < static_cast<size_t>(kMaxFolderSize);
}

// The handle a header stores: the descriptor the slot shows + 1.
int16_t handleFor(const IRec& f) { return static_cast<int16_t>(static_cast<uint16_t>(f.shown + 1)); }

// The descriptor a file opened now into slot h shows: its own, or the instance's numbering.
int shownFor(const Isam& db, int16_t h, int fd) {
    if (db.descriptorBase < 0) return fd;
    for (int v = db.descriptorBase;; ++v) {
        bool taken = false;
        for (int16_t i = 0; i < kMaxFiles && !taken; ++i)
            taken = i != h && db.fileTable[i].isOpen && db.fileTable[i].shown == v;
        if (!taken) return v;
    }
}

void getBytes(unsigned char* dst, const unsigned char* src, int n) { std::memcpy(dst, src, static_cast<size_t>(n)); }

}  // namespace

void encodeHeader(const IRec& f, unsigned char* out) {
    put16(out + kKeyLen, f.keyLen);
    put16(out + kType, f.type);
    put16(out + kOrder, f.order);
    put16(out + kRecLen, f.recLen);
    put16(out + kHandle, f.handle);
    put16(out + kModified, f.modified);
    put32(out + kRecsUsed, f.recsUsed);
    put32(out + kKeyCount, f.keyCount);
    put32(out + kFreeHead, f.freeHead);
    put32(out + kRoot, f.root);
    put16(out + kDepth, f.depth);
    for (int i = 0; i < kPathEntries; ++i) put32(out + kPath + 4 * i, f.path[i]);
    std::memcpy(out + kCurKey, f.curKey, kCurKeySize);
    put16(out + kDupFlag, f.dupFlag);
    put32(out + kDupSerial, f.dupSerial);
    std::memcpy(out + kFileName, f.fileName, kFileNameField);
    std::memcpy(out + kReserved1, f.reserved1, kReserved1Size);
    put16(out + kOpenCount, f.openCount);
    std::memcpy(out + kReserved2, f.reserved2, kReserved2Size);
}

void decodeHeader(const unsigned char* in, IRec& f) {
    f.keyLen = get16(in + kKeyLen);
    f.type = get16(in + kType);
    f.order = get16(in + kOrder);
    f.recLen = get16(in + kRecLen);
    f.handle = get16(in + kHandle);
    f.modified = get16(in + kModified);
    f.recsUsed = get32(in + kRecsUsed);
    f.keyCount = get32(in + kKeyCount);
    f.freeHead = get32(in + kFreeHead);
    f.root = get32(in + kRoot);
    f.depth = get16(in + kDepth);
    for (int i = 0; i < kPathEntries; ++i) f.path[i] = get32(in + kPath + 4 * i);
    getBytes(f.curKey, in + kCurKey, kCurKeySize);
    f.dupFlag = get16(in + kDupFlag);
    f.dupSerial = get32(in + kDupSerial);
    std::memcpy(f.fileName, in + kFileName, kFileNameField);
    f.fileName[kFileNameField - 1] = '\0';  // the stored name may lack its terminator
    getBytes(f.reserved1, in + kReserved1, kReserved1Size);
    f.openCount = get16(in + kOpenCount);
    getBytes(f.reserved2, in + kReserved2, kReserved2Size);
}

void lioInit(Isam& db) {
    if (db.tableReady != 0) return;
    for (IRec& f : db.fileTable) freeSlot(f);
    for (PageStackEntry& e : db.pageStack) e = PageStackEntry{0, nullptr};
    db.pageTaken = 0;
    db.tableReady = 1;
    db.splitEntry.key = db.splitKey;
}

int handle_fd(const IRec* rec) { return rec != nullptr && rec->isOpen ? rec->fd : -1; }

int16_t lioCreat(Isam& db, const char* path, int16_t length, int16_t type, int16_t dupflag) {
    return lioCreatIn(db, "", path, length, type, dupflag);
}

namespace {

// The checks of a creation of name in folder and the header it writes; false when it is refused.
bool prepareCreation(const char* folder, const char* name, int16_t length, int16_t type, int16_t dupflag,
                     unsigned char* hdr) {
    if ((type & 0x80) != 0) {
        type = static_cast<int16_t>(type & ~0x80);
        dupflag = 1;
    }
    if (!pathAcceptable(name) || !folderAcceptable(folder)) return false;
    const bool index = type != kRecordFileType;
    if (index) {
        // A node of a longer key would not fit the cache buffer.
        const int maxLen = dupflag != 0 ? kMaxKeyLen - kDupSuffix : kMaxKeyLen;
        if (length < 1 || length > maxLen) return false;
    } else if (length < kDeletedMin) {
        return false;  // a freed record must hold the marker and its link
    }
    IRec f;
    freeSlot(f);
    f.order = kOrderValue;
    f.keyLen = static_cast<int16_t>(dupflag != 0 && index ? length + kDupSuffix : length);
    f.type = type;
    f.dupFlag = dupflag;
    std::strncpy(f.fileName, name, kFileNameField - 1);
    f.recLen = index ? static_cast<int16_t>(nodeLength(f.keyLen)) : f.keyLen;
    encodeHeader(f, hdr);
    return true;
}

// Makes the file at path holding hdr alone; 0 or -1.
int16_t makeFile(const Isam& db, const char* path, const unsigned char* hdr) {
    // Never over a file, a link or another spelling that is there: the caller deleted the name
    // first, and a name that came back meanwhile is not written through.
    if (exist(path) != 0) {
        file_restore_failure(FileFailure{FileOp::Open, EEXIST, path});
        return -1;
    }
    const int created = file_create(path, db.newFiles);
    if (created < 0) return -1;
    if (file_close(created) != 0) return -1;
    const int fd = file_open(path);
    if (fd < 0) return -1;
    const bool written = file_pwrite(fd, hdr, kHeaderSize, 0) == kHeaderSize;
    const bool closed = file_close(fd) == 0;
    return written && closed ? 0 : -1;
}

// A free slot of the table, or -1.
int16_t freeSlotIndex(const Isam& db) {
    for (int16_t i = 0; i < kMaxFiles; ++i)
        if (!db.fileTable[i].isOpen) return i;
    return -1;
}

}  // namespace

int16_t lioCreatIn(Isam& db, const char* folder, const char* name, int16_t length, int16_t type, int16_t dupflag) {
    lioInit(db);
    unsigned char hdr[kHeaderSize];
    if (!prepareCreation(folder, name, length, type, dupflag, hdr)) return -1;
    char path[kMaxFolderSize + kFileNameSize];
    if (!joinPath(folder, name, path, sizeof path)) return -1;
    return makeFile(db, path, hdr);
}

int16_t lioCreatInMemory(Isam& db, const char* folder, const char* name, const char* openName, int16_t length,
                         int16_t type, int16_t dupflag) {
    lioInit(db);
    if (!db.ownIndexes || db.descriptorBase < 0 || (type & ~0x80) == kRecordFileType) return -1;
    std::unique_ptr<UnmadeFile> unmade(new (std::nothrow) UnmadeFile);
    if (unmade == nullptr || !prepareCreation(folder, name, length, type, dupflag, unmade->header)) return -1;
    if (!pathAcceptable(openName)) return -1;
    char path[kMaxFolderSize + kFileNameSize];
    if (!joinPath(folder, name, path, sizeof path) || !joinPath(folder, openName, path, sizeof path)) return -1;
    const int16_t h = freeSlotIndex(db);
    if (h < 0) return -1;
    // The slot as the open of the file just created would leave it (lioOpenFile).
    IRec& f = db.fileTable[h];
    f.fd = -1;
    f.shown = shownFor(db, h, -1);
    decodeHeader(unmade->header, f);
    f.handle = handleFor(f);
    f.isOpen = true;
    f.unsynced = false;
    std::memcpy(f.fileName, openName, std::strlen(openName) + 1);
    std::memcpy(f.folder, folder, std::strlen(folder) + 1);
    f.openCount = static_cast<int16_t>(static_cast<uint16_t>(f.openCount) + 1);
    if (!imageStart(db, h, unmade->header)) {
        freeSlot(f);
        return -1;
    }
    std::memcpy(unmade->name, name, std::strlen(name) + 1);
    db.unmade[h] = std::move(unmade);
    return h;
}

int16_t lioMakeFile(Isam& db, int16_t h) {
    IRec* f = openSlot(db, h);
    if (f == nullptr || db.unmade[h] == nullptr) return -1;
    const UnmadeFile& unmade = *db.unmade[h];
    char path[kMaxFolderSize + kFileNameSize];
    if (!joinPath(f->folder, unmade.name, path, sizeof path) || makeFile(db, path, unmade.header) != 0) return -1;
    const int fd = slotPath(*f, path, sizeof path) ? file_open(path) : -1;
    if (fd < 0) return -2;
    f->fd = fd;
    f->shown = shownFor(db, h, fd);
    f->handle = handleFor(*f);
    db.unmade[h].reset();
    // The mark the first node write put in the image goes to the disk before any node.
    if (f->modified != 0 && lioMarkHdr(db, h) != 0) return -2;
    return 0;
}

// The path the slot's file is reached by.
bool slotPath(const IRec& f, char* out, size_t size) { return joinPath(f.folder, f.fileName, out, size); }

int16_t lioLoadHdr(Isam& db, int16_t h) {
    IRec& f = db.fileTable[h];
    unsigned char hdr[kHeaderSize];
    if (file_pread(f.fd, hdr, kHeaderSize, 0) != kHeaderSize) return -1;
    decodeHeader(hdr, f);
    f.handle = handleFor(f);
    return 0;
}

int16_t lioOpenFile(Isam& db, const char* folder, const char* name, int16_t strict) {
    lioInit(db);
    if (!pathAcceptable(name) || !folderAcceptable(folder)) return -1;
    char path[kMaxFolderSize + kFileNameSize];
    if (!joinPath(folder, name, path, sizeof path)) return -1;
    const int16_t h = freeSlotIndex(db);
    if (h < 0) return -1;
    IRec& f = db.fileTable[h];
    const int fd = file_open(path);
    if (fd < 0) return -1;
    f.fd = fd;
    f.shown = shownFor(db, h, fd);
    if (lioLoadHdr(db, h) != 0 || (strict != 0 && f.modified != 0)) {
        file_close(fd);
        freeSlot(f);
        return -1;
    }
    f.isOpen = true;
    f.unsynced = false;
    // strcpy, not a padded copy: the bytes after the terminator stay as they were stored.
    std::memcpy(f.fileName, name, std::strlen(name) + 1);
    std::memcpy(f.folder, folder, std::strlen(folder) + 1);
    f.openCount = static_cast<int16_t>(static_cast<uint16_t>(f.openCount) + 1);
    imageAttach(db, h);
    return h;
}

int16_t lioOpen(Isam& db, const char* path) { return lioOpenFile(db, "", path, 1); }
int16_t lioBadOpen(Isam& db, const char* path) { return lioOpenFile(db, "", path, 0); }
int16_t lioOpenIn(Isam& db, const char* folder, const char* name) { return lioOpenFile(db, folder, name, 1); }
int16_t lioBadOpenIn(Isam& db, const char* folder, const char* name) { return lioOpenFile(db, folder, name, 0); }

int16_t lioMarkHdr(Isam& db, int16_t h) {
    IRec& f = db.fileTable[h];
    f.modified = 1;
    unsigned char hdr[kHeaderSize];
    encodeHeader(f, hdr);
    // A file not made yet is marked when it is made (lioMakeFile).
    if (db.unmade[h] != nullptr) {
        imageHeader(db, h, hdr);
        f.unsynced = true;
        return 0;
    }
    // Through to the disk at once: the mark must be there before any page changed after it.
    if (file_pwrite_through(f.fd, hdr, kHeaderSize, 0) != kHeaderSize) return -1;
    imageHeader(db, h, hdr);
    f.unsynced = true;
    return 0;
}

int16_t lioSaveHdr(Isam& db, int16_t h) {
    IRec& f = db.fileTable[h];
    if (db.unmade[h] != nullptr) return -1;  // no file to write it to
    if (f.type != kRecordFileType && bufFlush(db) != 0) return -1;
    // A file kept in memory goes to the disk first, and then on as one written through the
    // page cache.
    if (imageWriteOut(db, h) != 0) return -1;
    // The records must be on the disk before a header that calls them clean, and that header
    // after them; a file nothing wrote to since its last flush needs neither.
    const bool sync = f.unsynced;
    if (sync && file_sync(f.fd) != 0) return -1;
    f.modified = 0;
    unsigned char hdr[kHeaderSize];
    encodeHeader(f, hdr);
    if (file_pwrite(f.fd, hdr, kHeaderSize, 0) != kHeaderSize) return -1;
    if (sync && file_sync(f.fd) != 0) return -1;
    f.unsynced = false;
    return 0;
}

int16_t lioFlush(Isam& db, int16_t h) {
    IRec* f = openSlot(db, h);
    if (f == nullptr) return -1;
    if (lioSaveHdr(db, h) != 0) return -1;
    if (file_close(f->fd) != 0) {
        // The descriptor is gone whatever the close reported: the slot must not keep it.
        bufDrop(db, h);
        imageDrop(db, h);
        freeSlot(*f);
        return -1;
    }
    char path[kMaxFolderSize + kFileNameSize];
    const int fd = slotPath(*f, path, sizeof path) ? file_open(path) : -1;
    if (fd < 0) {
        // The header is on the disk and clean; without a descriptor the slot cannot serve.
        bufDrop(db, h);
        imageDrop(db, h);
        freeSlot(*f);
        return -1;
    }
    // Reopened at once, the file is given back the descriptor it just had.
    f->fd = fd;
    if (db.descriptorBase < 0) f->shown = fd;
    f->handle = handleFor(*f);
    return 0;
}

int16_t lioClose(Isam& db, int16_t h) {
    IRec* f = openSlot(db, h);
    if (f == nullptr) return -1;
    if (lioFlush(db, h) != 0) return -1;
    imageDrop(db, h);
    const int closed = file_close(f->fd);
    freeSlot(*f);  // the descriptor is gone either way
    return closed == 0 ? 0 : -1;
}

int16_t lioCloseAll(Isam& db) {
    for (int16_t h = 0; h < kMaxFiles; ++h) {
        if (openSlot(db, h) != nullptr && lioClose(db, h) != 0) return -1;
    }
    return 0;
}

int16_t lioRelease(Isam& db, int16_t h) {
    IRec* f = openSlot(db, h);
    if (f == nullptr) return -1;
    bufDrop(db, h);
    if (db.unmade[h] != nullptr) {
        // Never made: nothing of it reaches the disk.
        imageDrop(db, h);
        db.unmade[h].reset();
        freeSlot(*f);
        return 0;
    }
    // What a file kept in memory holds reaches it unsynced, as the page cache's pages would.
    imageWriteOut(db, h);
    imageDrop(db, h);
    file_close(f->fd);
    freeSlot(*f);
    return 0;
}

IRec* lioIRec(Isam& db, int16_t h) { return openSlot(db, h); }

int16_t ndxKeyLen(Isam& db, int16_t h) {
    const IRec& f = db.fileTable[h];
    return static_cast<int16_t>(f.dupFlag != 0 ? f.keyLen - kDupSuffix : f.keyLen);
}

int32_t lioSize(Isam& db, int16_t h) {
    const IRec* f = openSlot(db, h);
    if (f == nullptr) return -1;
    return f->type == kRecordFileType ? f->recsUsed : f->keyCount;
}

int16_t lioPSize(Isam& db, int16_t h) {
    const IRec* f = openSlot(db, h);
    if (f == nullptr) return -1;
    return f->type == kRecordFileType ? f->recLen : ndxKeyLen(db, h);
}

int16_t lioDup(Isam& db, int16_t h) {
    const IRec* f = openSlot(db, h);
    return f == nullptr ? -1 : f->dupFlag;
}
