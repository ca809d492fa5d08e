#include "app/cli/line_output.h"

#include <cstring>

#include "platform/files/dosfile.h"

std::string shown_path(const std::string& path, const std::string& startDir) {
    const std::string dir = startDir + "/";
    if (!startDir.empty() && path.compare(0, dir.size(), dir) == 0) return path.substr(dir.size());
    return path;
}

std::string system_reason(const std::string& startDir) {
    const FileFailure f = file_last_failure();
    if (f.err == 0) return "(no system error: the content of the file)";
    return std::string("(") + file_op_verb(f.op) + " " + shown_path(f.path, startDir) + ": " + std::strerror(f.err) +
           ")";
}
