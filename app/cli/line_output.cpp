#include "app/cli/line_output.h"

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
