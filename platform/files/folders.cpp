// Folders and the files in them, reached relative to an open folder.
#include "platform/files/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/files/cache.h"
#include "platform/files/seam.h"

namespace {

// The name as a failure tells it: the folder's path, then the name.
std::string named(int dir, const char* name) {
    // A null name gives an empty string, and an absolute name drops dir, just as openat does. With
    // dir open on /a/b, the name "c" is told as "/a/b/c".
    if (name == nullptr) return "";
    if (name[0] == '/') return name;
    if (dir == AT_FDCWD) return seam_absolute(name);
    return seam_fd_path(dir) + "/" + name;
}

// One call through the seam: counted as op, failed by an injected fault, retried on EINTR.
template <typename F>
int seam_call(FileOp op, const std::string& shown, F&& attempt) {
    // Each turn asks the seam again, so a call retried after EINTR counts twice. An injected EINTR
    // is not retried: it fails the call like any other fault.
    for (;;) {
        int err = 0;
        if (seam_fault(op, err)) {
            errno = err;
            return seam_note_failure(op, shown);
        }
        if (attempt() == 0) return 0;
        if (errno == EINTR) continue;
        return seam_note_failure(op, shown);
    }
}

// Has a loop of its own because openat gives a descriptor, not 0, on success. A null name returns
// -1 with nothing counted or recorded.
int open_folder(int dir, const char* name, int extra) {
    if (name == nullptr) return -1;
    for (;;) {
        int err = 0;
        if (seam_fault(FileOp::Open, err)) {
            errno = err;
            return seam_note_failure(FileOp::Open, named(dir, name));
        }
        const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        return seam_note_failure(FileOp::Open, named(dir, name));
    }
}

}  // namespace

// The anchored case opens "." through the anchor's descriptor, so the caller gets a separate
// descriptor and may close it without ending the anchor.
int folder_open(const char* path) {
    // An anchored folder is the one its anchor opened, whatever the name leads to now.
    if (path != nullptr)
        if (const int anchored = seam_anchored_folder(path); anchored >= 0) return open_folder(anchored, ".", 0);
    return open_folder(AT_FDCWD, path, 0);
}
int folder_open_at(int dir, const char* name) { return open_folder(dir, name, O_NOFOLLOW); }

// Goes through seam_open_at, which refuses anything but a regular file and attaches the descriptor
// to the page cache.
int file_open_read_at(int dir, const char* name) { return seam_open_at(dir, name, O_RDONLY, 0, {}); }
int file_open_at(int dir, const char* name) { return seam_open_at(dir, name, O_RDWR, 0, {}); }

// If like's ownership cannot be applied, open_with unlinks the new file again, so a failure leaves
// no empty file behind.
int file_create_at(int dir, const char* name, const FileOwnership& like) {
    return seam_open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0666, like);
}

int file_rename_at(int fromDir, const char* from, int toDir, const char* to) {
    return seam_call(FileOp::Rename, named(fromDir, from), [&] { return ::renameat(fromDir, from, toDir, to); });
}

// The kernel checks the target and renames in one step, so no one can take the name in between.
int file_rename_new_at(int fromDir, const char* from, int toDir, const char* to) {
    return seam_call(FileOp::Rename, named(fromDir, from),
                     [&] { return ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE); });
}

int file_unlink_at(int dir, const char* name) {
    return seam_call(FileOp::Delete, named(dir, name), [&] { return ::unlinkat(dir, name, 0); });
}

int folder_make_at(int dir, const char* name, unsigned mode) {
    return seam_call(FileOp::MakeFolder, named(dir, name),
                     [&] { return ::mkdirat(dir, name, static_cast<mode_t>(mode)); });
}

// Works depth first and keeps one descriptor open per level. A name that is a link fails to open
// here, so the link stays.
int folder_remove_at(int dir, const char* name) {
    const int sub = folder_open_at(dir, name);
    if (sub < 0) return -1;
    int result = 0;
    std::vector<std::string> names;
    // A listing that breaks off still leaves the names read so far, and those are removed before
    // -1 is returned.
    if (!folder_names(sub, names)) result = -1;
    for (const std::string& n : names) {
        struct stat st;
        // The stat does not follow links, so a link to a folder is unlinked, not entered. An entry
        // that cannot be examined also goes to unlink, which reports the failure.
        const bool folder = file_stat_at(sub, n.c_str(), st) && S_ISDIR(st.st_mode);
        const int rc = folder ? folder_remove_at(sub, n.c_str()) : file_unlink_at(sub, n.c_str());
        if (rc != 0) result = -1;
    }
    file_close(sub);
    // Only an empty folder can be removed, so an entry left behind above makes this fail too.
    if (seam_call(FileOp::Delete, named(dir, name), [&] { return ::unlinkat(dir, name, AT_REMOVEDIR); }) != 0)
        result = -1;
    return result;
}

int folder_sync(int dir) {
    return seam_call(FileOp::SyncFolder, named(dir, "."), [&] { return ::fsync(dir); });
}

// Listing does not pass through the seam: it is neither counted nor recorded as the last failure.
bool folder_names(int dir, std::vector<std::string>& names) {
    names.clear();
    // A descriptor of its own: closedir closes it, and reading moves its position.
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        ::close(copy);
        return false;
    }
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    // Taken before closedir, which may change errno.
    const bool ok = errno == 0;
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return ok;
}

bool file_stat_at(int dir, const char* name, struct stat& st) {
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int file_set_attributes(int fd, const struct stat& like, bool owner, bool times) {
    return seam_call(FileOp::Owner, seam_fd_path(fd), [&] {
        // The owner goes before the mode, because a chown can clear the set-user-ID and
        // set-group-ID bits.
        if (owner && ::fchown(fd, like.st_uid, like.st_gid) != 0) return -1;
        // The mask drops the file type: 0100644 becomes 0644.
        if (::fchmod(fd, like.st_mode & 07777) != 0) return -1;
        if (!times) return 0;
        const timespec when[2] = {like.st_atim, like.st_mtim};
        return ::futimens(fd, when);
    });
}

int file_close_with_attributes(int fd, const struct stat& like, bool owner) {
    // The page cache lets its last pages go first (they may cut the file back to its length,
    // which sets its time).
    if (pagecache::detach(fd) != 0) {
        seam_note_failure(FileOp::WriteBack, seam_fd_path(fd));
        file_close(fd);
        return -1;
    }
    const int given = file_set_attributes(fd, like, owner, true);
    // Saved because file_close may record a failure of its own; the earlier one is put back so
    // that the first cause is told.
    const FileFailure why = file_last_failure();
    const int closed = file_close(fd);
    if (given != 0) file_restore_failure(why);
    return given == 0 && closed == 0 ? 0 : -1;
}

std::string unpredictable_name(const std::string& prefix) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[12];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop continues from
    // what it has.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            // No source of randomness: the clock's nanoseconds, as a last resort (the names are
            // still created exclusively, so a guess only makes the creation fail).
            timespec t{};
            ::clock_gettime(CLOCK_REALTIME, &t);
            // Bytes already drawn are kept. The rest repeat the low four bytes of the nanoseconds:
            // for 0x12345678, index 4 gets 0x78 and index 5 gets 0x56.
            for (size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t.tv_nsec >> (i % 4 * 8));
            break;
        }
    }
    std::string out = prefix;
    // sizeof counts the closing NUL, hence the minus one: 62 characters. A byte of 200 gives index
    // 14, the letter o.
    for (unsigned char b : bytes) out += kLetters[b % (sizeof kLetters - 1)];
    return out;
}
