// The page cache of the file layer (see cache.h).
//
// Locks: each cached file has a mutex of its own over its pages, its least recently used list
// and its lengths; the registry's mutex covers the table of files and the descriptors from
// kFastFds up. A thread takes the registry before a file, never the other way round: while it
// holds a file it only tries the registry or another file, and passes over one that is busy.
// The descriptors below kFastFds are found through a table of atomics, without a lock.
#include "platform/files/cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/files/seam.h"

namespace pagecache {
namespace {

constexpr int kPageShift = 12;
constexpr int64_t kPage = int64_t{1} << kPageShift;
constexpr int64_t kDefaultBytes = int64_t{256} << 20;
// No single transfer of the library spans more pages than this, so none evicts its own pages.
constexpr int64_t kMinPages = 16;
// Pages in one fill or write-back call (1 MiB).
constexpr int kMaxRun = 256;
// The longest read-ahead of a sequential scan (256 KiB).
constexpr int kMaxReadAhead = 64;
// A read that finds this many pages in a row not cached reads them past the cache.
constexpr int64_t kDirectPages = 16;
// The use stamp of a file that holds no page.
constexpr uint64_t kNoStamp = std::numeric_limits<uint64_t>::max();

// The registry's lock; a file's is shared by reads that find every page they need, whole
// otherwise.
using Lock = std::lock_guard<std::mutex>;
using FileLock = std::lock_guard<std::shared_mutex>;
using SharedLock = std::shared_lock<std::shared_mutex>;

// A copy between a page and the library's buffer. The compiler, knowing that a copy within a
// page is at most 4 KiB, would make it a `rep movs` in place of the call, slow to start for
// the node and record sizes (about 100 bytes) that most copies have; hiding the bound keeps
// the library's memcpy, fast at every size.
inline void copy_bytes(void* to, const void* from, size_t n) {
    asm("" : "+r"(n));
    std::memcpy(to, from, n);
}

// The clock of uses: it moves on with every page brought in, and a page is stamped with it
// when used, so that the oldest pages of two files can be told apart.
// Each on a cache line of its own: the clock is read at every use of a page, and the counts
// change as pages come and go, from every thread.
alignas(64) std::atomic<uint64_t> g_clock{1};
alignas(64) std::atomic<int64_t> g_held{0};
alignas(64) std::atomic<int64_t> g_dirty{0};
alignas(64) std::atomic<int64_t> g_limit{-1};  // -1 until the environment has been read

struct Page {
    int64_t index = 0;
    bool dirty = false;
    // The clock at the last use, and whether it was used under the shared lock since the
    // list last moved it: such a page is given another round before it is dropped.
    std::atomic<uint64_t> stamp{0};
    std::atomic<bool> used{false};
    Page* older = nullptr;  // the file's least recently used list, newest first
    Page* newer = nullptr;
    unsigned char data[kPage];
};

struct File {
    std::shared_mutex mutex;
    dev_t dev = 0;
    ino_t ino = 0;
    int fds = 0;
    int writers = 0;
    std::vector<int> writer_fds;  // the writable descriptors, for write-backs
    int64_t length = 0;           // as this process has written it
    int64_t disk_length = 0;      // what the disk holds: bytes past it and not cached are zeros
    int64_t reserved = 0;         // room the disk holds for the file (past its length too)
    bool can_reserve = true;
    std::vector<Page*> pages;  // by page number; nullptr when not cached
    Page* newest = nullptr;
    Page* oldest = nullptr;
    int64_t held = 0;
    int64_t dirty = 0;
    // Moves on whenever a page is dropped or bytes reach the disk past the pages: a read made
    // without the lock is good only while it stands still.
    uint64_t generation = 0;
    std::atomic<uint64_t> oldest_stamp{kNoStamp};  // readable without the lock, for eviction
    int64_t ra_next = -1;  // the page after the last fill: a miss there continues a scan
    int64_t ahead_next = 0;  // where the next write-ahead goes on looking for dirty pages
    int ra_window = 1;
    // The pages a whole read holds while it brings in the rest: no eviction drops them.
    int64_t pin_first = -1;
    int64_t pin_last = -2;
};

}  // namespace

struct Fd {
    File* file = nullptr;
    bool writable = false;
    std::atomic<int64_t> pos{0};
};

namespace {

constexpr int kFastFds = 4096;
std::atomic<Fd*> g_fast[kFastFds];

struct Registry {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::unique_ptr<File>> files;
    std::map<int, Fd*> slow;  // descriptors from kFastFds up
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: exit handlers may still close files
    return *r;
}

int64_t limit_bytes() {
    int64_t v = g_limit.load(std::memory_order_acquire);
    if (v >= 0) return v;
    int64_t want = kDefaultBytes;
    if (const char* e = std::getenv("PARCELON_CACHE_MB"); e != nullptr && *e != '\0') {
        char* end = nullptr;
        const long long mb = std::strtoll(e, &end, 10);
        if (end != nullptr && *end == '\0' && mb >= 0 && mb <= (int64_t{1} << 30)) want = mb << 20;
    }
    if (g_limit.compare_exchange_strong(v, want)) return want;
    return v;
}

int64_t limit_pages() { return std::max<int64_t>(kMinPages, limit_bytes() / kPage); }

// The descriptor's entry; the registry is held for those from kFastFds up.
Fd* fd_locked(Registry& r, int fd) {
    if (fd < 0) return nullptr;
    if (fd < kFastFds) return g_fast[fd].load(std::memory_order_acquire);
    const auto it = r.slow.find(fd);
    return it == r.slow.end() ? nullptr : it->second;
}

Fd* fd_entry(int fd) {
    if (fd < 0) return nullptr;
    if (fd < kFastFds) return g_fast[fd].load(std::memory_order_acquire);
    Registry& r = registry();
    Lock lock(r.mutex);
    return fd_locked(r, fd);
}

void set_fd(Registry& r, int fd, Fd* d) {
    if (fd < kFastFds) g_fast[fd].store(d, std::memory_order_release);
    else if (d != nullptr) r.slow[fd] = d;
    else r.slow.erase(fd);
}

// --- the least recently used list of a file (its lock held)

void publish_oldest(File& f) {
    f.oldest_stamp.store(f.oldest != nullptr ? f.oldest->stamp.load(std::memory_order_relaxed) : kNoStamp,
                         std::memory_order_relaxed);
}

void unlink_page(File& f, Page* p) {
    const bool was_oldest = f.oldest == p;
    if (p->older != nullptr) p->older->newer = p->newer;
    else f.oldest = p->newer;
    if (p->newer != nullptr) p->newer->older = p->older;
    else f.newest = p->older;
    p->older = p->newer = nullptr;
    if (was_oldest) publish_oldest(f);
}

void push_newest(File& f, Page* p) {
    p->older = f.newest;
    p->newer = nullptr;
    if (f.newest != nullptr) f.newest->newer = p;
    f.newest = p;
    if (f.oldest == nullptr) {
        f.oldest = p;
        publish_oldest(f);
    }
}

void touch(File& f, Page* p) {
    p->stamp.store(g_clock.load(std::memory_order_relaxed), std::memory_order_relaxed);
    p->used.store(false, std::memory_order_relaxed);
    if (f.newest == p) {
        if (f.oldest == p) publish_oldest(f);
        return;
    }
    unlink_page(f, p);
    push_newest(f, p);
}

// A use under the shared lock: the page is stamped, and moved when the list is next walked.
void mark(Page* p) {
    const uint64_t now = g_clock.load(std::memory_order_relaxed);
    if (p->stamp.load(std::memory_order_relaxed) != now) p->stamp.store(now, std::memory_order_relaxed);
    if (!p->used.load(std::memory_order_relaxed)) p->used.store(true, std::memory_order_relaxed);
}

Page* cached(const File& f, int64_t index) {
    return index >= 0 && static_cast<size_t>(index) < f.pages.size() ? f.pages[static_cast<size_t>(index)] : nullptr;
}

void set_dirty(File& f, Page* p) {
    if (p->dirty) return;
    p->dirty = true;
    ++f.dirty;
    g_dirty.fetch_add(1, std::memory_order_relaxed);
}

void set_clean(File& f, Page* p) {
    if (!p->dirty) return;
    p->dirty = false;
    --f.dirty;
    g_dirty.fetch_sub(1, std::memory_order_relaxed);
}

// Forgets a page, dirty or not.
void drop(File& f, Page* p) {
    set_clean(f, p);
    unlink_page(f, p);
    f.pages[static_cast<size_t>(p->index)] = nullptr;
    --f.held;
    ++f.generation;
    g_held.fetch_sub(1, std::memory_order_relaxed);
    delete p;
}

void drop_from(File& f, int64_t first) {
    const size_t from = static_cast<size_t>(std::max<int64_t>(first, 0));
    for (size_t i = from; i < f.pages.size(); ++i) {
        if (f.pages[i] != nullptr) drop(f, f.pages[i]);
    }
    if (from < f.pages.size()) f.pages.resize(from);
    f.ra_next = -1;
    ++f.generation;
}

// --- real transfers

// Moves bytes between the disk at offset and the pages (each kPage long, the last one only
// as far as bytes reaches), through the seam as op. Reads stop at the end of the file and give
// the bytes moved; -1 with errno after the hook has been asked.
int64_t transfer(bool writing, int fd, Page* const* pages, int64_t bytes, int64_t offset) {
    const FileOp op = writing ? FileOp::WriteBack : FileOp::Fill;
    int64_t done = 0;
    while (done < bytes) {
        iovec iov[kMaxRun];
        int n = 0;
        for (int64_t at = done; at < bytes && n < kMaxRun; ++n) {
            const int64_t in = at % kPage;
            const int64_t len = std::min(kPage - in, bytes - at);
            iov[n].iov_base = pages[at / kPage]->data + in;
            iov[n].iov_len = static_cast<size_t>(len);
            at += len;
        }
        const ssize_t r = seam_run(op, writing, [&]() -> ssize_t {
            return writing ? ::pwritev(fd, iov, n, static_cast<off_t>(offset + done))
                           : ::preadv(fd, iov, n, static_cast<off_t>(offset + done));
        });
        if (r < 0) return -1;
        if (r == 0) {
            if (!writing) break;
            errno = EIO;
            return -1;
        }
        done += r;
    }
    return done;
}

// Writes back the dirty pages lo..hi of f, every one of them cached. 0 or -1.
int write_span(File& f, int64_t lo, int64_t hi, int fd) {
    const int64_t start = lo * kPage;
    const int64_t end = std::min((hi + 1) * kPage, f.length);
    if (end > start) {
        if (fd < 0 && !f.writer_fds.empty()) fd = f.writer_fds.front();
        if (fd < 0) {
            errno = EBADF;
            return -1;
        }
        if (transfer(true, fd, &f.pages[static_cast<size_t>(lo)], end - start, start) != end - start) return -1;
        f.disk_length = std::max(f.disk_length, end);
    }
    for (int64_t i = lo; i <= hi; ++i) set_clean(f, cached(f, i));
    return 0;
}

bool dirty_at(const File& f, int64_t index) {
    const Page* p = cached(f, index);
    return p != nullptr && p->dirty;
}

// Writes back the run of dirty pages of f that holds page index (at most kMaxRun). 0 or -1.
int write_run(File& f, int64_t index, int fd) {
    int64_t lo = index;
    int64_t hi = index;
    while (hi - lo + 1 < kMaxRun && dirty_at(f, lo - 1)) --lo;
    while (hi - lo + 1 < kMaxRun && dirty_at(f, hi + 1)) ++hi;
    return write_span(f, lo, hi, fd);
}

int write_file(File& f, int fd) {
    for (size_t i = 0; i < f.pages.size() && f.dirty > 0; ++i) {
        Page* p = f.pages[i];
        if (p != nullptr && p->dirty && write_run(f, static_cast<int64_t>(i), fd) != 0) return -1;
    }
    return 0;
}

// The room on the disk that the pages up to end will need when written back, claimed now, so
// that a full disk fails the write that grows the file, as it would without the cache. The
// room is claimed 1 MiB ahead (just what is needed when that much is not free) and does not
// change the file's length. A file system that cannot claim room is written back as it is.
int reserve(File& f, int fd, int64_t end) {
    if (!f.can_reserve || end <= std::max(f.reserved, f.disk_length)) return 0;
    const int64_t from = std::max(f.reserved, f.disk_length);
    constexpr int64_t kAhead = int64_t{1} << 20;
    int r;
    do {
        r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(end - from + kAhead));
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
        f.reserved = end + kAhead;
        return 0;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
        f.can_reserve = false;
        return 0;
    }
    // Short of room (or another failure): what is needed now, through the seam and the hook.
    r = seam_run(FileOp::WriteBack, true, [&] {
        return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(end - from));
    });
    if (r != 0) return -1;
    f.reserved = end;
    return 0;
}

// Gives back the room claimed past the end of the file (a truncation to its own length).
void release_reserve(File& f, int fd) {
    struct stat st;
    if (f.reserved > f.disk_length && ::fstat(fd, &st) == 0 && f.reserved > st.st_size) {
        while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
        }
    }
    f.reserved = 0;
}

// Drops the least recently used pages of f (its lock held), a dirty one after its run is
// written back, while the cache holds more than target and the pages are no more recent than
// up_to. A run that cannot be written stays. The pages dropped; moved tells whether pages read
// since the list last moved them were moved instead.
int64_t evict_from(File& f, int64_t target, uint64_t up_to, bool& moved) {
    int64_t dropped = 0;
    int64_t tries = 2 * f.held;  // a round to move the pages read, one to drop
    Page* p = f.oldest;
    while (p != nullptr && g_held.load(std::memory_order_relaxed) > target && tries-- > 0) {
        Page* next = p->newer;
        if (p->index >= f.pin_first && p->index <= f.pin_last) {
            p = next;
            continue;
        }
        if (p->used.load(std::memory_order_relaxed)) {
            // Read since the list last moved it: it moves now, and is not dropped this round.
            touch(f, p);
            moved = true;
            p = next != nullptr ? next : f.oldest;
            continue;
        }
        if (p->stamp.load(std::memory_order_relaxed) > up_to) break;
        if (p->dirty && write_run(f, p->index, -1) != 0) {
            p = next;
            continue;
        }
        drop(f, p);
        ++dropped;
        p = next;
    }
    return dropped;
}

// Makes room for want more pages. The file whose oldest page was used longest ago gives its
// pages first: self (whose lock the caller holds) or another that is not busy; with
// all_held, the caller holds the registry and every file. When the registry is busy, self
// alone gives. Pages that cannot be written back stay (the cache then grows past its bound
// rather than lose them).
void make_room(File* self, int64_t want, bool all_held) {
    const int64_t bound = limit_pages();
    if (g_held.load(std::memory_order_relaxed) + want <= bound) return;
    const int64_t target = std::max<int64_t>(0, bound - want - bound / 64);
    // The locks are let go however this ends: "Abort" at a failed write-back throws.
    Registry& r = registry();
    std::unique_lock<std::mutex> registry_lock(r.mutex, std::defer_lock);
    if (!all_held && !registry_lock.try_lock()) {
        bool moved = false;
        if (self != nullptr) evict_from(*self, target, kNoStamp, moved);
        return;
    }
    std::vector<File*> passed;      // busy, or nothing more to give
    std::vector<File*> moved_only;  // gave nothing once, but moved pages: tried once more
    while (g_held.load(std::memory_order_relaxed) > target) {
        File* best = nullptr;
        uint64_t best_stamp = kNoStamp;
        uint64_t next_stamp = kNoStamp;
        for (auto& entry : r.files) {
            File* f = entry.second.get();
            if (std::find(passed.begin(), passed.end(), f) != passed.end()) continue;
            const uint64_t s = f->oldest_stamp.load(std::memory_order_relaxed);
            if (best == nullptr || s < best_stamp) {
                if (best != nullptr) next_stamp = best_stamp;
                best = f;
                best_stamp = s;
            } else if (s < next_stamp) {
                next_stamp = s;
            }
        }
        if (best == nullptr || best_stamp == kNoStamp) break;
        std::unique_lock<std::shared_mutex> victim_lock(best->mutex, std::defer_lock);
        if (best != self && !all_held && !victim_lock.try_lock()) {
            passed.push_back(best);
            continue;
        }
        bool moved = false;
        if (evict_from(*best, target, std::max(next_stamp, best_stamp), moved) == 0) {
            if (moved && std::find(moved_only.begin(), moved_only.end(), best) == moved_only.end()) {
                moved_only.push_back(best);
            } else {
                passed.push_back(best);
            }
        }
    }
}

Page* new_page() {
    Page* p = new Page;
    p->dirty = false;
    return p;
}

void install(File& f, Page* p, int64_t index) {
    if (f.pages.size() <= static_cast<size_t>(index)) f.pages.resize(static_cast<size_t>(index) + 1, nullptr);
    p->index = index;
    p->stamp.store(g_clock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    p->used.store(false, std::memory_order_relaxed);
    f.pages[static_cast<size_t>(index)] = p;
    push_newest(f, p);
    ++f.held;
    g_held.fetch_add(1, std::memory_order_relaxed);
}

// Brings pages first.. (up to want of them, stopping at the first cached one) into the cache
// with one read. Pages past what the disk holds are zeros. 0, or -1 (nothing installed).
int fill(File& f, int fd, int64_t first, int64_t want) {
    int64_t count = 0;
    while (count < want && count < kMaxRun && cached(f, first + count) == nullptr) ++count;
    if (count == 0) return 0;
    make_room(&f, count, false);
    Page* pages[kMaxRun];
    for (int64_t i = 0; i < count; ++i) pages[i] = new_page();
    const int64_t start = first * kPage;
    const int64_t on_disk = std::clamp<int64_t>(f.disk_length - start, 0, count * kPage);
    int64_t got = on_disk > 0 ? transfer(false, fd, pages, on_disk, start) : 0;
    if (got < 0) {
        const int err = errno;
        for (int64_t i = 0; i < count; ++i) delete pages[i];
        errno = err;
        return -1;
    }
    for (int64_t i = 0; i < count; ++i) {
        const int64_t in = std::clamp<int64_t>(got - i * kPage, 0, kPage);
        if (in < kPage) std::memset(pages[i]->data + in, 0, static_cast<size_t>(kPage - in));
        install(f, pages[i], first + i);
    }
    f.ra_next = first + count;
    return 0;
}

// How many pages a read miss at index brings in: more while the misses follow each other.
int64_t read_ahead(File& f, int64_t index, int64_t needed) {
    if (index == f.ra_next) f.ra_window = std::min(f.ra_window * 2, kMaxReadAhead);
    else f.ra_window = 1;
    const int64_t cap = std::max<int64_t>(1, limit_pages() / 4);
    const int64_t in_file = (f.length + kPage - 1) / kPage - index;
    return std::max<int64_t>(needed, std::min<int64_t>({f.ra_window, cap, in_file}));
}

// The bookkeeping of a close, the registry held. written_back: the last writer's pages were
// already written back (rc is what that gave).
int detach_locked(Registry& r, int fd, bool written_back, int rc) {
    Fd* d = fd_locked(r, fd);
    if (d == nullptr) return 0;
    File* f = d->file;
    std::unique_lock<std::shared_mutex> file_lock(f->mutex);
    int err = rc != 0 ? errno : 0;
    if (!written_back && d->writable && f->writers == 1 && f->dirty > 0 && write_file(*f, fd) != 0) {
        rc = -1;
        err = errno;
    }
    if (d->writable && f->writers == 1) release_reserve(*f, fd);
    --f->fds;
    if (d->writable) {
        --f->writers;
        const auto it = std::find(f->writer_fds.begin(), f->writer_fds.end(), fd);
        if (it != f->writer_fds.end()) f->writer_fds.erase(it);
    }
    set_fd(r, fd, nullptr);
    if (f->writers == 0 && f->dirty > 0) {
        // Nothing is left that could write them: the close reports the loss.
        for (Page* p : f->pages) {
            if (p != nullptr && p->dirty) drop(*f, p);
        }
    }
    const bool last = f->fds == 0;
    if (last) drop_from(*f, 0);
    file_lock.unlock();
    // No descriptor leads to a file without any, and the registry is held: no one else can
    // reach it.
    if (last) r.files.erase({f->dev, f->ino});
    delete d;
    if (rc != 0) errno = err;
    return rc;
}

// A read that failed after done bytes: those bytes when the caller takes a part (errno kept),
// else -1.
int32_t failed_part(bool* failed_after, int64_t done) {
    if (failed_after == nullptr || done == 0) return -1;
    *failed_after = true;
    return static_cast<int32_t>(done);
}

}  // namespace

void attach(int fd, bool writable, bool truncated) {
    if (fd < 0 || limit_bytes() == 0) return;
    Registry& r = registry();
    Lock lock(r.mutex);
    if (fd_locked(r, fd) != nullptr) detach_locked(r, fd, false, 0);  // a descriptor closed behind the layer's back
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    auto& slot = r.files[{st.st_dev, st.st_ino}];
    const bool fresh = !slot;
    if (fresh) {
        slot = std::make_unique<File>();
        slot->dev = st.st_dev;
        slot->ino = st.st_ino;
        slot->length = slot->disk_length = st.st_size;
    }
    File& f = *slot;
    {
        FileLock file_lock(f.mutex);
        if (!fresh && truncated) {
            drop_from(f, 0);
            f.length = f.disk_length = st.st_size;
        }
        ++f.fds;
        if (writable) {
            ++f.writers;
            f.writer_fds.push_back(fd);
        }
    }
    Fd* d = new Fd;
    d->file = &f;
    d->writable = writable;
    set_fd(r, fd, d);
}

Fd* find(int fd) { return fd_entry(fd); }

int pass(int fd) {
    Registry& r = registry();
    Lock lock(r.mutex);
    Fd* d = fd_locked(r, fd);
    if (d == nullptr) return 0;
    {
        SharedLock shared(d->file->mutex);
        if (d->file->dirty > 0 || (d->writable && d->file->writers == 1)) {
            errno = EBUSY;
            return -1;
        }
    }
    return detach_locked(r, fd, true, 0);
}

int detach(int fd) {
    Fd* d = fd_entry(fd);
    if (d == nullptr) return 0;
    // The last writer's pages are written back under the file's lock alone, so that the
    // other files are opened and closed meanwhile.
    int rc = 0;
    bool written_back = false;
    {
        File& f = *d->file;
        FileLock lock(f.mutex);
        if (d->writable && f.writers == 1 && f.dirty > 0) {
            written_back = true;
            if (write_file(f, fd) != 0) rc = -1;
        }
    }
    const int err = errno;
    Registry& r = registry();
    Lock lock(r.mutex);
    errno = err;
    return detach_locked(r, fd, written_back, rc);
}

int32_t read(Fd& d, int fd, void* buf, int32_t n, int64_t offset, bool* failed_after) {
    File& f = *d.file;
    auto* out = static_cast<unsigned char*>(buf);
    {
        // Every page there: a copy under the shared lock.
        SharedLock shared(f.mutex);
        if (offset >= f.length || n <= 0) return 0;
        const int64_t total = std::min<int64_t>(n, f.length - offset);
        const int64_t last = (offset + total - 1) / kPage;
        int64_t index = offset / kPage;
        while (index <= last && cached(f, index) != nullptr) ++index;
        if (index > last) {
            for (int64_t done = 0; done < total;) {
                const int64_t at = offset + done;
                const int64_t in = at % kPage;
                const int64_t len = std::min(kPage - in, total - done);
                Page* p = cached(f, at / kPage);
                copy_bytes(out + done, p->data + in, static_cast<size_t>(len));
                mark(p);
                done += len;
            }
            return static_cast<int32_t>(total);
        }
    }
    std::unique_lock<std::shared_mutex> lock(f.mutex);
    if (offset >= f.length || n <= 0) return 0;
    const int64_t total = std::min<int64_t>(n, f.length - offset);
    int64_t done = 0;
    bool hold_lock = false;  // a read without the lock was overtaken: the next one keeps it
    while (done < total) {
        const int64_t at = offset + done;
        const int64_t index = at / kPage;
        const int64_t in = at % kPage;
        if (Page* p = cached(f, index)) {
            const int64_t len = std::min(kPage - in, total - done);
            copy_bytes(out + done, p->data + in, static_cast<size_t>(len));
            touch(f, p);
            done += len;
            continue;
        }
        const int64_t last = (offset + total - 1) / kPage;
        int64_t missing = 0;
        while (index + missing <= last && cached(f, index + missing) == nullptr) ++missing;
        if (missing >= kDirectPages) {
            // A long read of what is not cached comes straight from the disk, without the
            // lock: none of those pages is dirty, and bytes the disk lacks are zeros. Pages
            // that come in meanwhile are copied over what the disk gave; when a page was
            // dropped or the disk written past the pages meanwhile, the read is made again
            // under the lock.
            const int64_t end = std::min(offset + total, (index + missing) * kPage);
            const int64_t want = end - at;
            const int64_t from_disk = std::clamp<int64_t>(f.disk_length - at, 0, want);
            const uint64_t generation = f.generation;
            const bool unlocked = !hold_lock;
            if (unlocked) lock.unlock();
            int64_t got = 0;
            bool failed = false;
            while (got < from_disk) {
                const ssize_t r = seam_run(FileOp::Fill, false, [&]() -> ssize_t {
                    return ::pread(fd, out + done + got, static_cast<size_t>(from_disk - got),
                                   static_cast<off_t>(at + got));
                });
                if (r < 0) {
                    failed = true;
                    break;
                }
                if (r == 0) break;
                got += r;
            }
            if (failed) return failed_part(failed_after, done);
            if (unlocked) {
                const int err = errno;
                lock.lock();
                errno = err;
                if (f.generation != generation) {
                    hold_lock = true;
                    continue;
                }
            }
            std::memset(out + done + got, 0, static_cast<size_t>(want - got));
            if (unlocked) {
                for (int64_t i = index; i < index + missing; ++i) {
                    const Page* p = cached(f, i);
                    if (p == nullptr) continue;
                    const int64_t from = std::max(at, i * kPage);
                    const int64_t to = std::min(end, (i + 1) * kPage);
                    std::memcpy(out + (from - offset), p->data + (from - i * kPage), static_cast<size_t>(to - from));
                }
            }
            done += want;
            hold_lock = false;
            continue;
        }
        if (fill(f, fd, index, read_ahead(f, index, missing)) != 0) return failed_part(failed_after, done);
    }
    return static_cast<int32_t>(total);
}

int32_t read_whole(Fd& d, int fd, void* buf, int32_t n, int64_t offset) {
    if (n > kPage) {
        // Longer than any node: through a buffer of its own, which read may fill in part.
        std::vector<unsigned char> tmp(static_cast<size_t>(std::max<int32_t>(n, 0)));
        const int32_t got = read(d, fd, tmp.data(), n, offset);
        if (got == n) std::memcpy(buf, tmp.data(), static_cast<size_t>(n));
        return got;
    }
    File& f = *d.file;
    if (const int64_t within = offset & (kPage - 1); n > 0 && within + n <= kPage) {
        // Within one page that is there: the common case of a node, under the shared lock.
        SharedLock shared(f.mutex);
        if (offset >= f.length) return 0;
        if (f.length - offset < n) return static_cast<int32_t>(f.length - offset);
        if (Page* p = cached(f, offset >> kPageShift)) {
            mark(p);
            copy_bytes(buf, p->data + within, static_cast<size_t>(n));
            return n;
        }
    }
    FileLock lock(f.mutex);
    if (offset >= f.length || n <= 0) return 0;
    const int64_t total = std::min<int64_t>(n, f.length - offset);
    if (total < n) return static_cast<int32_t>(total);
    // The pages are brought in and touched in the order read takes them, so that the cache
    // ends in the same state; only then are the bytes copied, all of them at once. The pages
    // are held meanwhile: with the bound shared, this file may be the only one free to give.
    const int64_t first = offset / kPage;
    const int64_t last = (offset + total - 1) / kPage;
    struct Pin {
        File& f;
        Pin(File& file, int64_t lo, int64_t hi) : f(file) {
            f.pin_first = lo;
            f.pin_last = hi;
        }
        ~Pin() {
            f.pin_first = -1;
            f.pin_last = -2;
        }
    } pin(f, first, last);
    for (int64_t index = first; index <= last;) {
        if (Page* p = cached(f, index)) {
            touch(f, p);
            ++index;
            continue;
        }
        int64_t missing = 0;
        while (index + missing <= last && cached(f, index + missing) == nullptr) ++missing;
        if (fill(f, fd, index, read_ahead(f, index, missing)) != 0) return -1;
    }
    auto* out = static_cast<unsigned char*>(buf);
    for (int64_t done = 0; done < total;) {
        const int64_t at = offset + done;
        const int64_t in = at % kPage;
        const int64_t len = std::min(kPage - in, total - done);
        const Page* p = cached(f, at / kPage);
        if (p == nullptr) {  // not possible while the bound holds kMinPages; never a torn copy
            errno = EIO;
            return -1;
        }
        done += len;
    }
    for (int64_t done = 0; done < total;) {
        const int64_t at = offset + done;
        const int64_t in = at % kPage;
        const int64_t len = std::min(kPage - in, total - done);
        copy_bytes(out + done, cached(f, at / kPage)->data + in, static_cast<size_t>(len));
        done += len;
    }
    return static_cast<int32_t>(total);
}

namespace {

int32_t write_pages(File& f, int fd, const unsigned char* in, int32_t n, int64_t offset) {
    int64_t done = 0;
    while (done < n) {
        const int64_t at = offset + done;
        const int64_t index = at / kPage;
        const int64_t within = at % kPage;
        const int64_t len = std::min<int64_t>(kPage - within, n - done);
        Page* p = cached(f, index);
        if (p == nullptr) {
            if ((within == 0 && len == kPage) || index * kPage >= f.disk_length) {
                if (reserve(f, fd, std::min((index + 1) * kPage, std::max(f.length, at + len))) != 0) return -1;
                make_room(&f, 1, false);
                p = new_page();
                std::memset(p->data, 0, sizeof p->data);
                install(f, p, index);
            } else {
                if (fill(f, fd, index, 1) != 0) return -1;
                p = cached(f, index);
                if (p == nullptr) {
                    errno = EIO;
                    return -1;
                }
            }
        } else {
            // Stamped as a read stamps it, and moved in the list when it is next walked: a
            // write over a cached page (a node put back) touches no other page.
            mark(p);
        }
        copy_bytes(p->data + within, in + done, static_cast<size_t>(len));
        set_dirty(f, p);
        done += len;
        f.length = std::max(f.length, at + len);
    }
    return n;
}

}  // namespace

int32_t write(Fd& d, int fd, const void* buf, int32_t n, int64_t offset) {
    if (!d.writable) {
        errno = EBADF;
        return -1;
    }
    File& f = *d.file;
    FileLock lock(f.mutex);
    return write_pages(f, fd, static_cast<const unsigned char*>(buf), n, offset);
}

int32_t write_through(Fd& d, int fd, const void* buf, int32_t n, int64_t offset) {
    if (!d.writable) {
        errno = EBADF;
        return -1;
    }
    File& f = *d.file;
    FileLock lock(f.mutex);
    const auto* in = static_cast<const unsigned char*>(buf);
    // Pages that hold these bytes take them, and keep their state: the disk gets them now.
    std::vector<Page*> touched;
    for (int64_t at = offset; at < offset + n;) {
        const int64_t index = at / kPage;
        const int64_t within = at % kPage;
        const int64_t len = std::min<int64_t>(kPage - within, offset + n - at);
        if (Page* p = cached(f, index)) {
            std::memcpy(p->data + within, in + (at - offset), static_cast<size_t>(len));
            touch(f, p);
            touched.push_back(p);
        }
        at += len;
    }
    ++f.generation;
    int32_t done = 0;
    while (done < n) {
        const ssize_t put = seam_run(FileOp::WriteBack, true, [&]() -> ssize_t {
            return ::pwrite(fd, in + done, static_cast<size_t>(n - done), static_cast<off_t>(offset + done));
        });
        if (put <= 0) {
            // The pages hold what the program wrote; a later write-back may still deliver it.
            const int err = put == 0 ? EIO : errno;
            for (Page* p : touched) set_dirty(f, p);
            f.length = std::max(f.length, offset + n);
            errno = err;
            return -1;
        }
        done += static_cast<int32_t>(put);
    }
    f.length = std::max(f.length, offset + n);
    f.disk_length = std::max(f.disk_length, offset + n);
    return n;
}

int write_back(Fd& d, int fd) {
    File& f = *d.file;
    FileLock lock(f.mutex);
    if (f.dirty == 0) return 0;
    return write_file(f, d.writable ? fd : -1);
}

int write_ahead(Fd& d, int fd, int64_t max_pages, int64_t& from, int64_t& to) {
    // Short runs, the lock let go between them: the file's readers wait for one run at most.
    constexpr int64_t kAheadRun = 64;
    File& f = *d.file;
    from = to = 0;
    const int use = d.writable ? fd : -1;
    bool wrapped = false;
    for (int64_t written = 0;;) {
        FileLock lock(f.mutex);
        if (f.dirty == 0) return 0;
        if (written >= max_pages) return 1;
        // Each call goes on where the last one ended, and comes round once to the pages made
        // dirty behind it.
        const int64_t pages = static_cast<int64_t>(f.pages.size());
        int64_t next = std::min(f.ahead_next, pages);
        while (next < pages && !dirty_at(f, next)) ++next;
        if (next >= pages) {
            f.ahead_next = 0;
            if (wrapped) return written > 0 ? 1 : 0;
            wrapped = true;
            continue;
        }
        int64_t hi = next;
        while (hi - next + 1 < kAheadRun && dirty_at(f, hi + 1)) ++hi;
        if (write_span(f, next, hi, use) != 0) return -1;
        const int64_t end = std::min((hi + 1) * kPage, f.length);
        from = written == 0 ? next * kPage : std::min(from, next * kPage);
        to = std::max(to, end);
        written += hi - next + 1;
        f.ahead_next = hi + 1;
    }
}

int64_t length(Fd& d) {
    SharedLock lock(d.file->mutex);
    return d.file->length;
}

int64_t position(const Fd& d) { return d.pos.load(std::memory_order_relaxed); }

void set_position(Fd& d, int64_t pos) { d.pos.store(pos, std::memory_order_relaxed); }

void truncated(int fd, int64_t len) {
    Fd* d = fd_entry(fd);
    if (d == nullptr) return;
    File& f = *d->file;
    FileLock lock(f.mutex);
    const int64_t keep = (len + kPage - 1) / kPage;
    drop_from(f, keep);
    if (Page* p = cached(f, keep - 1); p != nullptr && len % kPage != 0) {
        std::memset(p->data + len % kPage, 0, static_cast<size_t>(kPage - len % kPage));
    }
    f.length = f.disk_length = len;
}

int64_t limit() { return limit_bytes(); }

void set_limit(int64_t bytes) {
    Registry& r = registry();
    Lock lock(r.mutex);
    std::vector<std::unique_lock<std::shared_mutex>> files;  // every file, in the table's order
    for (auto& entry : r.files) files.emplace_back(entry.second->mutex);
    g_limit.store(std::max<int64_t>(bytes, 0), std::memory_order_release);
    if (bytes > 0) make_room(nullptr, 0, true);
}

int64_t pages_held() { return g_held.load(std::memory_order_relaxed); }

int64_t pages_dirty() { return g_dirty.load(std::memory_order_relaxed); }

namespace {

// A child of fork owns copies of the parent's pages: it must neither write them nor read from
// them, since the parent goes on changing the files. It starts empty. The registry and then
// every file are held across the fork, so that no page is half changed in the copy.
void before_fork() {
    Registry& r = registry();
    r.mutex.lock();
    for (auto& entry : r.files) entry.second->mutex.lock();
}
void after_fork_parent() {
    Registry& r = registry();
    for (auto& entry : r.files) entry.second->mutex.unlock();
    r.mutex.unlock();
}
void after_fork_child() {
    // The one thread of the child is the one that took the locks before the fork.
    Registry& r = registry();
    for (auto& entry : r.files) {
        File& f = *entry.second;
        f.mutex.unlock();
        for (Page* p : f.pages) delete p;
        f.pages.clear();
    }
    r.files.clear();
    for (auto& slot : g_fast) delete slot.exchange(nullptr);
    for (auto& entry : r.slow) delete entry.second;
    r.slow.clear();
    g_held = 0;
    g_dirty = 0;
    r.mutex.unlock();
}

[[maybe_unused]] const int kForkHandlers = pthread_atfork(before_fork, after_fork_parent, after_fork_child);

}  // namespace

}  // namespace pagecache
