/*
 * Builds FileStatus values and turns them into one line of text. A status carries either an
 * operation with an errno, set by failed and last, or a reason in words, set by refused; message
 * picks the wording by whether that reason is empty.
 */
#include "platform/files/status.h"

#include <cerrno>
#include <cstring>

namespace {

// The operation as the failure is told: "cannot open A", "cannot rename A".
const char* verb_for(FileOp op) {
    switch (op) {
        case FileOp::Read: return "read";
        case FileOp::Write: return "write";
        case FileOp::Seek: return "seek in";
        case FileOp::Flush: return "sync";
        case FileOp::Close: return "close";
        case FileOp::Open: return "open";
        case FileOp::Delete: return "remove";
        case FileOp::Fill: return "read";
        case FileOp::WriteBack: return "write";
        case FileOp::Lock: return "lock";
        case FileOp::Rename: return "rename";
        case FileOp::MakeFolder: return "make the folder";
        case FileOp::SyncFolder: return "sync the folder";
        case FileOp::Owner: return "keep the owner and mode of";
        // Count stands for no particular operation and is worded "use".
        case FileOp::Count: break;
    }
    return "use";
}

}  // namespace

FileStatus FileStatus::failed(FileOp op, std::string path, int err) {
    FileStatus s;
    s.failed_ = true;
    s.op_ = op;
    s.err_ = err;
    s.path_ = std::move(path);
    return s;
}

FileStatus FileStatus::last(const std::string& path) {
    const FileFailure f = file_last_failure();
    // With no errno recorded, path "A" is told as "cannot use A:" and the system's text for EIO.
    if (f.err == 0) return failed(FileOp::Count, path, EIO);
    // The caller's path, if given, replaces the recorded one; operation and errno stay as
    // recorded.
    return failed(f.op, path.empty() ? f.path : path, f.err);
}

FileStatus FileStatus::refused(std::string path, std::string why) {
    FileStatus s;
    s.failed_ = true;
    s.path_ = std::move(path);
    s.why_ = std::move(why);
    return s;
}

std::string FileStatus::message() const {
    if (!failed_) return "";
    // A refusal names no operation, so op_ and err_ keep their defaults and are not read here.
    if (!why_.empty()) return path_ + ": " + why_;
    return std::string("cannot ") + verb_for(op_) + " " + path_ + ": " + std::strerror(err_);
}
