#pragma once
// The file services that DOS gave the DOS version of this utility, over POSIX descriptors.
//
// Every transfer of the libraries goes through these functions: they are the one place to
// count, measure, fault and cache file I/O (cache.h). Two DOS habits are given back here:
//  - names ignore ASCII letter case within their directory (see file_resolve);
//  - a failing transfer calls the disk critical-error hook of critical.h before it reports
//    the failure, and retries when the hook answers retry.
//
// Only regular files are opened or created: a name that is a FIFO, a device or a folder is
// refused with errno EINVAL, without blocking and without asking the hook. No symbolic link
// is followed for the last component of a name (ELOOP): the program runs as root over folders
// that others own, and a link planted there must never lead it to a file elsewhere.
//
// Results: descriptors are >= 0, byte counts are >= 0, and -1 is a failure. A failure that
// the hook was asked about and answered "ignore" is still a failure (never reported as done).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Longest path a resolved name may have, terminator included.
constexpr size_t kMaxResolvedPath = 4096;

// Resolves path within its directory: the exact name when it exists, else the one entry whose
// name equals the last component ignoring ASCII case (of several, the first in byte order).
// Directory components are taken as given. Writes the name to use into out (size bytes) and
// returns true when a file was found; false (out holds path unchanged) when none matched.
bool file_resolve(const char* path, char* out, size_t size);

// Two names equal ignoring ASCII letter case, as file_resolve and DOS compare them.
bool file_names_equal(const char* a, const char* b);

// 1 when path (resolved as above) names an existing file, else 0.
int file_exists(const char* path);

// What a new file is given besides its bytes: its permission bits and, with owner, its owner
// and group. Unset, a new file has the mode the process's umask leaves of 0666.
struct FileOwnership {
    bool set = false;
    unsigned mode = 0;
    bool owner = false;
    unsigned uid = 0, gid = 0;
    bool operator==(const FileOwnership&) const = default;
};
// The ownership of a file made to stand beside the open file fd: fd's permission bits without
// the execute bits and, when this process runs as root, fd's owner and group. Unset when fd
// cannot be looked at.
FileOwnership file_ownership_of(int fd);

// Creates path under the name as given, exclusively: a name that exists (a file, a link, a
// folder) is refused with EEXIST, so that nothing is written through a name that reappeared.
// With like set, the file is given like's mode (and owner) before anything is written to it
// (a failure to give them is a failure of the create, as FileOp::Owner, and the empty file is
// removed again). Returns its descriptor open for writing, or -1.
int file_create(const char* path, const FileOwnership& like = {});
// Opens an existing file (resolved) for binary reading and writing; descriptor or -1. A
// missing file is not a device error: the hook is not called for it.
int file_open(const char* path);
// Opens an existing file (resolved) for reading only; descriptor or -1.
int file_open_read(const char* path);
// 0, or -1. A descriptor that the system failed to close is released all the same (Linux), so
// a retry answer cannot apply to it; only a fault injected before the call can be retried,
// and one that is not retried releases the descriptor too.
int file_close(int fd);
// Deletes every entry of the directory whose name equals path's last component ignoring
// ASCII case, so that no stale spelling survives. 0 when at least one was deleted, else -1.
int file_delete(const char* path);

// Positions the descriptor: whence is SEEK_SET, SEEK_CUR or SEEK_END. New offset, or -1.
int64_t file_seek(int fd, int64_t offset, int whence);
// Reads up to n bytes at the current position; bytes read (fewer only at the end), or -1.
int32_t file_read(int fd, void* buf, int32_t n);
// Writes n bytes at the current position; n, or -1.
int32_t file_write(int fd, const void* buf, int32_t n);
// Reads up to n bytes at offset; bytes read (fewer only at the end of the file), or -1.
int32_t file_pread(int fd, void* buf, int32_t n, int64_t offset);
// As file_pread, for a long run of bytes (records in a row): a failure once some bytes have
// been read gives those bytes, fewer than n, so that the caller can tell how far the run is
// sound; failed then tells a failure (recorded as the last one, after the hook was asked)
// from the end of the file. -1 (failed set) when nothing was read.
int32_t file_pread_run(int fd, void* buf, int32_t n, int64_t offset, bool& failed);
// As file_pread, for n bytes that are read whole or not at all: n after all of them are in
// buf; fewer (the end of the file) or -1 leaves buf untouched. One call of the seam, as
// file_pread; from the page cache the bytes are copied once, straight into buf.
int32_t file_pread_whole(int fd, void* buf, int32_t n, int64_t offset);
// Writes n bytes at offset; n, or -1.
int32_t file_pwrite(int fd, const void* buf, int32_t n, int64_t offset);
// As file_pwrite, and the bytes go to the file at once, ahead of every page the cache still
// holds: for the header that marks a file as being changed. n, or -1.
int32_t file_pwrite_through(int fd, const void* buf, int32_t n, int64_t offset);
// Makes everything written to fd reach the disk: the cache writes back the file's pages, then
// fsync. 0 or -1; after a failure the pages not written stay to be written.
int file_sync(int fd);
// Starts putting what was written to fd on its way to the disk, ahead of the file_sync that
// makes it durable: up to max_bytes of the pages the cache holds dirty are written back (each
// write-back through the seam and the hook, as any), and the system is asked to start writing
// them out without waiting for it. Promises nothing about the disk: only file_sync does.
// 1 when dirty pages remain, 0 when none do, -1 after a write-back failed (its pages stay
// dirty, for the sync to try again and report).
int file_write_ahead(int fd, int64_t max_bytes);
// Writes back every dirty page the cache holds, of every file open in the process, without
// closing anything or syncing: for a program that stops where it stands (a fatal stop), so that
// its files hold what it wrote, as they would without the cache. The critical-error hook is
// not asked meanwhile. 0, or -1 when a write-back failed (its pages stay dirty).
int file_write_back_all();
// Takes fd out of the page cache: its transfers go straight to the file from now on, with no
// lock of the cache's. For a descriptor that only reads bytes that no other descriptor of this
// process changes meanwhile (the live records an index build reads beside the rethread, which
// writes only the links of deleted records). Refused (-1, errno EBUSY, fd still cached) while
// the file holds pages not yet written back, or when fd is its last writable descriptor; 0 when
// done, or when fd was not cached.
int file_pass_cache(int fd);
// Current length in bytes of the open file (as written through this layer), or -1.
int64_t file_length(int fd);
// Cuts (or extends with zeros) the file at path (resolved) to length bytes, cached pages
// included; 0 or -1.
int file_truncate(const char* path, int64_t length);

// The page cache behind the transfers (per file, shared by every descriptor of it in this
// process). Its bound in bytes; 0 means off. The default is 256 MiB, or PARCELON_CACHE_MB
// mebibytes from the environment. A new bound applies to files opened after the change.
int64_t file_cache_limit();
void file_cache_set_limit(int64_t bytes);
// The descriptor the next open of this process would be given (the lowest one free), or -1.
int file_lowest_free_descriptor();

// Whole-file helpers for small files read by name (resolved, through the hook).
// Reads at most n bytes from the start of the file into out; false when it cannot be opened
// or read. A shorter file gives what it holds.
bool read_file_prefix(const char* path, size_t n, std::vector<unsigned char>& out);
// Writes n bytes at offset 0 of an existing file (never creates it); true when all were written.
bool write_file_prefix(const char* path, const void* buf, size_t n);
// Writes one byte at offset 0 of an existing file; true when written. Neither writes through a
// link: a symbolic link is not opened, and a file with more than one hard link is left alone.
bool write_file_byte0(const char* path, unsigned char byte);

// The DOS critical-error code (critical.h) for an errno; writing tells a write from a read.
int critical_code_for(int err, bool writing);

// The seam for tests: counts of calls, and failures injected into chosen calls. Both belong
// to the calling thread: they count and fail that thread's calls only. Read, Write, Seek,
// Flush, Close, Open and Delete are the calls above; Fill and WriteBack are the real transfers
// behind the page cache (the reads that bring pages in, the writes that put dirty pages and
// written-through bytes on the disk), made by the thread whose call needed them. With the
// cache off, Read and Write are the real transfers and Fill and WriteBack never happen. Lock
// is file_lock and file_unlock (lock.h). Rename, MakeFolder, SyncFolder and Owner are the calls
// on folders and on the attributes of files of folders.h, and Delete there is an unlink or the
// removal of a folder as well.
enum class FileOp : int {
    Read,
    Write,
    Seek,
    Flush,
    Close,
    Open,
    Delete,
    Fill,
    WriteBack,
    Lock,
    Rename,
    MakeFolder,
    SyncFolder,
    Owner,
    Count
};

struct FileCounts {
    long calls[static_cast<int>(FileOp::Count)];
    long operator[](FileOp op) const { return calls[static_cast<int>(op)]; }
};

// Calls made since the last reset (a retried call counts once per attempt).
FileCounts file_counts();
void file_reset_counts();
// Makes the nth call of op from now on (1 = the next one) fail with err, without doing it, and
// the times - 1 calls after it as well. One fault per kind of operation at a time.
void file_inject_fault(FileOp op, long nth, int err, long times = 1);
// Runs action just before the nth call of op from now on is made (1 = the next one), once: a
// test changes the files at an exact moment of a run (a link planted between two calls). One
// action per kind of operation at a time; file_clear_faults removes them too.
void file_inject_action(FileOp op, long nth, std::function<void()> action);
// Removes every injected fault.
void file_clear_faults();

// The last failing call of this layer, so that a caller that sees only -1 can say why: which
// kind of operation, the system's error (errno) and the file's absolute path. err is 0 when
// nothing failed since the last clear.
struct FileFailure {
    FileOp op = FileOp::Count;
    int err = 0;
    std::string path;
};
FileFailure file_last_failure();
void file_clear_failure();
// Makes f this thread's last failure: a thread that tells what another thread's calls did
// hands their failure on with it.
void file_restore_failure(const FileFailure& f);
// Keeps this thread's last failure as it was across calls that are not the caller's own (a
// setup's reads and opens): what they fail is no failure of the step, and is out of sight once
// the guard ends.
class FailureKept {
public:
    FailureKept() : kept_(file_last_failure()) {}
    ~FailureKept() { file_restore_failure(kept_); }
    FailureKept(const FailureKept&) = delete;
    FailureKept& operator=(const FailureKept&) = delete;

private:
    FileFailure kept_;
};

// "reading", "writing", "opening" ... for a failure's operation.
const char* file_op_verb(FileOp op);

// Room for a repair, asked before it writes anything (neither goes through the seam).
// 0 when a new file can be created in folder ("" for the current one), else the errno of the
// attempt; the probe is a file of its own, removed at once.
int file_probe_create(const char* folder);
// Bytes free to an ordinary user on the file system that holds folder, or -1.
int64_t file_free_space(const char* folder);
// For tests: file_free_space gives bytes from now on; a negative value restores the real figure.
void file_inject_free_space(int64_t bytes);
