#pragma once
// The copy taken before a repair writes anything: BASE.DT and every index file of the base,
// whatever the letter case of their names, byte for byte into a new folder, whole or not at all.
//
// The copies are made in a folder of a name no one can guess (FOLDER.partial-XXXX, mode 0700,
// owned as the record file is), each synced to the disk with its file's owner, group, mode and
// times; then the manifest (manifest.h) is written last and synced, the folder synced, and only
// then renamed to its name, and the folder that holds it synced. A backup killed part way is a
// .partial folder that a restore refuses. The set's folder is opened once and its files reached
// from it; a member that is a symbolic link, or a record file with more than one hard link, is
// refused and nothing is copied.
#include <string>
#include <vector>

#include "platform/files/dosfile.h"
#include "platform/files/status.h"

struct stat;

// The folder name for a backup taken now: BASE.backup-YYYYMMDD-HHMMSS (local time); with
// backupDir, in that folder instead of beside the set.
std::string backup_folder_name(const std::string& base, const std::string& backupDir = "");

// Copies the files of base into a new folder named folder, or folder-2, folder-3 ... when that
// name is taken (two backups in one second), and sets folder to the name used. Returns an empty
// string on success, else what failed with the system's reason; after a failure nothing of the
// backup is left.
std::string backup_base(const std::string& base, std::string& folder);

// Records in the backup folder the files of base as they are now (the REPAIRED list of
// manifest.h): called when the repair that took the backup has ended. "" or what failed.
std::string record_repaired_set(const std::string& base, const std::string& folder);

// The names in the open folder dir of the files of the set leaf (any letter case), sorted.
bool set_members(int dir, const std::string& leaf, std::vector<std::string>& names);

// Why the file name (with attributes st, of the link itself) cannot be copied or replaced as a
// file of a set: "" when it can. A symbolic link, anything but a regular file, and a record file
// with more than one hard link are refused.
std::string member_refusal(const std::string& name, const struct stat& st, bool recordFile);

// Copies fromName in the open folder fromDir into a new file toName of toDir (created
// exclusively, no link followed), synced to the disk, and then given the attributes of attrs:
// its mode, its owner and group when owner, its times. The size and SHA-256 of what was copied
// go to size and sha256. shownFrom and shownTo name the files in a failure.
FileStatus copy_file_at(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                        const struct stat& attrs, bool owner, const std::string& shownFrom, const std::string& shownTo,
                        int64_t& size, std::string& sha256);

// The folder part of path ("." when it has none), and its last component.
std::string folder_of(const std::string& path);
std::string leaf_of(const std::string& path);

// The absolute path, links resolved, of the folder shown (as a manifest names the set's
// folder); empty when it cannot be found.
std::string absolute_folder(const std::string& shown);
