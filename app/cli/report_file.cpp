/*
 * Puts a text in place of a file in one step, so that a reader of the path finds the old text or
 * the new one and no half of either. A failure on the way unlinks the temporary file and comes
 * back as a message.
 */
#include "app/cli/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

std::string write_report_file(const std::string& path, const std::string& text) {
    std::vector<char> temp(path.begin(), path.end());
    const std::string suffix = ".new-XXXXXX";
    temp.insert(temp.end(), suffix.begin(), suffix.end());
    temp.push_back('\0');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL: a name that exists, a link too, is never used
    if (fd < 0) return "cannot create a file beside " + path + ": " + std::strerror(errno);
    // The message is built first, because close and unlink may change errno.
    auto fail = [&](const char* what) {
        const std::string why = std::string(what) + " " + temp.data() + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp.data());
        return why;
    };
    // mkostemp creates the file with mode 0600, which would shut out other readers.
    if (::fchmod(fd, 0644) != 0) return fail("cannot set the mode of");
    for (size_t put = 0; put < text.size();) {
        const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot write");
        put += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("cannot sync");
    // Not through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const std::string why = std::string("cannot close ") + temp.data() + ": " + std::strerror(errno);
        ::unlink(temp.data());
        return why;
    }
    if (std::rename(temp.data(), path.c_str()) != 0) {
        const std::string why = "cannot rename " + std::string(temp.data()) + " to " + path + ": " + std::strerror(errno);
        ::unlink(temp.data());
        return why;
    }
    return "";
}
