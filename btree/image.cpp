// An index file kept whole in memory by the one instance that writes it, and the record file read
// ahead in long runs (see isam.h, Isam::ownIndexes and Isam::recordAhead).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "btree/internal.h"
#include "platform/files/dosfile.h"

using namespace layout;

namespace {

constexpr int kChunkShift = 20;  // the image grows, and is written out, 1 MiB at a time
constexpr int64_t kChunk = int64_t{1} << kChunkShift;
constexpr int64_t kDefaultBudget = int64_t{1024} << 20;

// The room every image of the process may take together, and the room taken.
std::atomic<int64_t> g_budget{-1};  // -1 until the environment has been read
std::atomic<int64_t> g_taken{0};

int64_t budget_bytes() {
    int64_t v = g_budget.load(std::memory_order_acquire);
    if (v >= 0) return v;
    // 1 GiB, or a quarter of the machine's memory when that is less.
    int64_t want = kDefaultBudget;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) want = std::min(want, static_cast<int64_t>(pages) * page / 4);
    if (const char* e = std::getenv("PARCELON_IMAGE_MB"); e != nullptr && *e != '\0') {
        char* end = nullptr;
        const long long mb = std::strtoll(e, &end, 10);
        if (end != nullptr && *end == '\0' && mb >= 0 && mb <= (int64_t{1} << 30)) want = mb << 20;
    }
    if (g_budget.compare_exchange_strong(v, want)) return want;
    return v;
}

bool take_room(int64_t n) {
    const int64_t limit = budget_bytes();
    int64_t taken = g_taken.load(std::memory_order_relaxed);
    do {
        if (taken + n > limit) return false;
    } while (!g_taken.compare_exchange_weak(taken, taken + n, std::memory_order_relaxed));
    return true;
}

void give_room(int64_t n) { g_taken.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace

// The bytes of the file in chunks, each taken from the budget as the file grows into it.
// Each chunk is a mapping of its own, zeros until written, given back to the system whole when
// the image goes (never kept by the allocator for later).
struct IndexImage {
    std::vector<unsigned char*> chunks;
    int64_t length = 0;  // the file's length as written

    ~IndexImage() {
        for (unsigned char* c : chunks) ::munmap(c, kChunk);
        give_room(static_cast<int64_t>(chunks.size()) * kChunk);
    }

    // Room for bytes up to end; false (nothing changed) when the budget or the memory has none.
    bool grow(int64_t end) {
        const size_t need = static_cast<size_t>((end + kChunk - 1) >> kChunkShift);
        while (chunks.size() < need) {
            if (!take_room(kChunk)) return false;
            // Its pages made at once, rather than a fault for each as the build first writes it.
            void* m =
                ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (m == MAP_FAILED) {
                give_room(kChunk);
                return false;
            }
            auto* c = static_cast<unsigned char*>(m);
            try {
                chunks.push_back(c);
            } catch (const std::bad_alloc&) {
                ::munmap(c, kChunk);
                give_room(kChunk);
                return false;
            }
        }
        return true;
    }

    // Copies n bytes at off between the image and buf (the image holds them).
    void copy(int64_t off, void* buf, int64_t n, bool in) {
        auto* b = static_cast<unsigned char*>(buf);
        while (n > 0) {
            const int64_t within = off & (kChunk - 1);
            const int64_t len = std::min(n, kChunk - within);
            unsigned char* at = chunks[static_cast<size_t>(off >> kChunkShift)] + within;
            if (in)
                std::memcpy(at, b, static_cast<size_t>(len));
            else
                std::memcpy(b, at, static_cast<size_t>(len));
            off += len;
            b += len;
            n -= len;
        }
    }

    // Writes bytes [from, length) to fd, a chunk a call; through: past the page cache, at once.
    bool write_to(int fd, int64_t from, bool through) {
        for (int64_t at = from; at < length;) {
            const int64_t end = std::min(length, ((at >> kChunkShift) + 1) << kChunkShift);
            const int32_t n = static_cast<int32_t>(end - at);
            const unsigned char* p = chunks[static_cast<size_t>(at >> kChunkShift)] + (at & (kChunk - 1));
            const int32_t put = through ? file_pwrite_through(fd, p, n, at) : file_pwrite(fd, p, n, at);
            if (put != n) return false;
            at = end;
        }
        return true;
    }
};

// The last run of records read ahead.
struct RecordAhead {
    std::vector<unsigned char> buf;
    int64_t offset = 0;
    int64_t bytes = 0;
};

isam::Isam::Isam() { lioInit(*this); }

isam::Isam::~Isam() = default;

int64_t isam::image_budget() { return budget_bytes(); }

void isam::set_image_budget(int64_t bytes) { g_budget.store(std::max<int64_t>(bytes, 0), std::memory_order_release); }

int64_t isam::image_bytes_taken() { return g_taken.load(std::memory_order_relaxed); }

void imageAttach(Isam& db, int16_t h) {
    IRec* f = openSlot(db, h);
    if (!db.ownIndexes || f == nullptr || f->type == kRecordFileType) return;
    const int64_t length = file_length(f->fd);
    if (length < 0 || length > INT32_MAX) return;
    auto image = std::unique_ptr<IndexImage>(new (std::nothrow) IndexImage);
    if (image == nullptr || !image->grow(length)) return;
    // What the file holds now: the header alone for a file just created.
    for (int64_t at = 0; at < length;) {
        const int32_t n = static_cast<int32_t>(std::min(length - at, kChunk - (at & (kChunk - 1))));
        unsigned char* p = image->chunks[static_cast<size_t>(at >> kChunkShift)] + (at & (kChunk - 1));
        if (file_pread(f->fd, p, n, at) != n) return;
        at += n;
    }
    image->length = length;
    db.image[h] = std::move(image);
}

bool imageStart(Isam& db, int16_t h, const unsigned char* header) {
    auto image = std::unique_ptr<IndexImage>(new (std::nothrow) IndexImage);
    if (image == nullptr || !image->grow(kHeaderSize)) return false;
    image->copy(0, const_cast<unsigned char*>(header), kHeaderSize, true);
    image->length = kHeaderSize;
    db.image[h] = std::move(image);
    return true;
}

int32_t imageRead(Isam& db, int16_t h, void* buf, int32_t n, int64_t off) {
    IndexImage& im = *db.image[h];
    if (off >= im.length || n <= 0) return 0;
    const int64_t got = std::min<int64_t>(n, im.length - off);
    im.copy(off, buf, got, false);
    return static_cast<int32_t>(got);
}

int32_t imageReadWhole(Isam& db, int16_t h, void* buf, int32_t n, int64_t off) {
    IndexImage& im = *db.image[h];
    if (n <= 0 || off >= im.length) return 0;
    if (im.length - off < n) return static_cast<int32_t>(im.length - off);
    im.copy(off, buf, n, false);
    return n;
}

const unsigned char* imageView(Isam& db, int16_t h, int32_t n) {
    const IndexImage& im = *db.image[h];
    const int32_t len = db.fileTable[h].recLen;
    if (n < 1 || len <= 0) return nullptr;
    // Where lioReadWhole reads it: nothing past the format's 32-bit positions.
    const int64_t off = kHeaderSize + static_cast<int64_t>(n - 1) * len;
    if (off > 0x7FFFFFFF || off + len > im.length || (off & (kChunk - 1)) + len > kChunk) return nullptr;
    return im.chunks[static_cast<size_t>(off >> kChunkShift)] + (off & (kChunk - 1));
}

int32_t imageWrite(Isam& db, int16_t h, const void* buf, int32_t n, int64_t off) {
    IndexImage& im = *db.image[h];
    const int64_t end = off + n;
    if (end > im.length && !im.grow(end)) {
        // A file not made yet has nowhere else to go.
        if (db.unmade[h] != nullptr) return -1;
        // No room for it in memory: the file takes what the image holds and is written through
        // the page cache from here on, as any other.
        const bool out = im.write_to(db.fileTable[h].fd, kHeaderSize, false);
        bufTakeInFile(db, h);
        db.image[h].reset();
        return out ? kImageGone : -1;
    }
    im.copy(off, const_cast<void*>(buf), n, true);
    im.length = std::max(im.length, end);
    return n;
}

void imageHeader(Isam& db, int16_t h, const unsigned char* hdr) {
    if (db.image[h] != nullptr) db.image[h]->copy(0, const_cast<unsigned char*>(hdr), kHeaderSize, true);
}

int16_t imageWriteOut(Isam& db, int16_t h) {
    if (db.image[h] == nullptr) return 0;
    // The nodes go to the disk at once (the header is there already); the sync after them, and
    // then the clean header, are the close's, as for nodes written through the page cache.
    if (!db.image[h]->write_to(db.fileTable[h].fd, kHeaderSize, true)) return -1;
    bufTakeInFile(db, h);
    db.image[h].reset();
    return 0;
}

void imageDrop(Isam& db, int16_t h) {
    if (h >= 0 && h < kMaxFiles) {
        if (db.image[h] != nullptr) bufTakeInFile(db, h);
        db.image[h].reset();
        db.ahead[h].reset();
    }
}

int32_t aheadRead(Isam& db, int16_t h, void* buf, int32_t n, int64_t off, bool& served) {
    served = false;
    if (db.recordAhead <= 0 || db.fileTable[h].type != kRecordFileType || n > db.recordAhead) return 0;
    if (db.ahead[h] == nullptr) {
        db.ahead[h] = std::unique_ptr<RecordAhead>(new (std::nothrow) RecordAhead);
        if (db.ahead[h] == nullptr) return 0;
    }
    RecordAhead& a = *db.ahead[h];
    if (off < a.offset || off + n > a.offset + a.bytes) {
        // A run of whole records from off on, read in one transfer. One that fails part way
        // is forgotten, failure and all: the read asked for is then made alone, so that a
        // failure is seen (and the hook asked) where it would have been without the run.
        const int16_t reclen = db.fileTable[h].recLen;
        const int64_t run = std::max<int64_t>(n, db.recordAhead / reclen * reclen);
        const int64_t want = std::min<int64_t>(run, int64_t{0x7FFFFFFF} - off + 1);
        try {
            if (a.buf.size() < static_cast<size_t>(want)) a.buf.resize(static_cast<size_t>(want));
        } catch (const std::bad_alloc&) {
            return 0;
        }
        const FileFailure before = file_last_failure();
        bool failed = false;
        const int32_t got = file_pread_run(db.fileTable[h].fd, a.buf.data(), static_cast<int32_t>(want), off, failed);
        if (failed) {
            file_restore_failure(before);
            a.bytes = 0;
            return 0;
        }
        a.offset = off;
        a.bytes = std::max<int32_t>(got, 0);
    }
    served = true;
    const int64_t have = std::clamp<int64_t>(a.offset + a.bytes - off, 0, n);
    std::memcpy(buf, a.buf.data() + (off - a.offset), static_cast<size_t>(have));
    return static_cast<int32_t>(have);
}

void aheadForget(Isam& db, int16_t h) {
    if (db.ahead[h] != nullptr) db.ahead[h]->bytes = 0;
}
