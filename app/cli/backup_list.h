#pragma once
// The backups of a set in a folder: --list-backups, and --keep's removal of the oldest.
#include <ostream>
#include <string>
#include <vector>

// The names of the backup folders of the set leaf (BASE.backup-YYYYMMDD-HHMMSS[-N], real
// folders, not links) in the folder dir, oldest first.
bool find_backups(const std::string& dir, const std::string& leaf, std::vector<std::string>& names);

// --list-backups BASE: one line per backup of the set, oldest first, in the set's folder or in
// backupDir when given: "FOLDER: taken YYYY-MM-DD HH:MM:SS, N files, B bytes, whole" (or what
// is wrong with it: no manifest, a file missing or of another size than the manifest says).
// Returns 0, or 8 when the folder cannot be listed.
int list_backups(const std::string& base, const std::string& backupDir, std::ostream& out, std::ostream& err);

// Removes the oldest backups of the set base in the folder that holds newest (the backup just
// taken) beyond the keep newest; each removal is a line on out. Returns what failed, or "".
std::string prune_backups(const std::string& base, const std::string& newest, int keep, std::ostream* out);
