#pragma once
// Internal to the file layer: the counting and fault seam, and the retry loop that asks the
// critical-error hook about a failure.
#include <cerrno>
#include <string>

#include "platform/files/dosfile.h"

// Counts one call of op; true (with err set) when an injected fault makes it fail.
bool seam_fault(FileOp op, int& err);

// Runs attempt() until it succeeds or the hook stops it. attempt returns a value >= 0 on
// success, or -1 with errno set. Failures for which device_error gives false return at once.
template <typename F>
auto seam_run(FileOp op, bool writing, F&& attempt) -> decltype(attempt());

void split_path(const char* path, std::string& dir, std::string& base);
// Records a failure of op on path (errno is the reason) as the last one; -1 with errno kept.
int seam_note_failure(FileOp op, const std::string& path);
// The folder descriptor path is reached through (folders.h: an anchored folder), with the name
// relative to it in name; AT_FDCWD and the path itself when its folder is not anchored.
int seam_anchor(const char* path, std::string& name);
// The descriptor of the anchored folder folder, or -1 when it is not anchored.
int seam_anchored_folder(const std::string& folder);
// path made absolute against the current folder; the path an open descriptor names.
std::string seam_absolute(const char* path);
std::string seam_fd_path(int fd);
// The open of the file layer (regular files only, no link followed, counted as Open, attached
// to the page cache), relative to the open folder dir (or AT_FDCWD), given like's ownership
// when it creates the file.
int seam_open_at(int dir, const char* name, int flags, unsigned mode, const FileOwnership& like);
int seam_unlink(const char* path);

// Asks the hook about err; true when the operation should be tried again. Abort is the fatal
// stop of status 2 (a FatalStop thrown from here).
bool seam_ask_retry(int err, bool writing);

template <typename F>
auto seam_run(FileOp op, bool writing, F&& attempt) -> decltype(attempt()) {
    for (;;) {
        int err = 0;
        decltype(attempt()) r;
        if (seam_fault(op, err)) {
            r = -1;
        } else {
            r = attempt();
            if (r >= 0) return r;
            err = errno;
            if (err == EINTR) continue;
        }
        if (!seam_ask_retry(err, writing)) {
            errno = err;
            return r;
        }
    }
}

// A call of the library in front of the page cache: counted as op, and failed by an injected
// fault (asking the hook, as a real failure does). attempt's own failures were already put to
// the hook by the real transfers behind it, so they are returned as they are.
template <typename F>
auto seam_logical(FileOp op, bool writing, F&& attempt) -> decltype(attempt()) {
    for (;;) {
        int err = 0;
        if (!seam_fault(op, err)) return attempt();
        if (!seam_ask_retry(err, writing)) {
            errno = err;
            return -1;
        }
    }
}
