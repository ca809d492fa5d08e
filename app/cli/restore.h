#pragma once
// --restore: a backup made by --backup put back in place of its set.
#include <atomic>
#include <ostream>
#include <string>

// Puts back the backup in folder (BASE.backup-YYYYMMDD-HHMMSS or the same with "-N", beside
// the set BASE it was taken from). The folder must hold BASE.DT (a record file) and nothing but
// index files BASE.nx0 .. BASE.nx9, each once whatever its letter case; any other folder is
// refused and nothing is touched. Under the exclusive lock on the set's record file, every file
// of the backup is first copied beside the set under a temporary name and synced to the disk;
// only then are the copies renamed over the set's files (the index files first, the record
// file last), other spellings of those names removed, and the index files of the set that the
// backup does not hold removed. The copies keep the backup's modification times.
//
// A stop requested (stop set) before the renames removes the copies and changes nothing.
// Returns 0 when restored, 8 when refused or failed, 32 when stopped; lines about the
// restore go to out, reasons for a failure to err.
int restore_backup(const std::string& folder, std::ostream& out, std::ostream& err, const std::atomic<bool>* stop,
                   bool force = false);

// The base name of a folder called BASE.backup-YYYYMMDD-HHMMSS[-N], or "" for any other name.
std::string backup_base_leaf(const std::string& leaf);
