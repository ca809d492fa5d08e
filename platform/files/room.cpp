// What a repair needs before it writes: that files can be created in a folder, and the room
// left on its file system. Neither transfers a byte of a mail file, so neither is counted or
// failed by the seam.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/files/dosfile.h"

namespace {

std::atomic<int64_t> g_free_space{-1};
std::atomic<unsigned> g_probe_counter{0};

std::string folder_or_here(const char* folder) {
    return folder == nullptr || folder[0] == '\0' ? std::string(".") : std::string(folder);
}

}  // namespace

int file_probe_create(const char* folder) {
    std::string path = folder_or_here(folder);
    if (path.back() != '/') path += '/';
    path += ".parcelon-probe-" + std::to_string(::getpid()) + "-" + std::to_string(g_probe_counter++);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    ::unlink(path.c_str());
    return 0;
}

int64_t file_free_space(const char* folder) {
    const int64_t injected = g_free_space.load();
    if (injected >= 0) return injected;
    struct statvfs st;
    if (::statvfs(folder_or_here(folder).c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

void file_inject_free_space(int64_t bytes) { g_free_space.store(bytes < 0 ? -1 : bytes); }
