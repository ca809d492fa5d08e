#include "platform/files/lock.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/files/seam.h"

LockResult file_lock(int fd, LockMode mode) {
    const int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int err = 0;
    if (seam_fault(FileOp::Lock, err)) {
        errno = err;
        return LockResult::Failed;
    }
    for (;;) {
        if (::flock(fd, op) == 0) return LockResult::Taken;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? LockResult::InUse : LockResult::Failed;
    }
}

int file_unlock(int fd) {
    int err = 0;
    if (seam_fault(FileOp::Lock, err)) {
        errno = err;
        return -1;
    }
    return ::flock(fd, LOCK_UN) == 0 ? 0 : -1;
}
