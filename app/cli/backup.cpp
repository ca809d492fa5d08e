#include "app/cli/backup.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/core/mailset.h"
#include "platform/files/dosfile.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kCopyChunk = 1 << 20;

}  // namespace

// The copy goes through the file layer like every other transfer, and reaches the disk
// before the repair may overwrite the files of the set (or a restore rename it into place).
std::string copy_file_synced(const fs::path& from, const fs::path& to) {
    auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    const int in = file_open_read(from.c_str());
    if (in < 0) return failed("cannot open " + from.string());
    const int out = file_create(to.c_str());
    if (out < 0) {
        const std::string why = failed("cannot create " + to.string());
        file_close(in);
        return why;
    }
    std::vector<unsigned char> buf(static_cast<size_t>(kCopyChunk));
    std::string why;
    for (;;) {
        const int32_t got = file_read(in, buf.data(), kCopyChunk);
        if (got < 0) {
            why = failed("cannot read " + from.string());
            break;
        }
        if (got == 0) break;
        if (file_write(out, buf.data(), got) != got) {
            why = failed("cannot write " + to.string());
            break;
        }
    }
    if (why.empty() && file_sync(out) != 0) why = failed("cannot write " + to.string());
    if (file_close(out) != 0 && why.empty()) why = failed("cannot write " + to.string());
    file_close(in);
    if (!why.empty()) return why;
    // The copy carries the time the file was last changed, so that it tells when that was.
    std::error_code ec;
    const fs::file_time_type when = fs::last_write_time(from, ec);
    if (!ec) fs::last_write_time(to, when, ec);
    if (ec) return "cannot keep the modification time of " + to.string() + ": " + ec.message();
    return "";
}

std::string backup_folder_name(const std::string& base) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return base + ".backup-" + stamp;
}

std::string backup_base(const std::string& base, std::string& folder) {
    fs::path dir = fs::path(base).parent_path();
    if (dir.empty()) dir = ".";
    const std::string leaf = fs::path(base).filename().string();
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (role_in_set(it->path().filename().string(), leaf) != kNotInSet && it->is_regular_file())
            files.push_back(it->path());
    if (ec) return "cannot list " + dir.string() + ": " + ec.message();
    // A name already taken is passed over; create_directory tells that apart from a failure.
    const std::string wanted = folder;
    for (int n = 2;; ++n) {
        if (fs::create_directory(folder, ec)) break;
        if (ec) return "cannot make the folder " + folder + ": " + ec.message();
        if (n > 999) return "cannot make the folder " + wanted + ": every name up to -999 is taken";
        folder = wanted + "-" + std::to_string(n);
    }
    for (const fs::path& f : files) {
        std::string why = copy_file_synced(f, fs::path(folder) / f.filename());
        if (!why.empty()) {
            fs::remove_all(folder, ec);
            return why;
        }
    }
    return "";
}
