// The page cache of the file layer (see cache.h).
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
#include <map>
#include <memory>
#include <mutex>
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

struct File;

struct Page {
    File* file = nullptr;
    int64_t index = 0;
    bool dirty = false;
    Page* older = nullptr;  // the least recently used list, newest first
    Page* newer = nullptr;
    unsigned char data[kPage];
};

struct File {
    dev_t dev = 0;
    ino_t ino = 0;
    int fds = 0;
    int writers = 0;
    int64_t length = 0;       // as this process has written it
    int64_t disk_length = 0;  // what the disk holds: bytes past it and not cached are zeros
    int64_t reserved = 0;     // room the disk holds for the file (past its length too)
    bool can_reserve = true;
    std::vector<Page*> pages;  // by page number; nullptr when not cached
    int64_t dirty = 0;
    int64_t ra_next = -1;  // the page after the last fill: a miss there continues a scan
    int ra_window = 1;
};

struct Fd {
    File* file = nullptr;
    bool writable = false;
    int64_t pos = 0;
};

// The depth to which this thread holds the cache's one mutex.
thread_local int t_held = 0;

// A recursive mutex that a child of fork can set up afresh in place: the copy it inherits is
// held by a thread that does not exist in the child. The recursion is counted per thread (there
// is one such mutex), so that the mutex itself is a plain one, the cheapest to take.
class RecursiveMutex {
public:
    RecursiveMutex() { init(); }
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;
    void lock() {
        if (t_held++ == 0) pthread_mutex_lock(&m_);
    }
    void unlock() {
        if (t_held > 0 && --t_held == 0) pthread_mutex_unlock(&m_);
    }
    // In a child of fork, the one thread left holds nothing.
    void init() {
        pthread_mutex_init(&m_, nullptr);
        t_held = 0;
    }

private:
    pthread_mutex_t m_;
};

// Whether a descriptor below kFastFds goes through the cache, readable without the lock: it
// changes only at attach and detach, which the thread that owns the descriptor calls.
constexpr int kFastFds = 4096;
std::atomic<bool> g_owned[kFastFds];

void set_owned(int fd, bool on) {
    if (fd >= 0 && fd < kFastFds) g_owned[fd].store(on, std::memory_order_release);
}

struct State {
    RecursiveMutex mutex;
    std::vector<Fd> fds;
    std::map<std::pair<dev_t, ino_t>, std::unique_ptr<File>> files;
    Page* newest = nullptr;
    Page* oldest = nullptr;
    std::vector<Page*> spare;
    int64_t held = 0;
    int64_t dirty = 0;
    int64_t limit = -1;  // -1 until the environment has been read
};

State& state() {
    static State* s = new State;  // never destroyed: exit handlers may still close files
    return *s;
}

using Lock = std::lock_guard<RecursiveMutex>;

int64_t limit_bytes(State& s) {
    if (s.limit < 0) {
        s.limit = kDefaultBytes;
        if (const char* v = std::getenv("PARCELON_CACHE_MB"); v != nullptr && *v != '\0') {
            char* end = nullptr;
            const long long mb = std::strtoll(v, &end, 10);
            if (end != nullptr && *end == '\0' && mb >= 0 && mb <= (int64_t{1} << 30)) s.limit = mb << 20;
        }
    }
    return s.limit;
}

int64_t limit_pages(State& s) { return std::max<int64_t>(kMinPages, limit_bytes(s) / kPage); }

File* file_of(State& s, int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= s.fds.size()) return nullptr;
    return s.fds[static_cast<size_t>(fd)].file;
}

// --- the least recently used list

void unlink_page(State& s, Page* p) {
    if (p->older != nullptr) p->older->newer = p->newer;
    else s.oldest = p->newer;
    if (p->newer != nullptr) p->newer->older = p->older;
    else s.newest = p->older;
    p->older = p->newer = nullptr;
}

void push_newest(State& s, Page* p) {
    p->older = s.newest;
    p->newer = nullptr;
    if (s.newest != nullptr) s.newest->newer = p;
    s.newest = p;
    if (s.oldest == nullptr) s.oldest = p;
}

void touch(State& s, Page* p) {
    if (s.newest == p) return;
    unlink_page(s, p);
    push_newest(s, p);
}

Page* cached(const File& f, int64_t index) {
    return index >= 0 && static_cast<size_t>(index) < f.pages.size() ? f.pages[static_cast<size_t>(index)] : nullptr;
}

void set_dirty(State& s, Page* p) {
    if (p->dirty) return;
    p->dirty = true;
    ++p->file->dirty;
    ++s.dirty;
}

void set_clean(State& s, Page* p) {
    if (!p->dirty) return;
    p->dirty = false;
    --p->file->dirty;
    --s.dirty;
}

// Forgets a page, dirty or not.
void drop(State& s, Page* p) {
    set_clean(s, p);
    unlink_page(s, p);
    p->file->pages[static_cast<size_t>(p->index)] = nullptr;
    p->file = nullptr;
    --s.held;
    if (static_cast<int64_t>(s.spare.size()) < kMinPages) s.spare.push_back(p);
    else delete p;
}

void drop_from(State& s, File& f, int64_t first) {
    for (size_t i = static_cast<size_t>(std::max<int64_t>(first, 0)); i < f.pages.size(); ++i) {
        if (f.pages[i] != nullptr) drop(s, f.pages[i]);
    }
    if (static_cast<size_t>(std::max<int64_t>(first, 0)) < f.pages.size()) f.pages.resize(static_cast<size_t>(std::max<int64_t>(first, 0)));
    f.ra_next = -1;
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

// The descriptor that write-backs of f use.
int writer_fd(State& s, const File& f) {
    for (size_t i = 0; i < s.fds.size(); ++i) {
        if (s.fds[i].file == &f && s.fds[i].writable) return static_cast<int>(i);
    }
    return -1;
}

// Writes back the run of dirty pages of f that holds page index (at most kMaxRun). 0 or -1.
int write_run(State& s, File& f, int64_t index, int fd) {
    int64_t lo = index;
    int64_t hi = index;
    while (hi - lo + 1 < kMaxRun && cached(f, lo - 1) != nullptr && cached(f, lo - 1)->dirty) --lo;
    while (hi - lo + 1 < kMaxRun && cached(f, hi + 1) != nullptr && cached(f, hi + 1)->dirty) ++hi;
    const int64_t start = lo * kPage;
    const int64_t end = std::min((hi + 1) * kPage, f.length);
    if (end > start) {
        if (fd < 0) fd = writer_fd(s, f);
        if (fd < 0) {
            errno = EBADF;
            return -1;
        }
        if (transfer(true, fd, &f.pages[static_cast<size_t>(lo)], end - start, start) != end - start) return -1;
        f.disk_length = std::max(f.disk_length, end);
    }
    for (int64_t i = lo; i <= hi; ++i) set_clean(s, cached(f, i));
    return 0;
}

int write_file(State& s, File& f, int fd) {
    for (size_t i = 0; i < f.pages.size() && f.dirty > 0; ++i) {
        Page* p = f.pages[i];
        if (p != nullptr && p->dirty && write_run(s, f, static_cast<int64_t>(i), fd) != 0) return -1;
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

// Makes room for want more pages: the least recently used go first, a dirty one after its run
// is written back. A run that cannot be written stays (the cache then grows past its bound
// rather than lose it).
void make_room(State& s, int64_t want) {
    const int64_t bound = limit_pages(s);
    if (s.held + want <= bound) return;
    const int64_t target = std::max<int64_t>(0, bound - want - bound / 64);
    int64_t tries = s.held;
    Page* p = s.oldest;
    while (p != nullptr && s.held > target && tries-- > 0) {
        Page* next = p->newer;
        if (p->dirty && write_run(s, *p->file, p->index, -1) != 0) {
            p = next;
            continue;
        }
        drop(s, p);
        p = next;
    }
}

Page* new_page(State& s) {
    Page* p;
    if (!s.spare.empty()) {
        p = s.spare.back();
        s.spare.pop_back();
    } else {
        p = new Page;
    }
    p->dirty = false;
    return p;
}

void install(State& s, File& f, Page* p, int64_t index) {
    if (f.pages.size() <= static_cast<size_t>(index)) f.pages.resize(static_cast<size_t>(index) + 1, nullptr);
    p->file = &f;
    p->index = index;
    f.pages[static_cast<size_t>(index)] = p;
    push_newest(s, p);
    ++s.held;
}

// Brings pages first.. (up to want of them, stopping at the first cached one) into the cache
// with one read. Pages past what the disk holds are zeros. 0, or -1 (nothing installed).
int fill(State& s, File& f, int fd, int64_t first, int64_t want) {
    int64_t count = 0;
    while (count < want && count < kMaxRun && cached(f, first + count) == nullptr) ++count;
    if (count == 0) return 0;
    make_room(s, count);
    Page* pages[kMaxRun];
    for (int64_t i = 0; i < count; ++i) pages[i] = new_page(s);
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
        install(s, f, pages[i], first + i);
    }
    f.ra_next = first + count;
    return 0;
}

// How many pages a read miss at index brings in: more while the misses follow each other.
int64_t read_ahead(State& s, File& f, int64_t index, int64_t needed) {
    if (index == f.ra_next) f.ra_window = std::min(f.ra_window * 2, kMaxReadAhead);
    else f.ra_window = 1;
    const int64_t cap = std::max<int64_t>(1, limit_pages(s) / 4);
    const int64_t in_file = (f.length + kPage - 1) / kPage - index;
    return std::max<int64_t>(needed, std::min<int64_t>({f.ra_window, cap, in_file}));
}

}  // namespace

void attach(int fd, bool writable, bool truncated) {
    State& s = state();
    Lock lock(s.mutex);
    if (fd < 0 || limit_bytes(s) == 0) return;
    if (file_of(s, fd) != nullptr) detach(fd);  // a descriptor closed behind the layer's back
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    auto& slot = s.files[{st.st_dev, st.st_ino}];
    if (!slot) {
        slot = std::make_unique<File>();
        slot->dev = st.st_dev;
        slot->ino = st.st_ino;
        slot->length = slot->disk_length = st.st_size;
    } else if (truncated) {
        drop_from(s, *slot, 0);
        slot->length = slot->disk_length = st.st_size;
    }
    if (s.fds.size() <= static_cast<size_t>(fd)) s.fds.resize(static_cast<size_t>(fd) + 1);
    s.fds[static_cast<size_t>(fd)] = Fd{slot.get(), writable, 0};
    set_owned(fd, true);
    ++slot->fds;
    if (writable) ++slot->writers;
}

bool owns(int fd) {
    if (fd >= 0 && fd < kFastFds) return g_owned[fd].load(std::memory_order_acquire);
    State& s = state();
    Lock lock(s.mutex);
    return file_of(s, fd) != nullptr;
}

int detach(int fd) {
    State& s = state();
    Lock lock(s.mutex);
    File* f = file_of(s, fd);
    if (f == nullptr) return 0;
    Fd& d = s.fds[static_cast<size_t>(fd)];
    int rc = 0;
    int err = 0;
    if (d.writable && f->writers == 1 && f->dirty > 0 && write_file(s, *f, fd) != 0) {
        rc = -1;
        err = errno;
    }
    if (d.writable && f->writers == 1) release_reserve(*f, fd);
    --f->fds;
    if (d.writable) --f->writers;
    d = Fd{};
    set_owned(fd, false);
    if (f->writers == 0 && f->dirty > 0) {
        // Nothing is left that could write them: the close reports the loss.
        for (Page* p : f->pages) {
            if (p != nullptr && p->dirty) drop(s, p);
        }
    }
    if (f->fds == 0) {
        drop_from(s, *f, 0);
        s.files.erase({f->dev, f->ino});
    }
    if (rc != 0) errno = err;
    return rc;
}

int32_t read(int fd, void* buf, int32_t n, int64_t offset) {
    State& s = state();
    Lock lock(s.mutex);
    File* f = file_of(s, fd);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (offset >= f->length || n <= 0) return 0;
    const int64_t total = std::min<int64_t>(n, f->length - offset);
    auto* out = static_cast<unsigned char*>(buf);
    int64_t done = 0;
    while (done < total) {
        const int64_t at = offset + done;
        const int64_t index = at / kPage;
        const int64_t in = at % kPage;
        if (Page* p = cached(*f, index)) {
            const int64_t len = std::min(kPage - in, total - done);
            std::memcpy(out + done, p->data + in, static_cast<size_t>(len));
            touch(s, p);
            done += len;
            continue;
        }
        const int64_t last = (offset + total - 1) / kPage;
        int64_t missing = 0;
        while (index + missing <= last && cached(*f, index + missing) == nullptr) ++missing;
        if (missing >= kDirectPages) {
            // A long read of what is not cached comes straight from the disk: no page of it
            // can be dirty, and bytes the disk lacks are zeros.
            const int64_t end = std::min(offset + total, (index + missing) * kPage);
            const int64_t want = end - at;
            const int64_t from_disk = std::clamp<int64_t>(f->disk_length - at, 0, want);
            int64_t got = 0;
            while (got < from_disk) {
                const ssize_t r = seam_run(FileOp::Fill, false, [&]() -> ssize_t {
                    return ::pread(fd, out + done + got, static_cast<size_t>(from_disk - got),
                                   static_cast<off_t>(at + got));
                });
                if (r < 0) return -1;
                if (r == 0) break;
                got += r;
            }
            std::memset(out + done + got, 0, static_cast<size_t>(want - got));
            done += want;
            continue;
        }
        if (fill(s, *f, fd, index, read_ahead(s, *f, index, missing)) != 0) return -1;
    }
    return static_cast<int32_t>(total);
}

int32_t read_whole(int fd, void* buf, int32_t n, int64_t offset) {
    if (n > kPage) {
        // Longer than any node: through a buffer of its own, which read may fill in part.
        std::vector<unsigned char> tmp(static_cast<size_t>(std::max<int32_t>(n, 0)));
        const int32_t got = read(fd, tmp.data(), n, offset);
        if (got == n) std::memcpy(buf, tmp.data(), static_cast<size_t>(n));
        return got;
    }
    State& s = state();
    Lock lock(s.mutex);
    File* f = file_of(s, fd);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (offset >= f->length || n <= 0) return 0;
    const int64_t total = std::min<int64_t>(n, f->length - offset);
    if (total < n) return static_cast<int32_t>(total);
    if (const int64_t within = offset & (kPage - 1); within + n <= kPage) {
        // Within one page: the common case of a node.
        if (Page* p = cached(*f, offset >> kPageShift)) {
            touch(s, p);
            std::memcpy(buf, p->data + within, static_cast<size_t>(n));
            return n;
        }
    }
    // The pages are brought in and touched in the order read takes them, so that the cache
    // ends in the same state; only then are the bytes copied, all of them at once.
    const int64_t first = offset / kPage;
    const int64_t last = (offset + total - 1) / kPage;
    for (int64_t index = first; index <= last;) {
        if (Page* p = cached(*f, index)) {
            touch(s, p);
            ++index;
            continue;
        }
        int64_t missing = 0;
        while (index + missing <= last && cached(*f, index + missing) == nullptr) ++missing;
        if (fill(s, *f, fd, index, read_ahead(s, *f, index, missing)) != 0) return -1;
    }
    auto* out = static_cast<unsigned char*>(buf);
    for (int64_t done = 0; done < total;) {
        const int64_t at = offset + done;
        const int64_t in = at % kPage;
        const int64_t len = std::min(kPage - in, total - done);
        const Page* p = cached(*f, at / kPage);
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
        std::memcpy(out + done, cached(*f, at / kPage)->data + in, static_cast<size_t>(len));
        done += len;
    }
    return static_cast<int32_t>(total);
}

namespace {

int32_t write_pages(State& s, File& f, int fd, const unsigned char* in, int32_t n, int64_t offset) {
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
                make_room(s, 1);
                p = new_page(s);
                std::memset(p->data, 0, sizeof p->data);
                install(s, f, p, index);
            } else {
                if (fill(s, f, fd, index, 1) != 0) return -1;
                p = cached(f, index);
                if (p == nullptr) {
                    errno = EIO;
                    return -1;
                }
            }
        } else {
            touch(s, p);
        }
        std::memcpy(p->data + within, in + done, static_cast<size_t>(len));
        set_dirty(s, p);
        done += len;
        f.length = std::max(f.length, at + len);
    }
    return n;
}

}  // namespace

int32_t write(int fd, const void* buf, int32_t n, int64_t offset) {
    State& s = state();
    Lock lock(s.mutex);
    File* f = file_of(s, fd);
    if (f == nullptr || !s.fds[static_cast<size_t>(fd)].writable) {
        errno = EBADF;
        return -1;
    }
    return write_pages(s, *f, fd, static_cast<const unsigned char*>(buf), n, offset);
}

int32_t write_through(int fd, const void* buf, int32_t n, int64_t offset) {
    State& s = state();
    Lock lock(s.mutex);
    File* f = file_of(s, fd);
    if (f == nullptr || !s.fds[static_cast<size_t>(fd)].writable) {
        errno = EBADF;
        return -1;
    }
    const auto* in = static_cast<const unsigned char*>(buf);
    // Pages that hold these bytes take them, and keep their state: the disk gets them now.
    std::vector<Page*> touched;
    for (int64_t at = offset; at < offset + n;) {
        const int64_t index = at / kPage;
        const int64_t within = at % kPage;
        const int64_t len = std::min<int64_t>(kPage - within, offset + n - at);
        if (Page* p = cached(*f, index)) {
            std::memcpy(p->data + within, in + (at - offset), static_cast<size_t>(len));
            touch(s, p);
            touched.push_back(p);
        }
        at += len;
    }
    int32_t done = 0;
    while (done < n) {
        const ssize_t put = seam_run(FileOp::WriteBack, true, [&]() -> ssize_t {
            return ::pwrite(fd, in + done, static_cast<size_t>(n - done), static_cast<off_t>(offset + done));
        });
        if (put <= 0) {
            // The pages hold what the program wrote; a later write-back may still deliver it.
            const int err = put == 0 ? EIO : errno;
            for (Page* p : touched) set_dirty(s, p);
            f->length = std::max(f->length, offset + n);
            errno = err;
            return -1;
        }
        done += static_cast<int32_t>(put);
    }
    f->length = std::max(f->length, offset + n);
    f->disk_length = std::max(f->disk_length, offset + n);
    return n;
}

int write_back(int fd) {
    State& s = state();
    Lock lock(s.mutex);
    File* f = file_of(s, fd);
    if (f == nullptr || f->dirty == 0) return 0;
    return write_file(s, *f, s.fds[static_cast<size_t>(fd)].writable ? fd : -1);
}

int64_t length(int fd) {
    State& s = state();
    Lock lock(s.mutex);
    const File* f = file_of(s, fd);
    return f == nullptr ? -1 : f->length;
}

int64_t position(int fd) {
    State& s = state();
    Lock lock(s.mutex);
    return file_of(s, fd) == nullptr ? -1 : s.fds[static_cast<size_t>(fd)].pos;
}

void set_position(int fd, int64_t pos) {
    State& s = state();
    Lock lock(s.mutex);
    if (file_of(s, fd) != nullptr) s.fds[static_cast<size_t>(fd)].pos = pos;
}

void truncated(int fd, int64_t len) {
    State& s = state();
    Lock lock(s.mutex);
    File* f = file_of(s, fd);
    if (f == nullptr) return;
    const int64_t keep = (len + kPage - 1) / kPage;
    drop_from(s, *f, keep);
    if (Page* p = cached(*f, keep - 1); p != nullptr && len % kPage != 0) {
        std::memset(p->data + len % kPage, 0, static_cast<size_t>(kPage - len % kPage));
    }
    f->length = f->disk_length = len;
}

int64_t limit() {
    State& s = state();
    Lock lock(s.mutex);
    return limit_bytes(s);
}

void set_limit(int64_t bytes) {
    State& s = state();
    Lock lock(s.mutex);
    s.limit = std::max<int64_t>(bytes, 0);
    for (Page* p : s.spare) delete p;
    s.spare.clear();
    if (s.limit > 0) make_room(s, 0);
}

int64_t pages_held() {
    State& s = state();
    Lock lock(s.mutex);
    return s.held;
}

int64_t pages_dirty() {
    State& s = state();
    Lock lock(s.mutex);
    return s.dirty;
}

namespace {

// A child of fork owns copies of the parent's pages: it must neither write them nor read from
// them, since the parent goes on changing the files. It starts empty.
void before_fork() { state().mutex.lock(); }
void after_fork_parent() { state().mutex.unlock(); }
void after_fork_child() {
    State& s = state();
    s.mutex.init();
    for (auto& entry : s.files) {
        for (Page* p : entry.second->pages) delete p;
    }
    s.files.clear();
    for (size_t fd = 0; fd < s.fds.size(); ++fd) {
        if (s.fds[fd].file != nullptr) set_owned(static_cast<int>(fd), false);
    }
    s.fds.clear();
    s.newest = s.oldest = nullptr;
    s.held = s.dirty = 0;
}

[[maybe_unused]] const int kForkHandlers = pthread_atfork(before_fork, after_fork_parent, after_fork_child);

}  // namespace

}  // namespace pagecache
