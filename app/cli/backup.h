#pragma once
// The copy taken before a repair writes anything: BASE.DT and every index file of the base,
// whatever the letter case of their names, byte for byte into a new folder beside them.
#include <filesystem>
#include <string>

// The folder name for a backup taken now: BASE.backup-YYYYMMDD-HHMMSS (local time).
std::string backup_folder_name(const std::string& base);

// Copies the files of base into a new folder named folder, or folder-2, folder-3 ... when that
// name is taken (two backups in one second), and sets folder to the name used. Each copy keeps
// its file's modification time. Returns an empty string on success, else what failed with the
// system's reason; after a failure the partial folder is removed again.
std::string backup_base(const std::string& base, std::string& folder);

// Copies from into a new file to through the file layer, synced to the disk, with from's
// modification time. Returns an empty string on success, else what failed with the system's
// reason.
std::string copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to);
