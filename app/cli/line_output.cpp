#include "app/cli/line_output.h"

#include <cstring>

#include "platform/files/dosfile.h"

namespace {

// The folder the command line started in; failures name their files relative to it.
std::string g_startDir;

}  // namespace

void set_start_dir(const std::string& dir) { g_startDir = dir; }

std::string shown_path(const std::string& path) {
    const std::string dir = g_startDir + "/";
    if (!g_startDir.empty() && path.compare(0, dir.size(), dir) == 0) return path.substr(dir.size());
    return path;
}

std::string system_reason() {
    const FileFailure f = file_last_failure();
    if (f.err == 0) return "(no system error: the content of the file)";
    return std::string("(") + file_op_verb(f.op) + " " + shown_path(f.path) + ": " + std::strerror(f.err) + ")";
}
