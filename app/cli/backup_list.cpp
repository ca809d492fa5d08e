#include "app/cli/backup_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/cli/backup.h"
#include "app/cli/manifest.h"
#include "app/cli/name_text.h"
#include "app/cli/restore.h"
#include "app/core/exit_status.h"
#include "platform/files/dosfile.h"
#include "platform/files/folders.h"
#include "platform/files/handle.h"

namespace {

// The order of backups: by their time stamp, then by their -N (numerically, however many
// digits a name someone made by hand gives it).
bool older(const std::string& a, const std::string& b) {
    const size_t at = a.rfind(".backup-") + 8, bt = b.rfind(".backup-") + 8;
    const std::string as = a.substr(at, 15), bs = b.substr(bt, 15);
    if (as != bs) return as < bs;
    auto n = [](const std::string& s, size_t t) {
        std::string digits = s.size() > t + 16 ? s.substr(t + 16) : "1";
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        return digits;
    };
    const std::string an = n(a, at), bn = n(b, bt);
    return an.size() != bn.size() ? an.size() < bn.size() : an < bn;
}

// "2026-01-01 12:00:00" from BASE.backup-20260101-120000.
std::string taken(const std::string& name) {
    const std::string s = name.substr(name.rfind(".backup-") + 8, 15);
    return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(9, 2) + ":" + s.substr(11, 2) +
           ":" + s.substr(13, 2);
}

// What a backup folder holds and whether its copies are as its manifest lists them (their
// sizes; the restore checks their digests).
std::string describe(int parent, const std::string& name) {
    const FileHandle dir(folder_open_at(parent, name.c_str()));
    if (!dir) return std::string("cannot be opened: ") + std::strerror(file_last_failure().err);
    std::vector<std::string> entries;
    if (!folder_names(dir.get(), entries)) return std::string("cannot be listed: ") + std::strerror(errno);
    int64_t files = 0, bytes = 0;
    bool manifest = false;
    for (const std::string& e : entries) {
        struct stat st;
        if (e == kManifestName) manifest = true;
        if (e == kManifestName || e == kRepairedName || e[0] == '.' || !file_stat_at(dir.get(), e.c_str(), st))
            continue;
        ++files;
        bytes += S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    }
    std::string line =
        std::to_string(files) + (files == 1 ? " file, " : " files, ") + std::to_string(bytes) + " bytes, ";
    if (!manifest) return line + "no manifest (cut short, or taken by an earlier version)";
    std::string text, setFolder;
    std::vector<ListedFile> listed;
    if (!read_small_file(dir.get(), kManifestName, text) || !parse_manifest(text, listed, setFolder))
        return line + "its manifest cannot be read";
    for (const ListedFile& l : listed) {
        struct stat st;
        if (!file_stat_at(dir.get(), l.name.c_str(), st)) return line + "not whole: " + l.name + " is missing";
        if (!S_ISREG(st.st_mode) || static_cast<int64_t>(st.st_size) != l.size)
            return line + "not whole: " + l.name + " is not as the manifest lists it";
    }
    if (static_cast<int64_t>(listed.size()) != files)
        return line + "not whole: it holds files its manifest does not list";
    return line + "whole";
}

// The folder a backup's manifest names: empty when the manifest cannot be read or names none.
std::string folder_named(int parent, const std::string& name) {
    const FileHandle dir(folder_open_at(parent, name.c_str()));
    std::string text, named;
    std::vector<ListedFile> listed;
    if (!dir || !read_small_file(dir.get(), kManifestName, text) || !parse_manifest(text, listed, named)) return "";
    return named;
}

// A backup kept elsewhere (--backup-dir) is the set's only when its manifest names the set's
// folder: sets of the same base name in other folders may keep theirs in the same place.
bool backup_of_folder(int parent, const std::string& name, const std::string& setFolder) {
    return !setFolder.empty() && folder_named(parent, name) == setFolder;
}

// Whether a backup's manifest can be read and names a folder other than setFolder: a backup of
// another set of the same base name.
bool backup_of_other_folder(int parent, const std::string& name, const std::string& setFolder) {
    if (setFolder.empty()) return false;
    const std::string named = folder_named(parent, name);
    return !named.empty() && named != setFolder;
}

// The set's folder as its manifests name it, and whether the backups are in it.
std::string set_folder(const std::string& base, int parent, bool& beside) {
    struct stat here, there;
    beside = ::stat(folder_of(base).c_str(), &here) == 0 && ::fstat(parent, &there) == 0 &&
             here.st_dev == there.st_dev && here.st_ino == there.st_ino;
    return absolute_folder(folder_of(base));
}

}  // namespace

bool find_backups(const std::string& dir, const std::string& leaf, std::vector<std::string>& names) {
    names.clear();
    const FileHandle d(folder_open(dir.c_str()));
    std::vector<std::string> all;
    if (!d || !folder_names(d.get(), all)) return false;
    for (const std::string& n : all) {
        struct stat st;
        if (backup_base_leaf(n) == leaf && file_stat_at(d.get(), n.c_str(), st) && S_ISDIR(st.st_mode))
            names.push_back(n);
    }
    std::sort(names.begin(), names.end(), older);
    return true;
}

int list_backups(const std::string& base, const std::string& backupDir, std::ostream& out, std::ostream& err) {
    const std::string dir = backupDir.empty() ? folder_of(base) : backupDir;
    const std::string leaf = leaf_of(base);
    std::vector<std::string> names;
    if (!find_backups(dir, leaf, names)) {
        err << escaped(base) << ": the backups cannot be listed: the folder " << escaped(dir)
            << " cannot be read: " << std::strerror(file_last_failure().err != 0 ? file_last_failure().err : errno)
            << '\n';
        return kStatusFailed;
    }
    const FileHandle parent(folder_open(dir.c_str()));
    // In a folder of backups kept elsewhere, those whose manifest names another set's folder are not this set's.
    bool beside = true;
    const std::string setFolder = parent ? set_folder(base, parent.get(), beside) : "";
    if (!beside)
        std::erase_if(names, [&](const std::string& n) { return backup_of_other_folder(parent.get(), n, setFolder); });
    if (names.empty()) out << escaped(base) << ": no backups in " << escaped(dir) << '\n';
    for (const std::string& n : names) {
        const std::string shown = dir == "." && backupDir.empty() ? n : dir + "/" + n;
        out << escaped(shown) << ": taken " << taken(n) << ", " << escaped(describe(parent.get(), n)) << '\n';
    }
    return kStatusClean;
}

std::string prune_backups(const std::string& base, const std::string& newest, int keep, std::ostream* out) {
    const std::string dir = folder_of(newest);
    std::vector<std::string> names;
    if (!find_backups(dir, leaf_of(base), names)) return "the backups in " + dir + " cannot be listed";
    const FileHandle parent(folder_open(dir.c_str()));
    if (!parent) return "the folder " + dir + " cannot be opened";
    bool beside = true;
    const std::string setFolder = set_folder(base, parent.get(), beside);
    if (!beside) {
        std::erase_if(names, [&](const std::string& n) {
            return n != leaf_of(newest) && !backup_of_folder(parent.get(), n, setFolder);
        });
    }
    for (size_t i = 0; i + static_cast<size_t>(keep) < names.size(); ++i) {
        const std::string shown = newest.find('/') == std::string::npos ? names[i] : dir + "/" + names[i];
        if (names[i] == leaf_of(newest)) continue;  // never the one just taken
        if (folder_remove_at(parent.get(), names[i].c_str()) != 0)
            return "cannot remove the old backup " + shown + ": " + std::strerror(file_last_failure().err);
        if (out != nullptr) *out << escaped(base) << ": removed the old backup " << escaped(shown) << '\n';
    }
    return "";
}
