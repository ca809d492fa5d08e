#pragma once
// --wait: a set that another run holds (a repair under way, or a check when this run repairs)
// is waited for, as myisamchk waits for a table another program has locked, instead of being
// refused at once.
#include <atomic>
#include <string>

#include "platform/files/lock.h"

// Waits until the lock mode on recordFile could be taken, at most seconds (for ever when
// negative), looking again every tenth of a second and giving up when stop is set. The lock is
// not kept: the check or the repair takes its own. True when the file is free (or cannot be
// opened or locked at all: the check then says why), false when it was still held.
bool wait_for_set(const std::string& recordFile, LockMode mode, int seconds, const std::atomic<bool>* stop);
