#pragma once
// The two lists a backup folder holds beside its copies:
//  - MANIFEST, written last when the backup is made: each copy's name, size and SHA-256. A
//    folder without it, or with copies that differ from it, is no whole backup.
//  - REPAIRED, written when the repair that took the backup has ended: each file of the set as
//    that repair left it (name, size, modification time, SHA-256), so that a restore can tell
//    whether the mail system has written to the set since.
// Both are text, one file a line; names are written with bytes below 0x21, 0x7F and '%' as
// %XX, so that any name fits on its line.
#include <cstdint>
#include <string>
#include <vector>

constexpr const char* kManifestName = "MANIFEST";
constexpr const char* kRepairedName = "REPAIRED";

struct ListedFile {
    std::string name;
    int64_t size = 0;
    int64_t mtimeNs = 0;  // REPAIRED only
    std::string sha256;
};

// The text of each list, and the lists read back from it (false for text that is not one). The
// manifest also names the folder the set was in (absolute), for a backup kept elsewhere.
std::string manifest_text(const std::vector<ListedFile>& files, const std::string& setFolder);
bool parse_manifest(const std::string& text, std::vector<ListedFile>& files, std::string& setFolder);
std::string repaired_text(const std::vector<ListedFile>& files);
bool parse_repaired(const std::string& text, std::vector<ListedFile>& files);

// Reads the open file fd from its start to its end through the file layer: its size and
// SHA-256. false when a read fails (file_last_failure tells why).
bool digest_file(int fd, int64_t& size, std::string& sha256);
// Reads a small file (a list) name inside the open folder dir whole; false when it cannot.
bool read_small_file(int dir, const std::string& name, std::string& text);
