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
