#pragma once
// Internal to the file layer: the page cache behind the positioned and sequential transfers.
//
// Pages of 4 KiB are kept per open file, keyed by its device and inode, so every descriptor of
// the same file in this process sees the same bytes (a second open sees what the first wrote).
// The cache is bounded (PARCELON_CACHE_MB, default 256 MiB, 0 = off); the least recently used
// pages are dropped first and dirty ones are written back in contiguous runs. The real
// transfers behind it (the reads that fill pages, the write-backs) each go through the seam as
// FileOp::Fill and FileOp::WriteBack, so they are counted, can be failed, and ask the
// critical-error hook. A write-back that fails leaves its pages dirty.
//
// Only regular files are cached. Pages live while a descriptor of the file is open in this
// process: the last close writes back and forgets them, so another process that changes the
// file between two opens (under the files' locks) is seen. A child made by fork starts with an
// empty cache and sees the files as they are on the disk.
#include <cstdint>

namespace pagecache {

// Takes a newly opened descriptor into the cache (a no-op when the cache is off or the file is
// not regular). truncated: the open emptied the file, so its cached pages are dropped.
void attach(int fd, bool writable, bool truncated);
// A descriptor taken into the cache; valid until it is detached.
struct Fd;
// fd's entry when its transfers go through the cache, else null (without taking the lock for
// descriptors below 4096). The calls below take it, so that a transfer looks fd up once.
Fd* find(int fd);
// Takes fd out of the cache while it stays open: its transfers go straight to the file from
// then on. Refused (-1, errno EBUSY, fd still cached) while the file holds pages not written
// back or when fd is its last writable descriptor; 0 when done or fd was not cached.
int pass(int fd);
// Before the descriptor is closed: writes back the file's dirty pages when fd is its last
// writable descriptor, and forgets fd (and the file's pages with its last descriptor). 0, or
// -1 with errno when a write-back failed (the pages are then dropped: nothing can write them).
int detach(int fd);

// The transfers of the library on fd (whose entry is d), served from pages. Results as the
// file layer's calls; -1 with errno set after the hook has been asked about a failed real
// transfer.
// With failed_after, a real transfer that fails once bytes have been copied gives those bytes
// (fewer than asked) and sets *failed_after, errno kept; nothing copied is still -1.
int32_t read(Fd& d, int fd, void* buf, int32_t n, int64_t offset, bool* failed_after = nullptr);
// As read, for n bytes that are either all copied or none: the result is n after a copy of
// all of them; fewer (the end of the file) or -1 leaves buf as it was.
int32_t read_whole(Fd& d, int fd, void* buf, int32_t n, int64_t offset);
int32_t write(Fd& d, int fd, const void* buf, int32_t n, int64_t offset);
// As write, and the same bytes go to the file at once.
int32_t write_through(Fd& d, int fd, const void* buf, int32_t n, int64_t offset);
// Writes back every dirty page of fd's file; 0 or -1 (the failed pages stay dirty).
int write_back(Fd& d, int fd);
// Writes back up to max_pages of the dirty pages of fd's file, in runs in the order of the
// file, letting the lock go between runs. [from, to) is the span of the file written (empty
// when nothing was). 1 when dirty pages remain, 0 when none do, -1 after a failed write-back
// (its pages stay dirty).
int write_ahead(Fd& d, int fd, int64_t max_pages, int64_t& from, int64_t& to);
// The file's length as this process has written it.
int64_t length(Fd& d);
// The position of file_read and file_write on fd.
int64_t position(const Fd& d);
void set_position(Fd& d, int64_t pos);
// The file named by the (device, inode) of an open descriptor is cut to length: cached pages
// past it are dropped, the partial last page is cut. Called after a successful truncate.
void truncated(int fd, int64_t length);

// The bound in bytes (0 = off). Changing it applies to files opened after the change; files
// already cached keep going through the cache.
int64_t limit();
void set_limit(int64_t bytes);
// Pages held, and of them dirty ones (for tests and the benchmark).
int64_t pages_held();
int64_t pages_dirty();

}  // namespace pagecache
