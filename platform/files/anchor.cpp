// Folders opened once, and the names in them reached through that descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/files/folders.h"
#include "platform/files/seam.h"

namespace {

// Where the descriptors of anchored folders go: above those a run hands out, so that every
// other open is given the number it would be without them (the headers of the DOS format hold
// a file's descriptor).
constexpr int kAnchorLowest = 800;

struct Anchored {
    int fd = -1;
    int holders = 0;
};

std::mutex g_mutex;
std::map<std::string, Anchored> g_anchors;  // by the folder part of a name, as split_path gives it

}  // namespace

FolderAnchor::FolderAnchor(const std::string& folder) {
    std::string dir = folder;
    if (dir.empty()) return;  // the current folder: the process holds it already
    if (dir.back() != '/') dir += '/';
    std::lock_guard<std::mutex> lock(g_mutex);
    Anchored& a = g_anchors[dir];
    if (a.holders == 0) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int high = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, kAnchorLowest);
        if (fd >= 0) ::close(fd);
        if (high < 0) {
            g_anchors.erase(dir);
            return;
        }
        a.fd = high;
    }
    ++a.holders;
    key_ = dir;
}

FolderAnchor::~FolderAnchor() {
    if (key_.empty()) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_anchors.find(key_);
    if (it == g_anchors.end() || --it->second.holders > 0) return;
    ::close(it->second.fd);
    g_anchors.erase(it);
}

int seam_anchor(const char* path, std::string& name) {
    std::string dir;
    split_path(path, dir, name);
    if (!dir.empty()) {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_anchors.find(dir);
        if (it != g_anchors.end()) return it->second.fd;
    }
    name = path;
    return AT_FDCWD;
}

int seam_anchored_folder(const std::string& folder) {
    std::string dir = folder;
    if (dir.empty() || dir == ".") return -1;
    if (dir.back() != '/') dir += '/';
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_anchors.find(dir);
    return it == g_anchors.end() ? -1 : it->second.fd;
}
