// Whole-record transfers by number, and the free-record chain.
#include <algorithm>
#include <cstring>

#include "btree/internal.h"
#include "platform/files/dosfile.h"

using namespace layout;

namespace {

// The byte offset of record n, or -1 when n is below 1 (it would address the header) or the
// offset does not fit the 32-bit file positions of the format.
int64_t recordOffset(const IRec& f, int32_t n) {
    if (n < 1 || f.recLen <= 0) return -1;
    const int64_t off = kHeaderSize + static_cast<int64_t>(n - 1) * f.recLen;
    return off > 0x7FFFFFFF ? -1 : off;
}

}  // namespace

int16_t lioRead(Isam& db, int16_t h, int32_t recno, void* buf) {
    const IRec* f = openSlot(db, h);
    if (!recordUsable(f) || buf == nullptr) return 0;
    const int64_t off = recordOffset(*f, recno);
    if (off < 0) return 0;
    if (db.image[h] != nullptr) return imageRead(db, h, buf, f->recLen, off) == f->recLen ? f->recLen : 0;
    return file_pread(f->fd, buf, f->recLen, off) == f->recLen ? f->recLen : 0;
}

int32_t lioReadRun(Isam& db, int16_t h, int32_t first, int32_t count, void* buf) {
    const IRec* f = openSlot(db, h);
    if (!recordUsable(f) || buf == nullptr || count < 1) return 0;
    const int64_t off = recordOffset(*f, first);
    if (off < 0) return 0;
    // The run stops where the 32-bit positions of the format end.
    const int64_t fits = (int64_t{0x7FFFFFFF} - off) / f->recLen + 1;
    const int64_t want = std::min<int64_t>({count, fits, int64_t{0x7FFFFFFF} / f->recLen});
    const int32_t bytes = static_cast<int32_t>(want * f->recLen);
    if (db.image[h] != nullptr) return imageRead(db, h, buf, bytes, off) / f->recLen;
    bool served = false;
    if (const int32_t got = aheadRead(db, h, buf, bytes, off, served); served) return got / f->recLen;
    bool failed = false;
    const int32_t got = file_pread_run(f->fd, buf, bytes, off, failed);
    return got <= 0 ? 0 : got / f->recLen;
}

int16_t lioReadWhole(Isam& db, int16_t h, int32_t recno, void* buf) {
    const IRec* f = openSlot(db, h);
    if (!recordUsable(f) || buf == nullptr) return 0;
    const int64_t off = recordOffset(*f, recno);
    if (off < 0) return 0;
    if (db.image[h] != nullptr) return imageReadWhole(db, h, buf, f->recLen, off) == f->recLen ? f->recLen : 0;
    return file_pread_whole(f->fd, buf, f->recLen, off) == f->recLen ? f->recLen : 0;
}

int16_t lioWrite(Isam& db, int16_t h, int32_t recno, const void* buf) {
    IRec* f = openSlot(db, h);
    if (!recordUsable(f) || buf == nullptr) return 0;
    const int64_t off = recordOffset(*f, recno);
    if (off < 0) return 0;
    int32_t put = kImageGone;
    if (db.image[h] != nullptr) {
        bufTakeInNode(db, h, recno);  // a slot that views the bytes about to change
        put = imageWrite(db, h, buf, f->recLen, off);
    }
    if (put == kImageGone) {
        aheadForget(db, h);
        put = file_pwrite(f->fd, buf, f->recLen, off);
    }
    if (put != f->recLen) return 0;
    f->unsynced = true;
    if (f->modified == 0 && lioMarkHdr(db, h) != 0) {
        // The disk must not call a changed file clean: report it and mark again next time.
        f->modified = 0;
        return 0;
    }
    return f->recLen;
}

int32_t lioAvl(Isam& db, int16_t h) {
    db.avlDone = 1;
    IRec* f = openSlot(db, h);
    if (!recordUsable(f)) return -1;
    if (f->recsUsed < 0 || f->recsUsed == 0x7FFFFFFF) return -1;
    if (f->freeHead == 0) return ++f->recsUsed;
    if (f->recLen < kDeletedMin) return -1;
    const int32_t r = f->freeHead;
    const unsigned char* rec;
    if (f->type == kRecordFileType) {
        if (lioRead(db, h, r, db.scratch) != f->recLen) return -1;
        rec = db.scratch;
    } else {
        rec = bufFetch(db, h, r);
        if (rec == nullptr) return -1;
    }
    // A record without the marker is live data, whatever the chain says.
    if (!isDeleted(rec)) return -1;
    f->freeHead = get32(rec + kDeletedLink);
    ++f->recsUsed;
    return r;
}

int16_t lioFree(Isam& db, int16_t h, int32_t recno) {
    IRec* f = openSlot(db, h);
    if (!recordUsable(f) || f->recLen < kDeletedMin || recno < 1) return -1;
    const bool records = f->type == kRecordFileType;
    // A record that already carries the marker is on the chain: freeing it again would hand it
    // out twice.
    if (records) {
        if (lioRead(db, h, recno, db.scratch) != f->recLen || isDeleted(db.scratch)) return -1;
    } else {
        const unsigned char* node = bufFetch(db, h, recno);
        if (node == nullptr || isDeleted(node)) return -1;
    }
    unsigned char* out = records ? db.scratch : bufClaim(db, h, recno);
    if (out == nullptr) return -1;
    std::memset(out, 0, static_cast<size_t>(f->recLen));
    std::memcpy(out, kDeletedMarker, kMarkerSize);
    put32(out + kDeletedLink, f->freeHead);
    if (records && lioWrite(db, h, recno, db.scratch) != f->recLen) return -1;
    --f->recsUsed;
    f->freeHead = recno;
    return 0;
}
