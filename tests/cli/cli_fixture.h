#pragma once
// Shared pieces of the command-line tests: a run of the command line captured as text, the
// folders in a folder, and direct patches of file bytes that give a set exactly one kind of
// damage.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "tests/app/fixture.h"
#include "tests/support/format.h"

namespace clitest {

struct Run {
    int status;
    std::string out, err;
    // The output's lines.
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

inline Run run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = cli_run(args, out, err, false);
    return {status, out.str(), err.str()};
}

// The copies of a backup folder: its files without the manifest and the list of the set as
// repaired.
inline apptest::Files backup_copies(const std::filesystem::path& dir) {
    apptest::Files f = apptest::files_in(dir);
    f.erase("MANIFEST");
    f.erase("REPAIRED");
    return f;
}

// The folders in a folder.
inline std::vector<std::filesystem::path> folders_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_directory()) out.push_back(e.path());
    return out;
}

inline void put_bytes(const std::string& path, size_t at, const std::vector<unsigned char>& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f) << path;
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f) << path;
}

using testsupport::le16b;
using testsupport::le32b;

}  // namespace clitest
