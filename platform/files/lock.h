#pragma once
// Advisory locks on open files, so that two runs of the utility never repair one file at once.
// The lock belongs to the open file: closing the descriptor releases it.

enum class LockMode { Shared, Exclusive };

// What an attempt to lock gave.
enum class LockResult {
    Taken,   // the lock is held
    InUse,   // another process holds a conflicting lock
    Failed,  // the system could not lock the file (errno tells why); no lock is held
};

// Takes the lock without waiting.
LockResult file_lock(int fd, LockMode mode);
// Releases a lock taken on fd; 0 or -1. Both calls count, and can be failed, as FileOp::Lock
// in the file layer's seam (dosfile.h).
int file_unlock(int fd);

// The exclusive lock this thread holds on fd, lent to the thread's own later opens of the same
// file for as long as the loan lives: file_lock on any descriptor of that file (the same device
// and inode) from this thread is then Taken at once, without asking the system, which would
// refuse it (the lock belongs to fd's open file, not to the process). For a caller whose steps
// each open and lock the file anew (the header a salvage writes and the repair after it; the
// backup and the repair), so that no other run gets in between them. The lock stays fd's: it
// ends when fd is closed, after the loan. Other threads are lent nothing.
class LockLoan {
public:
    explicit LockLoan(int fd);  // fd holds the exclusive lock (file_lock gave Taken)
    ~LockLoan();
    LockLoan(const LockLoan&) = delete;
    LockLoan& operator=(const LockLoan&) = delete;

private:
    bool lent_ = false;
    unsigned long long dev_ = 0, ino_ = 0;
};
