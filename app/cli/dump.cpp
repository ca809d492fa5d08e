/*
 * Opens the record file first, takes a shared lock and prints its header, then uses the index
 * definitions in its first record to find the index files and dumps each in turn. The same facts
 * go either to the text stream or into a JSON document, which is filled on leaving, so an early
 * return still yields what was gathered. A failure to open, lock or read the record file's header
 * ends the dump; one on an index file sets the status, and the loop goes on with the next.
 */
#include "app/cli/dump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/check/check.h"
#include "app/cli/name_text.h"
#include "app/core/mailset.h"
#include "btree/check_content.h"
#include "btree/layout.h"
#include "platform/files/dosfile.h"
#include "platform/files/handle.h"
#include "platform/files/lock.h"

using namespace layout;

namespace {

// The header's fileName, its bytes outside printable ASCII shown as '?'.
std::string header_name(const unsigned char* h) {
    // Zeroed and one byte longer than the field, so the text is terminated even when the field in
    // the file holds no null. The loop copies at most kFileNameField - 1 characters.
    char name[kFileNameField + 1] = {};
    for (int i = 0; i < kFileNameField - 1 && h[kFileName + i] != 0; ++i) {
        const unsigned char c = h[kFileName + i];
        name[i] = c >= 32 && c < 127 ? static_cast<char>(c) : '?';
    }
    return name;
}

// Holds the same fields under the same names as header_fields prints, so a field added to one
// belongs in the other too. h must point to a whole header.
nlohmann::json header_json(const unsigned char* h) {
    return {{"keyLen", get16(h + kKeyLen)},       {"type", get16(h + kType)},
            {"order", get16(h + kOrder)},         {"recLen", get16(h + kRecLen)},
            {"modified", get16(h + kModified)},   {"recsUsed", get32(h + kRecsUsed)},
            {"keyCount", get32(h + kKeyCount)},   {"freeHead", get32(h + kFreeHead)},
            {"root", get32(h + kRoot)},           {"depth", get16(h + kDepth)},
            {"dupFlag", get16(h + kDupFlag)},     {"dupSerial", get32(h + kDupSerial)},
            {"openCount", get16(h + kOpenCount)}, {"fileName", header_name(h)}};
}

// The file name comes through header_name, so no control byte from the file reaches the output as
// it is.
void header_fields(const unsigned char* h, std::ostream& out) {
    const std::string name = header_name(h);
    out << "  keyLen " << get16(h + kKeyLen) << ", type " << get16(h + kType) << ", order " << get16(h + kOrder)
        << ", recLen " << get16(h + kRecLen) << ", modified " << get16(h + kModified) << "\n"
        << "  recsUsed " << get32(h + kRecsUsed) << ", keyCount " << get32(h + kKeyCount) << ", freeHead "
        << get32(h + kFreeHead) << ", root " << get32(h + kRoot) << ", depth " << get16(h + kDepth) << "\n"
        << "  dupFlag " << get16(h + kDupFlag) << ", dupSerial " << get32(h + kDupSerial) << ", openCount "
        << get16(h + kOpenCount) << ", fileName \"" << name << "\"\n";
}

// How the read of a header went: why, when it was not read.
struct HeaderRead {
    bool read = false;      // the 198 bytes were read
    bool tooShort = false;  // the file is shorter than its header (why says so)
    std::string why;        // "cannot be opened for reading: REASON", "the header cannot be read: REASON"
};

// The first 198 bytes of a file and its length.
HeaderRead read_header(const std::string& path, unsigned char* h, int64_t& length) {
    const int fd = file_open_read(path.c_str());
    if (fd < 0) return {false, false, std::string("cannot be opened for reading: ") + std::strerror(errno)};
    const int32_t got = file_pread(fd, h, kHeaderSize, 0);
    // Kept at once, because getting the length and closing the file may change errno before the
    // reason is put into words.
    const int err = errno;
    // Set before the result of the read is judged, so the caller can still tell the size of a file
    // too short for its header. When the open fails, length keeps the caller's value.
    length = file_length(fd);
    file_close(fd);
    if (got < 0) return {false, false, std::string("the header cannot be read: ") + std::strerror(err)};
    if (got < kHeaderSize) return {false, true, "shorter than its " + std::to_string(kHeaderSize) + "-byte header"};
    return {true, false, ""};
}

}  // namespace

int dump_base(const std::string& base, std::ostream& lines, std::ostream& err, nlohmann::json* json) {
    // With JSON the same facts fill the document, and the lines go nowhere.
    std::ostream none(nullptr);
    std::ostream& out = json != nullptr ? none : lines;
    nlohmann::json files = nlohmann::json::array();
    nlohmann::json errorLine;
    // Its destructor copies files and errorLine into the document on every return path. It refers
    // to both, so it has to be declared after them: locals are destroyed in reverse order, and
    // both still exist when it runs.
    struct Fill {
        nlohmann::json* doc;
        nlohmann::json& files;
        nlohmann::json& error;
        ~Fill() {
            if (doc == nullptr) return;
            (*doc)["files"] = files;
            (*doc)["error"] = error;
        }
    } filled{json, files, errorLine};
    const std::string dt = base + ".DT";
    unsigned char h[kHeaderSize];
    int64_t length = 0;
    // Writes each failure to err but keeps only the first for the JSON "error". It returns the
    // failed status, so a caller can return it directly or store it and go on.
    auto fail = [&](const std::string& file, const std::string& why) {
        const std::string line = file + ": dumping: " + why;
        if (errorLine.is_null()) errorLine = line;
        err << escaped(line) << '\n' << std::flush;
        return kStatusFailed;
    };
    if (!file_exists(dt.c_str())) return fail(dt, "does not exist");
    if (const std::string kind = special_file_kind(dt); !kind.empty()) return fail(dt, not_regular_finding(kind));
    if (const std::string kind = hard_link_kind(dt); !kind.empty()) return fail(dt, not_regular_finding(kind));
    // Held to the end, as the check holds it: a repair rewrites the header under an exclusive
    // lock, and a dump meanwhile would print it half done.
    const FileHandle guard(file_open_read(dt.c_str()));
    if (!guard) return fail(dt, std::string("cannot be opened for reading: ") + std::strerror(errno));
    if (file_lock(guard.get(), LockMode::Shared) == LockResult::InUse)
        return fail(dt, "File is in use by another program.");
    if (const HeaderRead r = read_header(dt, h, length); !r.read)
        return fail(dt, r.tooShort ? "not a record file: " + r.why : r.why);
    const int16_t reclen = get16(h + kRecLen);
    out << escaped(dt) << ": " << length << " bytes\n";
    header_fields(h, out);
    files.push_back({{"file", dt}, {"bytes", length}, {"header", header_json(h)}});
    // Refers to an element inside the files array. The push_back calls in the index loop may move
    // the elements, so every use of dtJson has to come before that loop.
    nlohmann::json& dtJson = files.back();
    // With a record length of zero or below there is nothing to divide by and no record 1 to read.
    // The dump ends with the header alone, and that is no failure.
    if (reclen <= 0) return 0;
    // Only whole records count as slots. With the 198-byte header and records of 100 bytes, a file
    // of 548 bytes has 350 after the header: 3 slots and 50 partial bytes.
    const int64_t slots = (length - kHeaderSize) / reclen;
    out << "  slots " << slots << ", partial bytes " << (length - kHeaderSize) % reclen << "\n";
    dtJson["slots"] = slots;
    dtJson["partial_bytes"] = (length - kHeaderSize) % reclen;
    std::vector<unsigned char> rec1(static_cast<size_t>(reclen));
    const int fd = file_open_read(dt.c_str());
    // Record 1 starts right after the header and must be there in full; a short read counts as
    // missing, as does a file that cannot be opened this second time.
    const bool have1 = fd >= 0 && slots >= 1 && file_pread(fd, rec1.data(), reclen, kHeaderSize) == reclen;
    if (fd >= 0) file_close(fd);
    if (!have1 || reclen < 2) {
        out << "  record 1: missing\n";
        dtJson["record1"] = nullptr;
        return 0;
    }
    const DefinitionList defs = read_definitions(rec1.data(), reclen);
    out << "  record 1: index count " << defs.count << "\n";
    nlohmann::json definitions = nlohmann::json::array();
    for (const IndexDefinition& d : defs.entries) {
        out << "  index " << d.k << ": start " << d.start << ", key length " << d.keylen << ", type " << d.type << "\n";
        definitions.push_back({{"index", d.k}, {"start", d.start}, {"key_length", d.keylen}, {"type", d.type}});
    }
    dtJson["record1"] = {{"index_count", defs.count}, {"indexes", definitions}};
    int status = kStatusClean;
    // All entries were listed above, but only the first defs.defined of them have their index file
    // looked up.
    for (size_t i = 0; i < defs.defined; ++i) {
        const std::string name = index_file_name(base, defs.entries[i].k);
        unsigned char ih[kHeaderSize];
        int64_t ilength = 0;
        if (const std::string kind = special_file_kind(name); !kind.empty()) {
            // Nothing sets status back to clean, so a good index file later in the loop does not
            // hide this failure.
            status = fail(name, not_regular_finding(kind));
            continue;
        }
        // A missing or short index file is what the dump shows; one that cannot be read fails.
        if (!file_exists(name.c_str())) {
            out << escaped(name) << ": missing\n";
            files.push_back({{"file", name}, {"missing", true}});
            continue;
        }
        if (const HeaderRead r = read_header(name, ih, ilength); !r.read) {
            if (r.tooShort) {
                out << escaped(name) << ": " << ilength << " bytes, " << r.why << "\n";
                files.push_back({{"file", name}, {"bytes", ilength}, {"short", true}});
            } else {
                status = fail(name, r.why);
            }
            continue;
        }
        out << escaped(name) << ": " << ilength << " bytes\n";
        header_fields(ih, out);
        IndexContent content;
        ndxCheckContent(name.c_str(), content, false);
        const CheckReport& r = content.report;
        // Keys as a share of the room in all nodes: two nodes holding kMaxEntries keys between
        // them give 50.0%. A tree without nodes gives 0 instead of a division by zero.
        const double fill = r.nodes > 0 ? 100.0 * r.keys / (static_cast<double>(r.nodes) * kMaxEntries) : 0.0;
        char line[160];
        std::snprintf(line, sizeof line,
                      "  tree depth %d, nodes %d, keys %d, fill %.1f%%, free records %d, faults %zu\n", r.height,
                      r.nodes, r.keys, fill, r.freeRecords, r.faults.size());
        out << line;
        // The document keeps fill unrounded, where the line shows one decimal. Faults are only
        // counted here and leave the status as it is.
        files.push_back({{"file", name},
                         {"bytes", ilength},
                         {"header", header_json(ih)},
                         {"tree",
                          {{"depth", r.height},
                           {"nodes", r.nodes},
                           {"keys", r.keys},
                           {"fill", fill},
                           {"free_records", r.freeRecords},
                           {"faults", r.faults.size()}}}});
    }
    return status;
}
