/*
 * Writes and reads back the two text lists of a backup folder, and computes the digests they
 * carry. Both lists go through one parser and differ in their first line, the modification time
 * and the optional folder line. Names are escaped so that a line can be split at blanks. One
 * malformed line, or a missing "end", refuses the whole list.
 */
#include "app/cli/manifest.h"

#include <cstdio>
#include <sstream>

#include "app/core/sha256.h"
#include "platform/files/dosfile.h"
#include "platform/files/folders.h"
#include "platform/files/handle.h"

namespace {

// The parser compares the first line with the head exactly, so neither list passes for the other.
// Changing a head makes the lists already written unreadable.
constexpr const char* kManifestHead = "parcelon-repair backup manifest 1";
constexpr const char* kRepairedHead = "parcelon-repair set as repaired 1";
constexpr int32_t kChunk = 1 << 20;
constexpr size_t kMaxList = 1 << 16;

// "A B%" becomes "A%20B%25". The bytes are taken as unsigned, so those above 0x7F do not compare
// as negative and pass unchanged.
std::string escape(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c <= 0x20 || c == 0x7F || c == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool unescape(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must be there: in "A%2" the '%' is at 1 and the size is 3, so the name is
        // refused.
        if (i + 2 >= in.size()) return false;
        unsigned v = 0;
        if (std::sscanf(in.substr(i + 1, 2).c_str(), "%2x", &v) != 1) return false;
        out += static_cast<char>(v);
        i += 2;
    }
    return !out.empty();
}

bool is_digest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// On false, files may still hold the lines read before the bad one, so it is usable only after
// true.
bool parse(const std::string& text, const char* head, bool withTime, std::vector<ListedFile>& files,
           std::string* setFolder = nullptr) {
    files.clear();
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != head) return false;
    bool ended = false;
    while (std::getline(in, line)) {
        // "end" must be the last line: text cut off before it is refused, and so is text that goes
        // on after it.
        if (ended) return false;
        if (line == "end") {
            ended = true;
            continue;
        }
        // Without setFolder a "set" line falls through to the file fields and is refused there.
        if (setFolder != nullptr && line.rfind("set ", 0) == 0) {
            if (!unescape(line.substr(4), *setFolder)) return false;
            continue;
        }
        std::istringstream f(line);
        std::string tag, name;
        ListedFile l;
        if (!(f >> tag >> l.size) || tag != "file" || l.size < 0) return false;
        if (withTime && !(f >> l.mtimeNs)) return false;
        if (!(f >> l.sha256 >> name) || !is_digest(l.sha256) || !unescape(name, l.name)) return false;
        // A name in the folder itself: one that leads out of it (a list someone else wrote) is
        // no list of a backup.
        if (l.name.find('/') != std::string::npos || l.name == "." || l.name == "..") return false;
        std::string rest;
        if (f >> rest) return false;
        files.push_back(l);
    }
    return ended;
}

}  // namespace

std::string manifest_text(const std::vector<ListedFile>& files, const std::string& setFolder) {
    std::string s = std::string(kManifestHead) + "\n";
    if (!setFolder.empty()) s += "set " + escape(setFolder) + "\n";
    for (const ListedFile& f : files)
        s += "file " + std::to_string(f.size) + " " + f.sha256 + " " + escape(f.name) + "\n";
    return s + "end\n";
}

bool parse_manifest(const std::string& text, std::vector<ListedFile>& files, std::string& setFolder) {
    setFolder.clear();
    return parse(text, kManifestHead, false, files, &setFolder);
}

std::string repaired_text(const std::vector<ListedFile>& files) {
    std::string s = std::string(kRepairedHead) + "\n";
    // The order of the fields, with the time between size and digest, is the order in which parse
    // reads them.
    for (const ListedFile& f : files)
        s += "file " + std::to_string(f.size) + " " + std::to_string(f.mtimeNs) + " " + f.sha256 + " " +
             escape(f.name) + "\n";
    return s + "end\n";
}

bool parse_repaired(const std::string& text, std::vector<ListedFile>& files) {
    return parse(text, kRepairedHead, true, files);
}

// Starts from the beginning wherever fd stood, and leaves it open. The size is the sum of the
// bytes hashed, so size and digest describe the same bytes; sha256 is set only on success.
bool digest_file(int fd, int64_t& size, std::string& sha256) {
    if (file_seek(fd, 0, SEEK_SET) != 0) return false;
    std::vector<unsigned char> buf(static_cast<size_t>(kChunk));
    Sha256 h;
    size = 0;
    for (;;) {
        const int32_t got = file_read(fd, buf.data(), kChunk);
        if (got < 0) return false;
        if (got == 0) break;
        h.add(buf.data(), static_cast<size_t>(got));
        size += got;
    }
    sha256 = h.finish_hex();
    return true;
}

bool read_small_file(int dir, const std::string& name, std::string& text) {
    const FileHandle fd(file_open_read_at(dir, name.c_str()));
    if (!fd) return false;
    // One byte over the limit shows a file that is too long: 65536 bytes pass, while a read of
    // 65537 is refused instead of being cut.
    std::vector<char> buf(kMaxList + 1);
    const int32_t got = file_read(fd.get(), buf.data(), static_cast<int32_t>(buf.size()));
    if (got < 0 || static_cast<size_t>(got) > kMaxList) return false;
    text.assign(buf.data(), static_cast<size_t>(got));
    return true;
}
