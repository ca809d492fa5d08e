/*
 * Copies the files of a set into a new folder with a digest of each, and later records the set's
 * state in that same folder. backup_base looks at every member, fills a private folder under a
 * temporary name, writes the manifest last and only then gives the folder its final name.
 * record_repaired_set needs that final name and a set that has stopped changing. Both work through
 * open folder descriptors and return an empty string on success, otherwise the reason for people
 * to read.
 */
#include "app/cli/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/cli/manifest.h"
#include "app/core/mailset.h"
#include "app/core/sha256.h"
#include "platform/files/folders.h"
#include "platform/files/handle.h"

namespace {

// Bytes read and written at a time, 1,048,576: well within the int32_t that the file calls count
// in.
constexpr int32_t kCopyChunk = 1 << 20;

// Writes text to a new file name of dir, synced. The lists belong to whoever runs the program:
// a restore trusts what they say of the set's folder only when they are its own (manifest.h).
FileStatus write_list(int dir, const std::string& name, const std::string& text, const std::string& shown) {
    FileOwnership mine;
    mine.set = true;
    mine.mode = 0644;
    FileHandle out(file_create_at(dir, name.c_str(), mine));
    if (!out) return FileStatus::last(shown);
    // Written, synced and closed in that order, stopping at the first failure. The close counts
    // too, because a system may report a write error only then. EIO stands in when no error number
    // was recorded. A file left incomplete is for the caller to remove.
    if (file_write(out.get(), text.data(), static_cast<int32_t>(text.size())) != static_cast<int32_t>(text.size()) ||
        file_sync(out.get()) != 0 || out.close() != 0)
        return FileStatus::failed(FileOp::Write, shown, file_last_failure().err != 0 ? file_last_failure().err : EIO);
    return {};
}

}  // namespace

// Resolves links and relative parts, so the path has to exist. Here an empty string means failure,
// unlike in the functions that return a reason.
std::string absolute_folder(const std::string& shown) {
    char real[PATH_MAX];
    if (::realpath(shown.c_str(), real) == nullptr) return "";
    return real;
}

// "MAIL" gives ".", "/MAIL" gives "/" and "a/b/MAIL" gives "a/b", so the result can be opened as a
// folder in each case.
std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string leaf_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Replaces the contents of names, but only once the listing has succeeded; on failure they stay as
// they were.
bool set_members(int dir, const std::string& leaf, std::vector<std::string>& names) {
    std::vector<std::string> all;
    if (!folder_names(dir, all)) return false;
    names.clear();
    for (const std::string& n : all)
        if (role_in_set(n, leaf) != kNotInSet) names.push_back(n);
    return true;
}

// An empty string means the file may be copied. st has to describe the name itself and not what a
// link points to, or the first test could not match. More than one hard link is refused for the
// record file alone.
std::string member_refusal(const std::string& name, const struct stat& st, bool recordFile) {
    if (S_ISLNK(st.st_mode)) return name + " is a symbolic link";
    if (!S_ISREG(st.st_mode)) return name + " is not a regular file";
    if (recordFile && st.st_nlink > 1) return other_names_text(name, static_cast<long>(st.st_nlink));
    return "";
}

// Copies one file and takes its digest in the same pass. size and sha256 hold good only on
// success, and a failure leaves the incomplete copy for the caller to remove. The shown names
// serve the messages alone.
FileStatus copy_file_at(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                        const struct stat& attrs, bool owner, const std::string& shownFrom, const std::string& shownTo,
                        int64_t& size, std::string& sha256) {
    const FileHandle in(file_open_read_at(fromDir, fromName.c_str()));
    if (!in) return FileStatus::last(shownFrom);
    FileHandle out(file_create_at(toDir, toName.c_str()));
    if (!out) {
        const FileStatus why = FileStatus::last(shownTo);
        return FileStatus::refused(shownTo, std::string("cannot be created: ") + std::strerror(why.err()));
    }
    auto failed_writing = [&] { return FileStatus::failed(FileOp::Write, shownTo, file_last_failure().err); };
    std::vector<unsigned char> buf(static_cast<size_t>(kCopyChunk));
    Sha256 h;
    size = 0;
    for (;;) {
        const int32_t got = file_read(in.get(), buf.data(), kCopyChunk);
        if (got < 0) return FileStatus::last(shownFrom);
        if (got == 0) break;
        // The digest is taken from the very bytes that are written, so it describes the copy even
        // if the source changes afterwards.
        h.add(buf.data(), static_cast<size_t>(got));
        size += got;
        if (file_write(out.get(), buf.data(), got) != got) return failed_writing();
    }
    sha256 = h.finish_hex();
    // The copy reaches the disk before the repair may overwrite its file (or a restore rename
    // it into place); its owner, mode and times are given as it is closed, after every write.
    if (file_sync(out.get()) != 0) return failed_writing();
    // release gives the descriptor away, so out does not close it a second time when it goes out
    // of scope.
    if (file_close_with_attributes(out.release(), attrs, owner) != 0) return FileStatus::last(shownTo);
    return {};
}

// Only proposes a name and creates nothing. With the base "a/MAIL" and the folder "/b" the result
// is "/b/MAIL.backup-" and the local time; without a folder it stays beside the base. Two calls
// within one second give the same name, which backup_base settles.
std::string backup_folder_name(const std::string& base, const std::string& backupDir) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string name = base + ".backup-" + stamp;
    if (backupDir.empty()) return name;
    return backupDir + "/" + leaf_of(name);
}

// folder comes in as the name wanted and on success goes out as the name taken, which may carry a
// number at its end. The caller has to use the latter.
std::string backup_base(const std::string& base, std::string& folder) {
    const std::string setDir = folder_of(base), leaf = leaf_of(base);
    const std::string parentShown = folder_of(folder), wanted = leaf_of(folder);
    // Giving a file to another owner generally takes root, so the copies are asked to keep theirs
    // only then.
    const bool root = ::geteuid() == 0;
    const FileHandle dir(folder_open(setDir.c_str()));
    if (!dir) return "cannot open the folder " + setDir + ": " + std::strerror(file_last_failure().err);
    const FileHandle parent(folder_open(parentShown.c_str()));
    if (!parent) return "cannot make the folder " + folder + ": " + std::strerror(file_last_failure().err);
    std::vector<std::string> names;
    if (!set_members(dir.get(), leaf, names)) return "cannot list " + setDir + ": " + std::strerror(errno);

    // Every member is looked at before anything is made: a link or a shared record file refuses
    // the backup as a whole.
    std::vector<std::string> files;
    struct stat owner {};
    bool haveOwner = false;
    for (const std::string& n : names) {
        struct stat st;
        if (!file_stat_at(dir.get(), n.c_str(), st)) return "cannot look at " + n + ": " + std::strerror(errno);
        const bool recordFile = role_in_set(n, leaf) == kRecordFileRole;
        // Folders and other special files are passed over, but a symbolic link is let through to
        // member_refusal, which stops the whole backup.
        if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // the check refuses it by name
        if (const std::string why = member_refusal(n, st, recordFile); !why.empty()) return why + ": not copied";
        files.push_back(n);
        // The record file decides the folder's owner. Another member stands in until it turns up:
        // if MAIL.nx0 is listed before MAIL.DT, its owner is taken first and then replaced.
        if (recordFile || !haveOwner) {
            owner = st;
            haveOwner = true;
        }
    }

    // Made under a name no one can guess, private to its owner from the start.
    std::string partial;
    // Only a name already in use is worth another try; the tenth such clash, like any other error,
    // ends the backup.
    for (int tries = 0;; ++tries) {
        partial = unpredictable_name(wanted + ".partial-");
        if (folder_make_at(parent.get(), partial.c_str(), 0700) == 0) break;
        if (errno != EEXIST || tries > 8)
            return "cannot make the folder " + folder + ": " + std::strerror(file_last_failure().err);
    }
    // Keeps the caller's way of writing the path: a folder named without a slash is shown without
    // "./" in front.
    const std::string partialShown =
        parentShown == "." && folder.find('/') == std::string::npos ? partial : parentShown + "/" + partial;
    // Good only while the folder bears its temporary name. The message is put together before the
    // call, so the removal cannot change the error number it quotes.
    auto give_up = [&](const std::string& why) {
        folder_remove_at(parent.get(), partial.c_str());
        return why;
    };
    const FileHandle into(folder_open_at(parent.get(), partial.c_str()));
    if (!into) return give_up("cannot open the folder " + partialShown + ": " + std::strerror(file_last_failure().err));
    // The record taken from a file is reused for its owner, with the mode replaced: a file's own
    // mode would not suit a folder, and 0700 keeps it private while it fills.
    if (haveOwner) {
        struct stat mode = owner;
        mode.st_mode = S_IFDIR | 0700;
        if (file_set_attributes(into.get(), mode, root, false) != 0)
            return give_up("cannot give " + partialShown +
                           " the owner of the set: " + std::strerror(file_last_failure().err));
    }
    std::vector<ListedFile> listed;
    for (const std::string& n : files) {
        // Looked at again just before the copy, so the copy gets the attributes the file has now
        // and not those of the first pass.
        struct stat st;
        if (!file_stat_at(dir.get(), n.c_str(), st))
            return give_up("cannot look at " + n + ": " + std::strerror(errno));
        ListedFile l;
        l.name = n;
        const FileStatus copied =
            copy_file_at(dir.get(), n, into.get(), n, st, root, setDir == "." ? n : setDir + "/" + n,
                         partialShown + "/" + n, l.size, l.sha256);
        if (!copied) return give_up(copied.message());
        listed.push_back(l);
    }
    // The manifest last: a folder that holds it holds every copy whole.
    if (const FileStatus w = write_list(into.get(), kManifestName, manifest_text(listed, absolute_folder(setDir)),
                                        partialShown + "/" + kManifestName);
        !w)
        return give_up(w.message());
    // Syncing each file covers its content; the names in the folder need a sync of their own.
    if (folder_sync(into.get()) != 0)
        return give_up("cannot write " + partialShown + ": " + std::strerror(file_last_failure().err));
    // The name must still be this folder's: one swapped for a link or another folder meanwhile
    // is not given the backup's name.
    struct stat made, named;
    // Device and inode together identify a folder. give_up is not used here, because the name may
    // now belong to something else, which it would try to remove.
    if (::fstat(into.get(), &made) != 0 || !file_stat_at(parent.get(), partial.c_str(), named) ||
        made.st_dev != named.st_dev || made.st_ino != named.st_ino)
        return "the folder " + partialShown + " was replaced while the backup was made: no backup taken";
    // A name already taken is passed over (two backups in one second).
    std::string name = wanted;
    // The plain name is tried first, then "-2", "-3" and so on up to "-999". The rename refuses a
    // name in use, so an earlier backup is not replaced.
    for (int n = 2;; ++n) {
        if (file_rename_new_at(parent.get(), partial.c_str(), parent.get(), name.c_str()) == 0) break;
        const int err = file_last_failure().err;
        if (err != EEXIST && err != ENOTEMPTY)
            return give_up("cannot rename " + partialShown + " to " + folder + ": " + std::strerror(err));
        if (n > 999) return give_up("cannot make the folder " + folder + ": every name up to -999 is taken");
        name = wanted + "-" + std::to_string(n);
    }
    folder = parentShown == "." && folder.find('/') == std::string::npos ? name : parentShown + "/" + name;
    // Its name on the disk too, or no backup: one that a power cut could take back is not told
    // as taken.
    if (folder_sync(parent.get()) != 0) {
        // The reason is kept before the removal, which could record an error of its own. The
        // folder already has its final name, so give_up would look for the wrong one.
        const std::string why = "cannot write " + parentShown + ": " + std::strerror(file_last_failure().err);
        folder_remove_at(parent.get(), name.c_str());
        return why;
    }
    return "";
}

// Lists name, size, digest and modification time of each regular file in the set as it is now. It
// belongs after the repair, with the folder name that backup_base handed back.
std::string record_repaired_set(const std::string& base, const std::string& folder) {
    const std::string setDir = folder_of(base), leaf = leaf_of(base);
    const FileHandle dir(folder_open(setDir.c_str()));
    const FileHandle parent(folder_open(folder_of(folder).c_str()));
    if (!dir || !parent) return "cannot open the folder: " + std::string(std::strerror(file_last_failure().err));
    const FileHandle into(folder_open_at(parent.get(), leaf_of(folder).c_str()));
    if (!into) return "cannot open " + folder + ": " + std::strerror(file_last_failure().err);
    std::vector<std::string> names;
    if (!set_members(dir.get(), leaf, names)) return "cannot list " + setDir + ": " + std::strerror(errno);
    std::vector<ListedFile> listed;
    for (const std::string& n : names) {
        struct stat st;
        // A file that has gone since the listing, or is not a regular one, is left out; one that
        // is there but cannot be read fails the whole record.
        if (!file_stat_at(dir.get(), n.c_str(), st) || !S_ISREG(st.st_mode)) continue;
        const FileHandle fd(file_open_read_at(dir.get(), n.c_str()));
        ListedFile l;
        l.name = n;
        if (!fd || !digest_file(fd.get(), l.size, l.sha256))
            return "cannot read " + n + ": " + std::strerror(file_last_failure().err);
        // Seconds and nanoseconds in one number: 5 s and 20 ns give 5000000020. The cast comes
        // first, so the product is worked out in 64 bits.
        l.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        listed.push_back(l);
    }
    // Under a name of its own first, then renamed: the list is whole or absent.
    const std::string temp = unpredictable_name(std::string(".") + kRepairedName + "-");
    // A failure is reported under the final name, since the temporary one would mean nothing to
    // the reader. What was written of it is removed.
    if (const FileStatus w = write_list(into.get(), temp, repaired_text(listed), folder + "/" + kRepairedName); !w) {
        file_unlink_at(into.get(), temp.c_str());
        return w.message();
    }
    if (file_rename_at(into.get(), temp.c_str(), into.get(), kRepairedName) != 0 || folder_sync(into.get()) != 0) {
        file_unlink_at(into.get(), temp.c_str());
        return "cannot write " + folder + "/" + kRepairedName + ": " + std::strerror(file_last_failure().err);
    }
    return "";
}
