#include "app/cli/restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/check/check.h"
#include "app/check/counts.h"
#include "app/cli/backup.h"
#include "app/cli/name_text.h"
#include "app/core/mailset.h"
#include "btree/btree.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"

namespace fs = std::filesystem;

namespace {

bool digits(const std::string& s, size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// The base name of a folder called BASE.backup-YYYYMMDD-HHMMSS[-N], or "" for any other name.
std::string backup_base_leaf(const std::string& leaf) {
    const std::string mark = ".backup-";
    const size_t at = leaf.rfind(mark);
    if (at == std::string::npos || at == 0) return "";
    const size_t stamp = at + mark.size();
    if (!digits(leaf, stamp, 8) || leaf.size() < stamp + 15 || leaf[stamp + 8] != '-' || !digits(leaf, stamp + 9, 6))
        return "";
    const size_t rest = stamp + 15;
    if (rest != leaf.size() &&
        (leaf[rest] != '-' || rest + 1 == leaf.size() || !digits(leaf, rest + 1, leaf.size() - rest - 1)))
        return "";
    return leaf.substr(0, at);
}

std::string reason() { return std::strerror(errno); }

// The renames and removals reach the disk with the folder's own entry list.
bool sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

struct Piece {
    fs::path from;     // in the backup
    std::string name;  // its name there, the name it gets in the set's folder
    int role;          // role_in_set: the record file or index k
    fs::path temp;     // the copy beside the set
};

}  // namespace

int restore_backup(const std::string& folder, std::ostream& out, std::ostream& err, const std::atomic<bool>* stop) {
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const fs::path backup(trimmed);
    const std::string shown = escaped(trimmed);
    auto refuse = [&](const std::string& why) {
        err << shown << ": not restored: " << escaped(why) << '\n';
        return kStatusFailed;
    };
    std::error_code ec;
    const std::string backupLeaf = backup.filename().string();
    // The system's reason when the folder cannot be looked at ("No such file or directory").
    if (!fs::is_directory(backup, ec)) return refuse(ec ? ec.message() : "not a folder");
    const std::string leaf = backup_base_leaf(backupLeaf);
    if (leaf.empty()) return refuse("not a backup made by --backup (its name is not BASE.backup-YYYYMMDD-HHMMSS)");

    std::vector<Piece> pieces;
    bool haveRecordFile = false;
    std::vector<int> roles;
    for (fs::directory_iterator it(backup, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const int role = role_in_set(name, leaf);
        if (role == kNotInSet || !it->is_regular_file())
            return refuse("not a backup made by --backup: " + name + " is not a file of the set " + leaf);
        if (std::find(roles.begin(), roles.end(), role) != roles.end())
            return refuse("not a backup made by --backup: two spellings of " + name);
        roles.push_back(role);
        if (role == kRecordFileRole) haveRecordFile = true;
        pieces.push_back({it->path(), name, role, {}});
    }
    if (ec) return refuse("cannot list the folder: " + ec.message());
    if (!haveRecordFile) return refuse("not a backup made by --backup: it holds no " + leaf + ".DT");
    for (const Piece& p : pieces) {
        const HeaderCounts h = read_header_counts(p.from.string());
        const bool recordFile = h.read && h.type == kRecordFileType;
        if (!h.read || recordFile != (p.role == kRecordFileRole))
            return refuse("not a backup made by --backup: " + p.name + " is not " +
                          (p.role == kRecordFileRole ? "a record file" : "an index file"));
    }
    // The index files first, the record file last: a run that opens the set after the record
    // file's rename finds every file of the backup.
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
        return (a.role == kRecordFileRole ? 99 : a.role) < (b.role == kRecordFileRole ? 99 : b.role);
    });

    fs::path dir = backup.parent_path();
    if (dir.empty()) dir = ".";
    const fs::path base = dir / leaf;
    const std::string baseShown = escaped((backup.parent_path() / leaf).string());

    // The set's record file stays locked while its files are replaced.
    const std::string dtPath = base.string() + ".DT";
    int guard = -1;
    if (file_exists(dtPath.c_str())) {
        guard = file_open_read(dtPath.c_str());
        if (guard < 0) return refuse(dtPath + " cannot be opened: " + reason());
        const int locked = file_lock(guard, LockMode::Exclusive);
        if (locked != 0) {
            file_close(guard);
            return refuse(locked == 1 ? "File is in use by another program."
                                      : "cannot lock " + dtPath + ": " + reason());
        }
    }
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) file_close(fd);
        }
    } closer{guard};

    auto remove_temps = [&] {
        for (const Piece& p : pieces)
            if (!p.temp.empty()) fs::remove(p.temp, ec);
    };
    const std::string tag = ".restore-" + std::to_string(::getpid());
    for (Piece& p : pieces) {
        p.temp = dir / ("." + p.name + tag);
        const std::string why = copy_file_synced(p.from, p.temp);
        if (!why.empty()) {
            remove_temps();
            return refuse(why + "; the set was not changed");
        }
    }
    if (stop != nullptr && stop->load()) {
        remove_temps();
        err << shown << ": not restored: stopped before any file was replaced; the set was not changed\n";
        return kStatusStopped;
    }

    // The set's entries now, to remove other spellings and the index files the backup lacks.
    std::vector<std::string> present;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        present.push_back(it->path().filename().string());
    std::vector<std::string> put, removed, respelled;
    std::string failure;
    for (const Piece& p : pieces) {
        const fs::path to = dir / p.name;
        if (::rename(p.temp.c_str(), to.c_str()) != 0) {
            failure = "cannot rename " + p.temp.string() + " to " + to.string() + ": " + reason();
            break;
        }
        put.push_back(p.name);
        for (const std::string& n : present)
            if (n != p.name && role_in_set(n, leaf) == p.role && ::unlink((dir / n).c_str()) == 0)
                respelled.push_back(n + " (another spelling of " + p.name + ")");
    }
    if (failure.empty()) {
        for (const std::string& n : present) {
            const int role = role_in_set(n, leaf);
            if (role < 0 || std::find(roles.begin(), roles.end(), role) != roles.end()) continue;
            if (::unlink((dir / n).c_str()) != 0) {
                failure = "cannot remove " + (dir / n).string() + ": " + reason();
                break;
            }
            removed.push_back(n + " (not in the backup)");
        }
    }
    if (failure.empty() && !sync_folder(dir)) failure = "cannot sync the folder " + dir.string() + ": " + reason();
    remove_temps();
    std::string list;
    for (const std::string& n : put) list += (list.empty() ? "" : ", ") + escaped(n);
    if (!failure.empty()) {
        err << shown << ": restore failed part way: " << escaped(failure) << '\n';
        if (!put.empty()) err << shown << ": already put back: " << list << "; run the restore again to finish\n";
        return kStatusFailed;
    }
    out << baseShown << ": restored from " << shown << ": " << list << '\n';
    for (const std::string& n : respelled) out << baseShown << ": removed " << escaped(n) << '\n';
    for (const std::string& n : removed) out << baseShown << ": removed " << escaped(n) << '\n';
    return kStatusClean;
}
