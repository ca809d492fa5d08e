// Positioned and sequential transfers over POSIX descriptors, each through the seam, and
// through the page cache (cache.h) for regular files while it is on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/cache.h"
#include "platform/files/critical.h"
#include "platform/files/dosfile.h"
#include "platform/files/seam.h"
#include "platform/fatal.h"

namespace {

constexpr int kOps = static_cast<int>(FileOp::Count);

struct Fault {
    long countdown = 0;  // calls left before the first failing one; 0 = no fault
    long times = 0;      // failing calls still to come once it fires
    int err = 0;
};

// Per thread: a test counts and faults the calls of its own thread, and threads that use the
// files at once never meet here.
thread_local FileCounts g_counts{};
thread_local Fault g_faults[kOps];
// Per thread, as the counts: each thread tells its own failures.
thread_local FileFailure g_failure;
// Per thread, as the faults: a test's action run just before the nth call of an operation.
struct Action {
    long countdown = 0;
    std::function<void()> run;
};
thread_local Action g_actions[kOps];

// The path of an open descriptor, absolute.
std::string fd_path(int fd) {
    char link[64], target[kMaxResolvedPath];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return "descriptor " + std::to_string(fd);
    return std::string(target, static_cast<size_t>(n));
}

// A path given relative to the current directory, made absolute: the directory may change
// before the failure is told.
std::string absolute(const char* path) {
    char cwd[kMaxResolvedPath];
    if (path[0] == '/' || ::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// Records a failure of op on path (errno is the reason) and returns -1 with errno kept.
int note_failure(FileOp op, const std::string& path) {
    const int err = errno;
    g_failure = FileFailure{op, err, path};
    errno = err;
    return -1;
}

int note_fd_failure(FileOp op, int fd) {
    const int err = errno;
    std::string path = fd_path(fd);
    errno = err;
    return note_failure(op, path);
}

}  // namespace

int seam_note_failure(FileOp op, const std::string& path) { return note_failure(op, path); }
std::string seam_absolute(const char* path) { return absolute(path); }
std::string seam_fd_path(int fd) { return fd_path(fd); }

FileFailure file_last_failure() { return g_failure; }
void file_clear_failure() { g_failure = FileFailure{}; }
void file_restore_failure(const FileFailure& f) { g_failure = f; }

const char* file_op_verb(FileOp op) {
    switch (op) {
        case FileOp::Read: return "reading";
        case FileOp::Write: return "writing";
        case FileOp::Seek: return "seeking in";
        case FileOp::Flush: return "syncing";
        case FileOp::Close: return "closing";
        case FileOp::Open: return "opening";
        case FileOp::Delete: return "deleting";
        case FileOp::Fill: return "reading";
        case FileOp::WriteBack: return "writing";
        case FileOp::Lock: return "locking";
        case FileOp::Rename: return "renaming";
        case FileOp::MakeFolder: return "making the folder";
        case FileOp::SyncFolder: return "syncing the folder";
        case FileOp::Owner: return "setting the owner and mode of";
        case FileOp::Count: break;
    }
    return "using";
}

bool seam_fault(FileOp op, int& err) {
    const int i = static_cast<int>(op);
    ++g_counts.calls[i];
    if (Action& a = g_actions[i]; a.countdown > 0 && --a.countdown == 0) {
        const std::function<void()> run = std::move(a.run);
        a.run = nullptr;
        if (run) run();
    }
    Fault& f = g_faults[i];
    if (f.countdown > 0 && --f.countdown == 0) {
        if (--f.times > 0) f.countdown = 1;
        err = f.err;
        return true;
    }
    return false;
}

FileCounts file_counts() { return g_counts; }
void file_reset_counts() { g_counts = FileCounts{}; }

void file_inject_fault(FileOp op, long nth, int err, long times) {
    if (op == FileOp::Count || nth < 1 || times < 1) return;
    g_faults[static_cast<int>(op)] = Fault{nth, times, err};
}

void file_clear_faults() {
    for (Fault& f : g_faults) f = Fault{};
    for (Action& a : g_actions) a = Action{};
}

void file_inject_action(FileOp op, long nth, std::function<void()> action) {
    if (op == FileOp::Count || nth < 1) return;
    g_actions[static_cast<int>(op)] = Action{nth, std::move(action)};
}

int critical_code_for(int err, bool writing) {
    switch (err) {
        case EROFS:
            return kCritWriteProtected;
        case EACCES:
        case EPERM:
            return writing ? kCritWriteProtected : kCritGeneralFailure;
        case ENXIO:
        case ENODEV:
#ifdef ENOMEDIUM
        case ENOMEDIUM:
#endif
            return kCritDriveNotReady;
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return kCritWriteFault;
        case EIO:
            return writing ? kCritWriteFault : kCritReadFault;
        default:
            return kCritGeneralFailure;
    }
}

bool seam_ask_retry(int err, bool writing) {
    CriticalHandler h = critical_handler();
    if (h == nullptr) return false;
    const int answer = h(critical_code_for(err, writing));
    if (answer == kCritAbort) fatal_stop(2);
    return answer == kCritRetry;
}

namespace {

// Opening: a missing name, a missing directory or a name that is not a file is the caller's
// failure, not the device's, so only errors of the device reach the hook.
bool open_device_error(int err) {
    switch (err) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case EROFS:
#ifdef ENOMEDIUM
        case ENOMEDIUM:
#endif
            return true;
        default:
            return false;
    }
}

// Only a regular file is a mail file: a FIFO would block the open (and every read) for ever,
// and a device reads as endless bytes. The open itself does not block (O_NONBLOCK), the kind
// is taken from the descriptor, and a refusal is EINVAL, never a question for the hook. A
// symbolic link is not followed (O_NOFOLLOW): it is no regular file either.
int open_regular(int dir, const char* path, int flags, mode_t mode) {
    const int fd = ::openat(dir, path, flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, mode);
    struct stat st;
    if (fd < 0) {
        // A FIFO that no one reads refuses a writer, and a socket or a device without its
        // driver any opener, with ENXIO or ENODEV: no device's error when the name is no file.
        const int err = errno;
        const bool special =
            (err == ENXIO || err == ENODEV) && ::fstatat(dir, path, &st, 0) == 0 && !S_ISREG(st.st_mode);
        const bool link = err == ELOOP && ::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        errno = special || link ? EINVAL : err;
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Gives a new file its mode and owner; 0, or -1 with errno set.
int give_ownership(int fd, const FileOwnership& like) {
    if (!like.set) return 0;
    return seam_run(FileOp::Owner, true, [&] {
        if (like.owner && ::fchown(fd, static_cast<uid_t>(like.uid), static_cast<gid_t>(like.gid)) != 0) return -1;
        return ::fchmod(fd, static_cast<mode_t>(like.mode & 07777));
    });
}

// Opens path relative to the folder dir (AT_FDCWD or an anchored folder's descriptor); shown
// names the file in a failure.
int open_with(int dir, const char* path, const std::string& shown, int flags, mode_t mode, bool writing,
              const FileOwnership& like = {}) {
    for (;;) {
        int err = 0;
        if (!seam_fault(FileOp::Open, err)) {
            const int fd = open_regular(dir, path, flags, mode);
            if (fd >= 0) {
                if (give_ownership(fd, like) != 0) {
                    const int why = errno;
                    ::close(fd);
                    ::unlinkat(dir, path, 0);
                    errno = why;
                    return note_failure(FileOp::Owner, shown);
                }
                pagecache::attach(fd, (flags & O_ACCMODE) != O_RDONLY, (flags & (O_TRUNC | O_EXCL)) != 0);
                return fd;
            }
            err = errno;
            if (err == EINTR) continue;
        }
        if (!open_device_error(err) || !seam_ask_retry(err, writing)) {
            errno = err;
            return note_failure(FileOp::Open, shown);
        }
    }
}

int open_resolved(const char* path, int flags) {
    if (path == nullptr) return -1;
    char name[kMaxResolvedPath];
    if (!file_resolve(path, name, sizeof name)) {
        errno = ENOENT;
        return note_failure(FileOp::Open, absolute(path));
    }
    std::string leaf;
    const int dir = seam_anchor(name, leaf);
    return open_with(dir, leaf.c_str(), absolute(name), flags, 0, (flags & O_ACCMODE) != O_RDONLY);
}

}  // namespace

int seam_open_at(int dir, const char* name, int flags, unsigned mode, const FileOwnership& like) {
    if (name == nullptr) return -1;
    const std::string shown = dir == AT_FDCWD || name[0] == '/' ? absolute(name) : fd_path(dir) + "/" + name;
    return open_with(dir, name, shown, flags, static_cast<mode_t>(mode), (flags & O_ACCMODE) != O_RDONLY, like);
}

FileOwnership file_ownership_of(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return {};
    FileOwnership o;
    o.set = true;
    o.mode = static_cast<unsigned>(st.st_mode & 0666);
    o.owner = ::geteuid() == 0;
    o.uid = static_cast<unsigned>(st.st_uid);
    o.gid = static_cast<unsigned>(st.st_gid);
    return o;
}

int file_create(const char* path, const FileOwnership& like) {
    if (path == nullptr) return -1;
    std::string leaf;
    const int dir = seam_anchor(path, leaf);
    return open_with(dir, leaf.c_str(), absolute(path), O_WRONLY | O_CREAT | O_EXCL, 0666, true, like);
}

int file_open(const char* path) { return open_resolved(path, O_RDWR); }
int file_open_read(const char* path) { return open_resolved(path, O_RDONLY); }

int file_close(int fd) {
    if (fd < 0) return -1;
    for (;;) {
        int err = 0;
        if (!seam_fault(FileOp::Close, err)) {
            // The last writer of a cached file writes its pages back first; a page that could
            // not be written makes the close fail (the hook has been asked about it).
            const bool cached = pagecache::find(fd) != nullptr;
            const std::string path = cached ? fd_path(fd) : std::string();
            const bool written = pagecache::detach(fd) == 0;
            const int wrote_err = errno;
            if (::close(fd) == 0) {
                if (written) return 0;
                errno = wrote_err;
                return note_failure(FileOp::Close, path);
            }
            // The descriptor is gone whatever close reports: tell the hook, never retry.
            err = errno;
            if (err != EINTR) seam_ask_retry(err, true);
            errno = err;
            return note_failure(FileOp::Close, "descriptor " + std::to_string(fd));
        }
        if (!seam_ask_retry(err, true)) {
            errno = err;
            const int r = note_fd_failure(FileOp::Close, fd);
            // A failing close releases the descriptor all the same (its pages written back
            // first, as above); so does a failure injected here once no retry follows, or a
            // test would see a descriptor and a lock that no real run keeps.
            pagecache::detach(fd);
            ::close(fd);
            errno = err;
            return r;
        }
    }
}

int seam_unlink(const char* path) {
    std::string leaf;
    const int dir = seam_anchor(path, leaf);
    const int r = seam_run(FileOp::Delete, true, [&] { return ::unlinkat(dir, leaf.c_str(), 0); });
    return r < 0 ? note_failure(FileOp::Delete, absolute(path)) : r;
}

int64_t file_seek(int fd, int64_t offset, int whence) {
    if (pagecache::Fd* d = pagecache::find(fd)) {
        const int64_t r = seam_logical(FileOp::Seek, false, [&]() -> int64_t {
            const int64_t base = whence == SEEK_SET ? 0
                                 : whence == SEEK_CUR ? pagecache::position(*d)
                                 : whence == SEEK_END ? pagecache::length(*d)
                                                      : -1;
            if (base < 0 || base + offset < 0) {
                errno = EINVAL;
                return -1;
            }
            pagecache::set_position(*d, base + offset);
            return base + offset;
        });
        return r < 0 ? note_fd_failure(FileOp::Seek, fd) : r;
    }
    const int64_t r = seam_run(FileOp::Seek, false, [&]() -> int64_t { return ::lseek(fd, offset, whence); });
    return r < 0 ? note_fd_failure(FileOp::Seek, fd) : r;
}

int32_t file_read(int fd, void* buf, int32_t n) {
    if (n < 0 || buf == nullptr) return -1;
    if (pagecache::Fd* d = pagecache::find(fd)) {
        const int32_t r = seam_logical(FileOp::Read, false, [&]() -> int32_t {
            const int64_t at = pagecache::position(*d);
            const int32_t got = pagecache::read(*d, fd, buf, n, at);
            if (got > 0) pagecache::set_position(*d, at + got);
            return got;
        });
        return r < 0 ? note_fd_failure(FileOp::Read, fd) : r;
    }
    auto* p = static_cast<unsigned char*>(buf);
    int32_t done = 0;
    while (done < n) {
        const ssize_t got = seam_run(FileOp::Read, false, [&]() -> ssize_t {
            return ::read(fd, p + done, static_cast<size_t>(n - done));
        });
        if (got < 0) return note_fd_failure(FileOp::Read, fd);
        if (got == 0) break;
        done += static_cast<int32_t>(got);
    }
    return done;
}

int32_t file_write(int fd, const void* buf, int32_t n) {
    if (n < 0 || buf == nullptr) return -1;
    if (pagecache::Fd* d = pagecache::find(fd)) {
        const int32_t r = seam_logical(FileOp::Write, true, [&]() -> int32_t {
            const int64_t at = pagecache::position(*d);
            const int32_t put = pagecache::write(*d, fd, buf, n, at);
            if (put > 0) pagecache::set_position(*d, at + put);
            return put;
        });
        return r < 0 ? note_fd_failure(FileOp::Write, fd) : r;
    }
    const auto* p = static_cast<const unsigned char*>(buf);
    int32_t done = 0;
    while (done < n) {
        const ssize_t put = seam_run(FileOp::Write, true, [&]() -> ssize_t {
            return ::write(fd, p + done, static_cast<size_t>(n - done));
        });
        if (put <= 0) return note_fd_failure(FileOp::Write, fd);
        done += static_cast<int32_t>(put);
    }
    return done;
}

int32_t file_pread(int fd, void* buf, int32_t n, int64_t offset) {
    if (n < 0 || buf == nullptr || offset < 0) return -1;
    if (pagecache::Fd* d = pagecache::find(fd)) {
        const int32_t r = seam_logical(FileOp::Read, false, [&] { return pagecache::read(*d, fd, buf, n, offset); });
        return r < 0 ? note_fd_failure(FileOp::Read, fd) : r;
    }
    auto* p = static_cast<unsigned char*>(buf);
    int32_t done = 0;
    while (done < n) {
        const ssize_t got = seam_run(FileOp::Read, false, [&]() -> ssize_t {
            return ::pread(fd, p + done, static_cast<size_t>(n - done), static_cast<off_t>(offset + done));
        });
        if (got < 0) return note_fd_failure(FileOp::Read, fd);
        if (got == 0) break;
        done += static_cast<int32_t>(got);
    }
    return done;
}

int32_t file_pread_run(int fd, void* buf, int32_t n, int64_t offset, bool& failed) {
    failed = false;
    if (n < 0 || buf == nullptr || offset < 0) return -1;
    if (pagecache::Fd* d = pagecache::find(fd)) {
        bool part = false;
        const int32_t r =
            seam_logical(FileOp::Read, false, [&] { return pagecache::read(*d, fd, buf, n, offset, &part); });
        if (r >= 0 && !part) return r;
        failed = true;
        const int32_t noted = note_fd_failure(FileOp::Read, fd);
        return r >= 0 ? r : noted;
    }
    auto* p = static_cast<unsigned char*>(buf);
    int32_t done = 0;
    while (done < n) {
        const ssize_t got = seam_run(FileOp::Read, false, [&]() -> ssize_t {
            return ::pread(fd, p + done, static_cast<size_t>(n - done), static_cast<off_t>(offset + done));
        });
        if (got < 0) {
            failed = true;
            const int32_t noted = note_fd_failure(FileOp::Read, fd);
            return done > 0 ? done : noted;
        }
        if (got == 0) break;
        done += static_cast<int32_t>(got);
    }
    return done;
}

int32_t file_pread_whole(int fd, void* buf, int32_t n, int64_t offset) {
    if (n < 0 || buf == nullptr || offset < 0) return -1;
    if (pagecache::Fd* d = pagecache::find(fd)) {
        const int32_t r =
            seam_logical(FileOp::Read, false, [&] { return pagecache::read_whole(*d, fd, buf, n, offset); });
        return r < 0 ? note_fd_failure(FileOp::Read, fd) : r;
    }
    // Read aside first: a failure or a short read must leave buf as it was.
    unsigned char small[1024];
    std::vector<unsigned char> large;
    unsigned char* tmp = small;
    if (n > static_cast<int32_t>(sizeof small)) {
        large.resize(static_cast<size_t>(n));
        tmp = large.data();
    }
    const int32_t r = file_pread(fd, tmp, n, offset);
    if (r == n) std::memcpy(buf, tmp, static_cast<size_t>(n));
    return r;
}

int32_t file_pwrite(int fd, const void* buf, int32_t n, int64_t offset) {
    if (n < 0 || buf == nullptr || offset < 0) return -1;
    if (pagecache::Fd* d = pagecache::find(fd)) {
        const int32_t r = seam_logical(FileOp::Write, true, [&] { return pagecache::write(*d, fd, buf, n, offset); });
        return r < 0 ? note_fd_failure(FileOp::Write, fd) : r;
    }
    const auto* p = static_cast<const unsigned char*>(buf);
    int32_t done = 0;
    while (done < n) {
        const ssize_t put = seam_run(FileOp::Write, true, [&]() -> ssize_t {
            return ::pwrite(fd, p + done, static_cast<size_t>(n - done), static_cast<off_t>(offset + done));
        });
        if (put <= 0) return note_fd_failure(FileOp::Write, fd);
        done += static_cast<int32_t>(put);
    }
    return done;
}

int32_t file_pwrite_through(int fd, const void* buf, int32_t n, int64_t offset) {
    if (n < 0 || buf == nullptr || offset < 0) return -1;
    if (pagecache::Fd* d = pagecache::find(fd)) {
        const int32_t r =
            seam_logical(FileOp::Write, true, [&] { return pagecache::write_through(*d, fd, buf, n, offset); });
        return r < 0 ? note_fd_failure(FileOp::Write, fd) : r;
    }
    return file_pwrite(fd, buf, n, offset);
}

int file_sync(int fd) {
    // Pages first, then the fsync that makes them durable; a page not written fails the sync.
    pagecache::Fd* d = pagecache::find(fd);
    if (d != nullptr && pagecache::write_back(*d, fd) != 0) return note_fd_failure(FileOp::Flush, fd);
    const int r = seam_run(FileOp::Flush, true, [&] { return ::fsync(fd); });
    return r < 0 ? note_fd_failure(FileOp::Flush, fd) : r;
}

int file_write_back_all() {
    // The descriptors open now, from the system's list; without it, the lowest few thousand.
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(e->d_name, &end, 10);
            if (end != e->d_name && *end == '\0' && fd >= 0 && fd <= INT32_MAX) fds.push_back(static_cast<int>(fd));
        }
        ::closedir(dir);
    } else {
        for (int fd = 0; fd < 4096; ++fd) fds.push_back(fd);
    }
    // The program is on its way out: a failing write-back is not put to the operator again.
    const CriticalHandler hook = set_critical_handler(nullptr);
    int rc = 0;
    for (const int fd : fds)
        if (pagecache::Fd* d = pagecache::find(fd); d != nullptr && pagecache::write_back(*d, fd) != 0) rc = -1;
    set_critical_handler(hook);
    return rc;
}

int file_write_ahead(int fd, int64_t max_bytes) {
    pagecache::Fd* d = pagecache::find(fd);
    int rc = 0;
    int64_t from = 0, to = 0;
    if (d != nullptr) rc = pagecache::write_ahead(*d, fd, std::max<int64_t>(1, max_bytes >> 12), from, to);
    // What reached the system is put on its way to the disk; a failure here is for the sync.
    if (d == nullptr || to > from) (void)::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
    return rc;
}

int file_truncate(const char* path, int64_t length) {
    if (path == nullptr || length < 0) return -1;
    const int fd = file_open(path);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::ftruncate(fd, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) pagecache::truncated(fd, length);
    const int closed = file_close(fd);
    return rc == 0 && closed == 0 ? 0 : -1;
}

int file_pass_cache(int fd) { return pagecache::pass(fd); }

int64_t file_cache_limit() { return pagecache::limit(); }
void file_cache_set_limit(int64_t bytes) { pagecache::set_limit(bytes); }

int64_t file_length(int fd) {
    if (pagecache::Fd* d = pagecache::find(fd)) return pagecache::length(*d);
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool read_file_prefix(const char* path, size_t n, std::vector<unsigned char>& out) {
    out.clear();
    const int fd = file_open_read(path);
    if (fd < 0) return false;
    out.resize(n);
    const int32_t got = n > 0x7FFFFFFF ? -1 : file_pread(fd, out.data(), static_cast<int32_t>(n), 0);
    file_close(fd);
    if (got < 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(got));
    return true;
}

bool write_file_prefix(const char* path, const void* buf, size_t n) {
    if (n > 0x7FFFFFFF) return false;
    const int fd = file_open(path);
    if (fd < 0) return false;
    // A file with another name elsewhere (a hard link) is not written through this one.
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_nlink != 1) {
        file_close(fd);
        return false;
    }
    const int32_t put = file_pwrite(fd, buf, static_cast<int32_t>(n), 0);
    const int closed = file_close(fd);
    return put == static_cast<int32_t>(n) && closed == 0;
}

bool write_file_byte0(const char* path, unsigned char byte) { return write_file_prefix(path, &byte, 1); }
