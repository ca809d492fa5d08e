// A folder of a test's own under /tmp, made when the object is and removed with everything in
// it when the object goes, also when an assertion ends the test early.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

class ScratchDir {
public:
    // /tmp/<prefix>XXXXXX, a name no other test or run can share.
    explicit ScratchDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix;
        tmpl += "XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = tmpl;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace testsupport
