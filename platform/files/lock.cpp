#include "platform/files/lock.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/files/seam.h"

int file_lock(int fd, LockMode mode) {
    const int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int err = 0;
    if (seam_fault(FileOp::Lock, err)) {
        errno = err;
        return -1;
    }
    for (;;) {
        if (::flock(fd, op) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? 1 : -1;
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
