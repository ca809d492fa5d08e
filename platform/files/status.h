#pragma once
// The result of a call of the file layer, or of a step of the application made of such calls:
// success, or what failed, on which file and for which reason. A reason is the system's (errno)
// or, for a refusal the system did not make, a text ("is a symbolic link").
#include <string>

#include "platform/files/dosfile.h"

class FileStatus {
public:
    FileStatus() = default;  // success
    static FileStatus success() { return {}; }
    // op on path failed with the system's error err.
    static FileStatus failed(FileOp op, std::string path, int err);
    // The last failure of this thread's calls of the file layer (file_last_failure); a
    // failure without an errno recorded is told as an I/O error on path.
    static FileStatus last(const std::string& path = "");
    // A refusal of the application's own: path and why ("is a symbolic link").
    static FileStatus refused(std::string path, std::string why);

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    FileOp op() const { return op_; }
    int err() const { return err_; }
    const std::string& path() const { return path_; }
    // "cannot rename A: No such file or directory", "A: is a symbolic link"; "" on success.
    std::string message() const;
    // The same status told about another path (a relative name in place of an absolute one).
    FileStatus on(std::string path) const {
        FileStatus s = *this;
        s.path_ = std::move(path);
        return s;
    }

private:
    bool failed_ = false;
    FileOp op_ = FileOp::Count;
    int err_ = 0;
    std::string path_;
    std::string why_;
};
