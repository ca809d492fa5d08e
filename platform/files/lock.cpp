/*
 * Takes and drops flock locks without waiting, and keeps a per-thread list of files whose
 * exclusive lock is lent. A LockLoan adds the file's device and inode to that list and its
 * destructor takes one entry out; in between, file_lock on that thread answers from the list
 * instead of calling flock.
 */
#include "platform/files/lock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/files/seam.h"

namespace {

using FileId = std::pair<dev_t, ino_t>;

// The files whose exclusive lock this thread holds and lends (LockLoan), one entry per loan.
thread_local std::vector<FileId> t_loans;

bool file_id(int fd, FileId& id) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

bool lent(int fd) {
    FileId id;
    return !t_loans.empty() && file_id(fd, id) && std::find(t_loans.begin(), t_loans.end(), id) != t_loans.end();
}

}  // namespace

LockLoan::LockLoan(int fd) {
    FileId id;
    if (!file_id(fd, id)) return;
    t_loans.push_back(id);
    lent_ = true;
    dev_ = id.first;
    ino_ = id.second;
}

LockLoan::~LockLoan() {
    if (!lent_) return;
    // Searches from the newest entry and removes just one, so with two loans of the same file the
    // other still counts.
    const auto at = std::find_if(t_loans.rbegin(), t_loans.rend(),
                                 [&](const FileId& id) { return id.first == dev_ && id.second == ino_; });
    if (at != t_loans.rend()) t_loans.erase(std::next(at).base());
}

LockResult file_lock(int fd, LockMode mode) {
    const int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int err = 0;
    // The seam comes before the loan check, so a lent lock is counted and can be failed too.
    if (seam_fault(FileOp::Lock, err)) {
        errno = err;
        return LockResult::Failed;
    }
    if (lent(fd)) return LockResult::Taken;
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
    // On a descriptor that was Taken through a loan this releases nothing: the lender's lock
    // belongs to another open file.
    return ::flock(fd, LOCK_UN) == 0 ? 0 : -1;
}
