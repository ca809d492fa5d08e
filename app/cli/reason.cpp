#include "app/cli/reason.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/cli/line_output.h"
#include "app/core/mailset.h"

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// What a failing call of each kind did not do to its file.
const char* what_failed(FileOp op) {
    switch (op) {
        case FileOp::Open: return "cannot be opened for writing";
        case FileOp::Read:
        case FileOp::Fill: return "cannot be read";
        case FileOp::Write:
        case FileOp::WriteBack: return "cannot be written";
        case FileOp::Seek: return "cannot be read or written at the place needed";
        case FileOp::Flush: return "cannot be written to the disk";
        case FileOp::Close: return "cannot be closed";
        case FileOp::Delete: return "cannot be deleted";
        case FileOp::Lock: return "cannot be locked";
        case FileOp::Rename: return "cannot be renamed";
        case FileOp::MakeFolder: return "cannot be created";
        case FileOp::SyncFolder: return "cannot have its folder written to the disk";
        case FileOp::Owner: return "cannot be given its owner and mode";
        case FileOp::Count: break;
    }
    return "cannot be used";
}

// The failing call's file named as the set is given: "sub/MAIL.nx1" for the absolute path of
// an index of the base "sub/MAIL".
std::string file_as_given(const std::string& base, const std::string& path, const std::string& startDir) {
    namespace fs = std::filesystem;
    const std::string leaf = fs::path(path).filename().string();
    const std::string baseLeaf = fs::path(base).filename().string();
    if (leaf.size() > baseLeaf.size() && leaf[baseLeaf.size()] == '.' &&
        same_name_ignoring_case(leaf.substr(0, baseLeaf.size()), baseLeaf))
        return base.substr(0, base.size() - baseLeaf.size()) + leaf;
    return shown_path(path, startDir);
}

// A number that follows `after` in text ("record 1545" of "Insert failed on record 1545.").
std::string number_after(const std::string& text, const char* after) {
    const size_t at = text.find(after);
    if (at == std::string::npos) return "";
    size_t from = at + std::strlen(after), to = from;
    while (to < text.size() && (std::isdigit(static_cast<unsigned char>(text[to])) != 0 || text[to] == '-')) ++to;
    return text.substr(from, to - from);
}

// The repair's message, when no file call failed, as what is wrong with the content.
std::string content_reason(const std::string& base, const std::string& file, const std::string& m) {
    const std::string dt = base + ".DT";
    if (starts_with(m, "File doesn't exist")) return dt + ": does not exist";
    if (starts_with(m, "lioBadOpen()")) return dt + ": cannot be opened as a record file";
    if (starts_with(m, "File is in use")) return dt + ": in use by another program";
    if (starts_with(m, "Bad record length"))
        return dt + ": its header gives an impossible record length (" + number_after(m, "(") + ")";
    if (starts_with(m, "Record count failed")) return file + ": its length cannot be found";
    if (starts_with(m, "Delete list rebuild failed"))
        return dt + ": the chain of deleted records cannot be rebuilt: the file is damaged beyond recovery";
    if (starts_with(m, "Read failed on record")) return dt + ": record " + number_after(m, "#") + " cannot be read";
    if (starts_with(m, "Insert failed on record"))
        return file + ": the key of record " + number_after(m, "record ") + " cannot be added";
    if (starts_with(m, "Index creation failed")) return file + ": cannot be created";
    if (starts_with(m, "Index file open failed")) return file + ": cannot be opened";
    if (starts_with(m, "Index close failed")) return file + ": cannot be closed";
    if (starts_with(m, "ISAM header read failed")) return dt + ": record 1, which defines the indexes, cannot be read";
    if (starts_with(m, "Unreasonable index count"))
        return dt + ": record 1 defines " + number_after(m, "(") + " indexes (1 to 10 can be)";
    if (starts_with(m, "Root file name not ISAM file"))
        return dt + ": the name in its header is not that of a record file";
    if (starts_with(m, "Index build failed on index")) return base + ".nx" + number_after(m, "index ") + ": cannot be built";
    if (starts_with(m, "Index rebuild failed")) return base + ": the indexes cannot be built";
    if (starts_with(m, "File close failed")) return dt + ": the repaired header cannot be written";
    // A definition of record 1 that breaks a rule of the file library, in the check's words.
    std::string text = m;
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return file + ": " + text;
}

}  // namespace

std::string plain_failure(const std::string& base, const std::string& file, const std::string& message,
                          const FileFailure& failed, const std::string& startDir) {
    if (failed.err == 0) return content_reason(base, file, message);
    // Opening for reading fails only where the check, which reads, has failed first.
    // An index file is opened to be created: one that is there already (a link planted since the
    // old one was deleted) means it could not be created.
    const char* what = failed.op == FileOp::Open && failed.err == EEXIST ? "cannot be created" : what_failed(failed.op);
    return file_as_given(base, failed.path, startDir) + ": " + what + ": " + std::strerror(failed.err);
}

std::string file_of_step(const std::string& base, const std::string& step) {
    for (const char* prefix : {"opening ", "counting the records of ", "building ", "writing the header of "})
        if (starts_with(step, prefix)) return step.substr(std::strlen(prefix));
    return base + ".DT";
}
