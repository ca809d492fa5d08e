// DOS names ignore letter case; files copied from DOS disks keep whatever case they had.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/files/dosfile.h"
#include "platform/files/seam.h"

namespace {


bool copy_out(const std::string& s, char* out, size_t size) {
    // size has to cover the terminating NUL; when it does not, out is left untouched.
    if (s.size() + 1 > size) return false;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

}  // namespace

// dir keeps its trailing slash, so dir plus a name is again a usable path: "a/b.txt" gives "a/"
// and "b.txt", "b.txt" gives "" and "b.txt", and "a/" gives an empty base.
void split_path(const char* path, std::string& dir, std::string& base) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        dir.clear();
        base = path;
    } else {
        dir.assign(path, static_cast<size_t>(slash - path + 1));
        base = slash + 1;
    }
}

template <typename F>
void for_each_case_match(const char* path, F&& f) {
    std::string dir, base;
    split_path(path, dir, base);
    if (base.empty()) return;
    std::string leaf;
    const int anchored = seam_anchor(path, leaf);
    DIR* d = nullptr;
    if (anchored == AT_FDCWD) {
        d = opendir(dir.empty() ? "." : dir.c_str());
    } else if (const int fd = ::openat(anchored, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        // On success the stream owns fd and closedir closes it; on failure fd is still ours to
        // close. The anchored descriptor itself stays open either way.
        d = ::fdopendir(fd);
        if (d == nullptr) ::close(fd);
    }
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        if (file_names_equal(e->d_name, base.c_str())) f(dir + e->d_name, std::string(e->d_name));
    }
    closedir(d);
}

bool file_resolve(const char* path, char* out, size_t size) {
    if (path == nullptr || size == 0) return false;
    const size_t len = std::strlen(path);
    if (len + 1 > size) {
        out[0] = '\0';
        return false;
    }
    // out starts as the path as given, so when nothing matches the caller gets false but still has
    // a usable name.
    std::memcpy(out, path, len + 1);
    struct stat st;
    std::string leaf;
    const int dir = seam_anchor(path, leaf);
    // The exact spelling wins over other cases of the name, and the folder is read only when it is
    // missing.
    if (::fstatat(dir, leaf.c_str(), &st, 0) == 0) return true;
    std::string best, bestName;
    for_each_case_match(path, [&](const std::string& full, const std::string& name) {
        // readdir gives no fixed order, so the smallest name in byte order is taken: of "MAIL.DAT"
        // and "mail.dat" it is always "MAIL.DAT".
        if (bestName.empty() || name < bestName) {
            best = full;
            bestName = name;
        }
    });
    if (best.empty()) return false;
    return copy_out(best, out, size);
}

int file_exists(const char* path) {
    char name[kMaxResolvedPath];
    return file_resolve(path, name, sizeof name) ? 1 : 0;
}

// Removes every file whose name matches in any case, going on after a failure; -1 means that
// nothing matched or that at least one removal failed.
int file_delete(const char* path) {
    if (path == nullptr) return -1;
    // Collected first: a directory changed while it is read may skip or repeat entries.
    std::vector<std::string> names;
    for_each_case_match(path, [&](const std::string& full, const std::string&) { names.push_back(full); });
    if (names.empty()) return -1;
    int result = 0;
    for (const std::string& n : names)
        if (seam_unlink(n.c_str()) != 0) result = -1;
    return result;
}

// Folds only A to Z, whatever the locale; bytes above 127 must be identical.
bool file_names_equal(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    // The loop stops at the end of the shorter name, so this is true only when both have ended.
    return *a == *b;
}
