/*
 * Puts the files of a backup folder back over their set, and reads the set's name out of the
 * folder's name. The backup is checked first, against its manifest or file by file; then the set's
 * folder is found, its record file locked, and the set compared with what the repair left and kept
 * as a new backup. After that the copies are made beside the set and renamed into place. The
 * pieces found at the start carry their temporary names through these steps, and the order
 * matters: a refusal before the first rename leaves the set's own files as they were.
 */
#include "app/cli/restore.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "app/check/check.h"
#include "app/check/counts.h"
#include "app/cli/backup.h"
#include "app/cli/manifest.h"
#include "app/cli/name_text.h"
#include "app/core/mailset.h"
#include "btree/btree.h"
#include "platform/files/dosfile.h"
#include "platform/files/folders.h"
#include "platform/files/handle.h"
#include "platform/files/lock.h"

namespace {

// Whether the n characters from at are decimal digits. A range past the end is false, so callers
// need not check the length first; an empty range inside the string is true.
bool digits(const std::string& s, size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// The failure kept by the file layer comes first, and errno serves when that holds none. Ask
// before any further file call, which may replace either.
std::string reason() { return std::strerror(file_last_failure().err != 0 ? file_last_failure().err : errno); }

// The mark of a restore's temporary copy: ".NAME.restore-" and letters no one can guess.
constexpr const char* kTempMark = ".restore-";

// One file to put back. An empty temp means that there is no copy to clean up: it is filled before
// the copy is made and emptied once the rename has used it.
struct Piece {
    std::string name;  // its name in the backup, the name it gets in the set's folder
    int role;          // role_in_set: the record file or index k
    std::string temp;  // the copy beside the set
};

// A file whose header and length agree (a backup without a manifest, taken with --force):
// a copy cut short is refused.
std::string whole_file_refusal(const std::string& path, const std::string& name, bool recordFile) {
    // The type is judged before the length, so a file of the wrong kind is not called cut short. A
    // header that counts 10 records in a file with room for 9 fails the slots test.
    const HeaderCounts h = read_header_counts(path);
    const bool isRecordFile = h.read && h.type == kRecordFileType;
    if (!h.read || isRecordFile != recordFile)
        return "not a backup made by --backup: " + name + " is not " + (recordFile ? "a record file" : "an index file");
    if (h.recLen <= 0 || h.partial() != 0 || h.slots() < h.recsUsed)
        return name + " is not whole: its length (" + std::to_string(h.length) +
               " bytes) does not agree with its header";
    return "";
}

// Whether the folder open as fd is the one at path (absolute, as the manifest holds it) and not
// one a link under that path now leads to.
bool folder_is_at(int fd, const std::string& path) {
    // The kernel's own path of the open descriptor settles it where /proc is there. readlink
    // writes no terminating zero, so the text is taken by the length it returned.
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (const ssize_t n = ::readlink(link, target, sizeof target - 1); n > 0)
        return std::string(target, static_cast<size_t>(n)) == path;
    // Without /proc, path must resolve to itself, which rules out a link in any part of it, and
    // must name the same device and inode as the open folder.
    struct stat opened, named;
    return ::realpath(path.c_str(), target) != nullptr && path == target && ::fstat(fd, &opened) == 0 &&
           ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

// For "MAIL.backup-20261225-020000-2" the mark is at 4 and the stamp at 12, the dash between date
// and time at 20, and the rest, "-2", at 27; the result is "MAIL". The last mark counts, so a base
// name may hold ".backup-" itself. Digits are all that is asked of the date and time, not that
// they exist in a calendar.
std::string backup_base_leaf(const std::string& leaf) {
    const std::string mark = ".backup-";
    const size_t at = leaf.rfind(mark);
    if (at == std::string::npos || at == 0) return "";
    const size_t stamp = at + mark.size();
    if (!digits(leaf, stamp, 8) || leaf.size() < stamp + 15 || leaf[stamp + 8] != '-' || !digits(leaf, stamp + 9, 6))
        return "";
    const size_t rest = stamp + 15;
    // A lone dash at the end needs its own test, since digits() accepts an empty range.
    if (rest != leaf.size() &&
        (leaf[rest] != '-' || rest + 1 == leaf.size() || !digits(leaf, rest + 1, leaf.size() - rest - 1)))
        return "";
    return leaf.substr(0, at);
}

int restore_backup(const std::string& folder, std::ostream& out, std::ostream& err, const std::atomic<bool>* stop,
                   bool force) {
    // A folder typed with a slash at its end is the same folder; "/" alone stays as it is.
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::string shown = escaped(trimmed);
    // Escapes the whole reason, so callers pass file names as they are; escaping them before would
    // do it twice.
    auto refuse = [&](const std::string& why) {
        err << shown << ": not restored: " << escaped(why) << '\n';
        return kStatusFailed;
    };
    const std::string backupLeaf = leaf_of(trimmed);
    const std::string parentShown = folder_of(trimmed);
    // The folders are the ones they were when the restore began: one renamed, or swapped for a
    // link to another user's, while it runs does not lead its copies and renames there.
    std::optional<FolderAnchor> parentAnchor, setAnchor;
    if (parentShown != ".") parentAnchor.emplace(parentShown);
    const FileHandle parent(folder_open(parentShown.c_str()));
    if (!parent) return refuse(reason());
    // The folder is looked at itself, never what a link leads to.
    struct stat bst;
    if (!file_stat_at(parent.get(), backupLeaf.c_str(), bst)) return refuse(std::strerror(errno));
    if (S_ISLNK(bst.st_mode)) return refuse("a symbolic link, not a backup folder");
    if (!S_ISDIR(bst.st_mode)) return refuse("not a folder");
    const std::string leaf = backup_base_leaf(backupLeaf);
    if (leaf.empty()) return refuse("not a backup made by --backup (its name is not BASE.backup-YYYYMMDD-HHMMSS)");
    const FileHandle backup(folder_open_at(parent.get(), backupLeaf.c_str()));
    if (!backup) return refuse("cannot open the folder: " + reason());

    std::vector<std::string> entries;
    if (!folder_names(backup.get(), entries))
        return refuse("cannot list the folder: " + std::string(std::strerror(errno)));
    // What the folder holds is sorted here into the manifest, the repaired list and the pieces to
    // put back. One name that fits none of these refuses the whole folder, before anything in the
    // set's folder is touched.
    std::vector<Piece> pieces;
    bool haveManifest = false, haveRepaired = false, haveRecordFile = false;
    std::vector<int> roles;
    for (const std::string& name : entries) {
        struct stat st;
        if (!file_stat_at(backup.get(), name.c_str(), st))
            return refuse("cannot look at " + name + ": " + std::strerror(errno));
        if (name == kManifestName || name == kRepairedName) {
            if (!S_ISREG(st.st_mode)) return refuse(name + " is not a regular file");
            (name == kManifestName ? haveManifest : haveRepaired) = true;
            continue;
        }
        if (name.rfind(std::string(".") + kRepairedName + "-", 0) == 0) continue;  // a list not finished
        const int role = role_in_set(name, leaf);
        // A link passes this test so that the next one can refuse it with its own reason.
        if (role == kNotInSet || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            return refuse("not a backup made by --backup: " + name + " is not a file of the set " + leaf);
        if (S_ISLNK(st.st_mode)) return refuse(name + " is a symbolic link");
        roles.push_back(role);
        if (role == kRecordFileRole) haveRecordFile = true;
        pieces.push_back({name, role, {}});
    }
    // A backup without a manifest: cut short by a kill, or made by an earlier version.
    if (!haveManifest && !force)
        return refuse(
            "the backup has no manifest (it was cut short, or made by an earlier version); --force "
            "restores it after each file is checked as whole");
    if (!haveRecordFile) return refuse("not a backup made by --backup: it holds no " + leaf + ".DT");

    // The set is beside the backup, or where the manifest says it was when the backup was kept
    // elsewhere (--backup-dir) and the manifest is this user's own: one anyone else wrote
    // cannot send the files somewhere else.
    std::string dirShown = parentShown;
    // Stays empty for a backup without a manifest; the comparison after the copying is then
    // skipped.
    std::vector<ListedFile> listed;
    if (haveManifest) {
        // Every copy as the manifest lists it, and nothing else: a backup cut short, or changed
        // since, is refused.
        std::string text, setFolder;
        if (!read_small_file(backup.get(), kManifestName, text) || !parse_manifest(text, listed, setFolder))
            return refuse(std::string("its manifest cannot be read: the backup is not whole"));
        struct stat mst;
        if (!setFolder.empty() && file_stat_at(backup.get(), kManifestName, mst) && mst.st_uid == ::geteuid()) {
            struct stat here, there;
            // Device and inode are compared, not the text, so another spelling of the same folder
            // still counts as beside and the paths keep the form the user typed.
            const bool beside = ::fstat(parent.get(), &here) == 0 && ::stat(setFolder.c_str(), &there) == 0 &&
                                here.st_dev == there.st_dev && here.st_ino == there.st_ino;
            if (!beside) dirShown = setFolder;
        }
        // The manifest and the folder are compared both ways. This loop finds a file added to the
        // backup, which would otherwise be put back with no digest to hold it to; the next one
        // finds files missing or altered.
        for (const Piece& p : pieces)
            if (std::none_of(listed.begin(), listed.end(), [&](const ListedFile& l) { return l.name == p.name; }))
                return refuse(p.name + " is not in the backup's manifest");
        for (const ListedFile& l : listed) {
            const FileHandle fd(file_open_read_at(backup.get(), l.name.c_str()));
            if (!fd) return refuse(l.name + " is in the manifest but not in the backup: the backup is not whole");
            int64_t size = 0;
            std::string sha;
            if (!digest_file(fd.get(), size, sha)) return refuse("cannot read " + l.name + ": " + reason());
            if (size != l.size)
                return refuse(l.name + " does not match the manifest: " + std::to_string(size) +
                              " bytes, the manifest says " + std::to_string(l.size));
            if (sha != l.sha256) return refuse(l.name + " does not match the manifest: its SHA-256 differs");
        }
    } else {
        // roles and pieces are filled together, so an index means the same file in both.
        // "MAIL.nx1" and "MAIL.NX1" have one role, and nothing here could tell which of them to
        // put back.
        for (size_t i = 0; i < roles.size(); ++i)
            for (size_t j = i + 1; j < roles.size(); ++j)
                if (roles[i] == roles[j])
                    return refuse("not a backup made by --backup: two spellings of " + pieces[j].name);
        for (const Piece& p : pieces)
            if (const std::string why = whole_file_refusal(trimmed + "/" + p.name, p.name, p.role == kRecordFileRole);
                !why.empty())
                return refuse(why);
    }
    // The index files first, the record file last: a run that opens the set after the record
    // file's rename finds every file of the backup.
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
        // 99 is above the index numbers 0 to 9, so the record file sorts last whatever value its
        // role has.
        return (a.role == kRecordFileRole ? 99 : a.role) < (b.role == kRecordFileRole ? 99 : b.role);
    });

    // A backup named without a slash gives the plain base, so the lines say "MAIL" and not
    // "./MAIL".
    const bool here = dirShown == parentShown && dirShown == "." && trimmed.find('/') == std::string::npos;
    const std::string base = here ? leaf : dirShown + "/" + leaf;
    const std::string baseShown = escaped(base);
    if (dirShown != parentShown && dirShown != ".") setAnchor.emplace(dirShown);
    const FileHandle dir(folder_open(dirShown.c_str()));
    if (!dir) return refuse("cannot open the set's folder " + dirShown + ": " + reason());
    // Asked only of a folder that came from the manifest. The parent of the backup is the user's
    // own choice and may well be reached through a link.
    if (dirShown != parentShown && !folder_is_at(dir.get(), dirShown))
        return refuse("the set's folder " + dirShown +
                      " that the manifest names is now reached through a link; the set was not changed");

    // The set's record file stays locked while its files are replaced.
    const std::string dtPath = base + ".DT";
    // Lives until the function returns, so the lock covers the comparison, the backup, the copies
    // and the renames. A set without a record file has nothing to lock, and the restore goes on
    // without one.
    FileHandle guard;
    if (file_exists(dtPath.c_str())) {
        guard.reset(file_open_read(dtPath.c_str()));
        if (!guard) return refuse(dtPath + " cannot be opened: " + reason());
        const LockResult locked = file_lock(guard.get(), LockMode::Exclusive);
        if (locked == LockResult::InUse) return refuse("File is in use by another program.");
        if (locked == LockResult::Failed) return refuse("cannot lock " + dtPath + ": " + reason());
    }

    // The set's entries now: the copies a killed restore left go first.
    std::vector<std::string> present;
    if (!folder_names(dir.get(), present)) return refuse("cannot list " + dirShown + ": " + std::strerror(errno));
    std::vector<std::string> cleared;
    for (const std::string& n : present) {
        // In ".MAIL.DT.restore-x" the mark is at 8, and the 7 characters after the dot give
        // "MAIL.DT". The part before the mark must be a file of this set, so the copies of another
        // set in the same folder stay.
        const size_t mark = n.rfind(kTempMark);
        if (n.size() < 2 || n[0] != '.' || mark == std::string::npos) continue;
        if (role_in_set(n.substr(1, mark - 1), leaf) == kNotInSet) continue;
        struct stat st;
        if (file_stat_at(dir.get(), n.c_str(), st) && S_ISREG(st.st_mode) && file_unlink_at(dir.get(), n.c_str()) == 0)
            cleared.push_back(n);
    }
    std::vector<std::string> members;
    for (const std::string& n : present)
        if (role_in_set(n, leaf) != kNotInSet && std::find(cleared.begin(), cleared.end(), n) == cleared.end())
            members.push_back(n);
    // The state of the set's files before anything is replaced. The comparison with the repaired
    // list reads the times from here, and the copies take their owner, group and mode from here.
    std::map<std::string, struct stat> memberStat;
    for (const std::string& n : members) {
        struct stat st;
        if (!file_stat_at(dir.get(), n.c_str(), st)) return refuse("cannot look at " + n + ": " + std::strerror(errno));
        // A member that cannot be handled stops the restore now, while no file has been replaced
        // yet.
        if (const std::string why = member_refusal(n, st, role_in_set(n, leaf) == kRecordFileRole); !why.empty())
            return refuse(why + " in the set; the set was not changed");
        memberStat[n] = st;
    }

    // The set as the repair that took the backup left it: mail written since is not thrown away
    // without --force.
    if (haveRepaired) {
        std::string text;
        std::vector<ListedFile> then;
        if (!read_small_file(backup.get(), kRepairedName, text) || !parse_repaired(text, then))
            return refuse(std::string(kRepairedName) + " cannot be read");
        std::vector<std::string> changed;
        for (const ListedFile& l : then) {
            const auto it = memberStat.find(l.name);
            if (it == memberStat.end()) {
                changed.push_back(l.name + " is gone");
                continue;
            }
            const struct stat& st = it->second;
            // Seconds and nanoseconds in one number, as the list holds them: 5 s and 20 ns give
            // 5000000020.
            const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            int64_t size = 0;
            std::string sha;
            const FileHandle fd(file_open_read_at(dir.get(), l.name.c_str()));
            // The content is read even when the size or the time already differs, so that the
            // reason names all that changed, as in "MAIL.DT (its size, its content)".
            if (!fd || !digest_file(fd.get(), size, sha)) return refuse("cannot read " + l.name + ": " + reason());
            std::string what;
            if (size != l.size) what = "its size";
            if (mtime != l.mtimeNs) what += std::string(what.empty() ? "" : ", ") + "its time";
            if (sha != l.sha256) what += std::string(what.empty() ? "" : ", ") + "its content";
            if (!what.empty()) changed.push_back(l.name + " (" + what + ")");
        }
        // The other direction: a file the set has gained since the repair is a change too, for the
        // restore would replace or remove it.
        for (const std::string& n : members)
            if (std::none_of(then.begin(), then.end(), [&](const ListedFile& l) { return l.name == n; }))
                changed.push_back(n + " is new");
        // --force passes over the differences alone. A list that cannot be read, or a file that
        // cannot be digested, has already refused the restore above.
        if (!changed.empty() && !force) {
            std::string list;
            for (const std::string& c : changed) list += (list.empty() ? "" : ", ") + c;
            return refuse("the set has changed since the repair that took this backup: " + list +
                          "; --force restores it all the same, keeping the set as it is now as a backup");
        }
    }

    for (const std::string& n : cleared) out << baseShown << ": removed " << escaped(n) << " (left by a restore that was stopped)\n";
    // The set as it stands is kept first, so that the restore itself can be undone.
    if (!members.empty()) {
        std::string kept = backup_folder_name(base);
        if (const std::string why = backup_base(base, kept); !why.empty())
            return refuse("cannot keep the set as it is now: " + why + "; the set was not changed");
        out << baseShown << ": the set as it was is kept in " << escaped(kept) << '\n';
    }

    const bool root = ::geteuid() == 0;
    // May be called at any point: pieces without a temporary name are passed over, so what was
    // already renamed into place is not touched.
    auto remove_temps = [&] {
        for (const Piece& p : pieces)
            if (!p.temp.empty()) file_unlink_at(dir.get(), p.temp.c_str());
    };
    for (Piece& p : pieces) {
        // The owner, group and mode of the file it replaces, else the copy's; the copy's times.
        struct stat copy;
        if (!file_stat_at(backup.get(), p.name.c_str(), copy)) {
            remove_temps();
            return refuse("cannot look at " + p.name + ": " + std::strerror(errno) + "; the set was not changed");
        }
        struct stat attrs = copy;
        std::string replaced;
        // Looks for the member with the same role. The one spelled exactly like the piece wins in
        // whatever order the folder lists them; without one, the first spelling found gives the
        // attributes.
        for (const std::string& n : members)
            if (role_in_set(n, leaf) == p.role && (replaced.empty() || n == p.name)) replaced = n;
        if (!replaced.empty()) {
            const struct stat& was = memberStat[replaced];
            attrs.st_mode = was.st_mode;
            attrs.st_uid = was.st_uid;
            attrs.st_gid = was.st_gid;
        }
        // A random name that happens to be taken is drawn again, ten attempts in all. Any other
        // failure ends the restore at once.
        for (int tries = 0;; ++tries) {
            p.temp = unpredictable_name("." + p.name + kTempMark);
            int64_t size = 0;
            std::string sha;
            const FileStatus copied = copy_file_at(backup.get(), p.name, dir.get(), p.temp, attrs, root,
                                                   trimmed + "/" + p.name, dirShown + "/" + p.temp, size, sha);
            // The bytes copied are the ones the manifest was checked against, or nothing is replaced.
            const auto l =
                std::find_if(listed.begin(), listed.end(), [&](const ListedFile& f) { return f.name == p.name; });
            // The manifest check above read the file at an earlier moment, so the size and digest
            // of the bytes now copied are compared again.
            if (copied && l != listed.end() && (l->size != size || l->sha256 != sha)) {
                remove_temps();
                return refuse(p.name + " changed while it was copied; the set was not changed");
            }
            if (copied) break;
            const bool taken =
                copied.err() == EEXIST || copied.message().find(std::strerror(EEXIST)) != std::string::npos;
            if (!taken || tries > 8) {
                // A name that was taken belongs to someone else's file and must not be unlinked.
                // Emptying temp keeps remove_temps away from it as well.
                if (!taken) file_unlink_at(dir.get(), p.temp.c_str());
                p.temp.clear();
                remove_temps();
                return refuse(copied.message() + "; the set was not changed");
            }
        }
    }
    // The last place where a stop is heeded. From here the renames run to their end, since
    // stopping between two of them would leave files of the backup mixed with files of the old
    // set.
    if (stop != nullptr && stop->load()) {
        remove_temps();
        err << shown << ": not restored: stopped before any file was replaced; the set was not changed\n";
        return kStatusStopped;
    }

    std::vector<std::string> put, removed, respelled;
    std::string failure;
    for (Piece& p : pieces) {
        // Both names are in the folder held open, so the rename replaces the old file in one step.
        // A failure does not undo the renames before it; put remembers them for the message.
        if (file_rename_at(dir.get(), p.temp.c_str(), dir.get(), p.name.c_str()) != 0) {
            failure = "cannot rename " + p.temp + " to " + p.name + ": " + reason();
            break;
        }
        p.temp.clear();
        put.push_back(p.name);
    }
    // Old files are removed only when all the pieces are in place, so a rename that failed costs
    // the set none of its remaining files.
    if (failure.empty()) {
        // Other spellings of the files put back, and the index files the backup lacks.
        for (const std::string& n : members) {
            // members was listed before the renames, so a name that is also a piece's now stands
            // for the restored file and must stay.
            if (std::any_of(pieces.begin(), pieces.end(), [&](const Piece& p) { return p.name == n; })) continue;
            const int role = role_in_set(n, leaf);
            // Decides only the wording: the member is removed whether or not the backup holds its
            // role under another spelling.
            const auto same =
                std::find_if(pieces.begin(), pieces.end(), [&](const Piece& p) { return p.role == role; });
            if (file_unlink_at(dir.get(), n.c_str()) != 0) {
                failure = "cannot remove " + (dirShown + "/" + n) + ": " + reason();
                break;
            }
            if (same != pieces.end())
                respelled.push_back(n + " (another spelling of " + same->name + ")");
            else
                removed.push_back(n + " (not in the backup)");
        }
    }
    // The renames and removals are changes to the folder itself, so it is synced before success is
    // told; a failed sync counts as a failed restore.
    if (failure.empty() && folder_sync(dir.get()) != 0)
        failure = "cannot sync the folder " + dirShown + ": " + reason();
    // After a failed rename this clears the copies not yet used; after a full run there are none
    // left.
    remove_temps();
    std::string list;
    // Names appear in the order they were put back, for instance "MAIL.nx0, MAIL.nx1, MAIL.DT".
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
