#pragma once
// The copy taken before a repair writes anything: BASE.DT and every index file of the base,
// whatever the letter case of their names, byte for byte into a new folder beside them.
#include <string>

// The folder name for a backup taken now: BASE.backup-YYYYMMDD-HHMMSS (local time).
std::string backup_folder_name(const std::string& base);

// Copies the files of base into folder, which must not exist yet. Returns an empty string on
// success, else what failed; after a failure the partial folder is removed again.
std::string backup_base(const std::string& base, const std::string& folder);
