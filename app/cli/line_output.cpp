/*
 * Shows paths below the start folder without it: from /a, /a/b.DT becomes b.DT.
 */
#include "app/cli/line_output.h"

std::string shown_path(const std::string& path, const std::string& startDir) {
    const std::string dir = startDir + "/";
    if (!startDir.empty() && path.compare(0, dir.size(), dir) == 0) return path.substr(dir.size());
    return path;
}
