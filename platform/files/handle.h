#pragma once
// The one owner of a descriptor of the file layer: it closes the descriptor (file_close) when it
// goes out of scope, so that no path out of a function leaves one open.
#include <utility>

#include "platform/files/dosfile.h"

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
    FileHandle& operator=(FileHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Hands the descriptor over; this handle no longer closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and tells the result (file_close's 0 or -1; 0 when none was held): a caller
    // that must know whether the writes reached the file closes this way.
    int close() {
        const int fd = release();
        return fd < 0 ? 0 : file_close(fd);
    }
    // Closes the descriptor held (its result is not wanted) and takes fd instead.
    void reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) file_close(old);
    }

private:
    int fd_ = -1;
};
