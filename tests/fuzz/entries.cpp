// The fuzz targets: the check, the whole repair, the index calls and the salvage, each on a set
// unpacked from the input into a folder of its own, with a fresh library instance per input.
#include "tests/fuzz/entries.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/cli/cli.h"
#include "app/check/check.h"
#include "btree/btree.h"
#include "btree/isam.h"
#include "btree/layout.h"
#include "tools/mailgen.h"

namespace fs = std::filesystem;

namespace {

// 0 = the record file, 1 + k = index k; for the salvage, 11 + the same the sibling set OTHER.
using Files = std::map<int, std::vector<uint8_t>>;
// One record file and ten index files per set, so code 12 is 12 % 11 = 1, index 0 of the second
// set.
constexpr int kSetCodes = 11;

// Sets larger than this are skipped by the repair target: the repair of one is too slow to
// be worth an input, and the check target covers their layout.
constexpr int64_t kRepairMaxSlots = 4000;
// Caps the work of one navigation input; the loop there also ends when the bytes run out.
constexpr int kMaxCalls = 64;

// The folders this process makes for itself from a mkdtemp template, removed when it ends.
std::vector<std::string>& made_dirs() {
    // Local to the function so that it exists from the first call on, whichever folder is made
    // first.
    static std::vector<std::string> made;
    return made;
}

// Returns a folder with a unique name under `in`, or aborts: without it no input could run.
fs::path make_own_dir(const fs::path& in, const char* prefix) {
    std::string tmpl = (in / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X in place, so tmpl holds the real folder name from here on.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    // Registered once, while the list is still empty. The call to made_dirs() comes first and
    // builds the vector before atexit is reached; exit runs in reverse order, so the handler still
    // finds the vector alive.
    if (made_dirs().empty())
        std::atexit([] {
            // The error_code form keeps remove_all from throwing out of an exit handler, which
            // would terminate the process.
            std::error_code ec;
            for (const std::string& d : made_dirs()) fs::remove_all(d, ec);
        });
    made_dirs().push_back(tmpl);
    return fs::path(tmpl);
}

// Made at the first call and reused for each later input, so write_set has to empty it between
// inputs.
const fs::path& work_dir() {
    static const fs::path dir = make_own_dir(fs::temp_directory_path(), "parcelon-fuzz-");
    return dir;
}

// The temporary folder the salvage is given (TMPDIR), where the file library creates the header
// it copies: the process's own, beside the work folder, so that anything left there is seen.
const fs::path& salvage_temp_dir() {
    // Runs once. work_dir() is called before TMPDIR is changed, so the work folder is placed by
    // the original setting, and this one goes next to it rather than inside, where read_tree would
    // list it.
    static const fs::path dir = [] {
        const fs::path made = make_own_dir(work_dir().parent_path(), "parcelon-fuzz-tmp-");
        if (::setenv("TMPDIR", made.c_str(), 1) != 0) std::abort();
        return made;
    }();
    return dir;
}

// Maps a code to its name: 0 is MAIL.DT, 3 is MAIL.nx2, 11 is OTHER.DT and 14 is OTHER.nx2. The
// base must be picked before the modulo drops which set the code belongs to.
std::string file_name(int code) {
    const std::string base = code < kSetCodes ? "MAIL" : "OTHER";
    code %= kSetCodes;
    return code == 0 ? base + ".DT" : base + ".nx" + std::to_string(code - 1);
}

// sets: how many sets the codes name (the salvage's input holds two).
Files unpack(const uint8_t* data, size_t size, size_t* rest = nullptr, int sets = 1) {
    // Reads records until fewer than five bytes are left, the size of a code and its length. Any
    // input is accepted: an empty one gives no files, and a code that comes twice keeps the later
    // bytes.
    Files files;
    size_t at = 0;
    while (at + 5 <= size) {
        // The number of sets decides the wrap: byte 12 is code 1 for one set, but code 12,
        // OTHER.nx0, for two.
        const int code = data[at] % (kSetCodes * sets);
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(data[at + 1 + static_cast<size_t>(i)]) << (8 * i);
        at += 5;
        // A length past the end is cut to what is left: nine bytes that claim a file of 100 give
        // one of 4.
        const size_t n = std::min<size_t>(len, size - at);
        files[code].assign(data + at, data + at + n);
        at += n;
        if (rest != nullptr) break;  // the navigation target: one file, then its calls
    }
    // Where the first file ended, or 0 when the input was too short to hold one.
    if (rest != nullptr) *rest = at;
    return files;
}

// The inverse of unpack for one file, low byte of the length first: 300 bytes are announced as 44,
// 1, 0, 0.
void pack(std::vector<uint8_t>& out, int code, const std::vector<uint8_t>& bytes) {
    out.push_back(static_cast<uint8_t>(code));
    const auto len = static_cast<uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A file that cannot be opened reads as empty, so a caller cannot tell a missing file from an
// empty one.
std::vector<uint8_t> read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Empties the folder and writes the set into it.
void write_set(const Files& files) {
    // remove_all also takes folders, such as a backup left by the salvage before. With no files
    // given this only empties the folder, which the seed makers use.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work_dir(), ec)) fs::remove_all(e.path(), ec);
    for (const auto& [code, bytes] : files) {
        std::ofstream f(work_dir() / file_name(code), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
}

// Keyed by name, so comparing two results shows a file added or removed as well as one whose bytes
// changed.
std::map<std::string, std::vector<uint8_t>> read_set() {
    std::map<std::string, std::vector<uint8_t>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work_dir(), ec)) out[e.path().filename().string()] = read_all(e.path());
    return out;
}

// The path without an extension, as the command line and check_base are given it.
std::string base() { return (work_dir() / "MAIL").string(); }

// A fresh library instance for the length of one input.
struct Fresh {
    // The order of the two members matters: use is built from *db, and is destroyed before it.
    std::unique_ptr<isam::Isam> db = std::make_unique<isam::Isam>();
    isam::Use use{*db};
};

// The bytes a repair may change in the record file: the header, and the link of each record
// that carries the deleted-record marker. Empty when it kept to them.
std::string outside_header_and_links(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
    using namespace layout;
    // Compared first, since the loop below indexes both buffers with one position.
    if (before.size() != after.size())
        return "the record file's length changed from " + std::to_string(before.size()) + " to " +
               std::to_string(after.size());
    // Too short to hold a record length, so no byte of it may change.
    if (before.size() < static_cast<size_t>(kHeaderSize)) return before == after ? "" : "a short file changed";
    // Taken from the bytes before the repair: a length the repair rewrote in the header must not
    // move the record boundaries used here.
    const int16_t reclen = get16(before.data() + kRecLen);
    // Starting past the header is what allows any change inside it.
    for (size_t at = kHeaderSize; at < before.size(); ++at) {
        if (before[at] == after[at]) continue;
        // With a shorter record length no record gets the exemption, and each changed byte past
        // the header counts.
        if (reclen >= kDeletedMin) {
            // With records of 60 bytes, the byte 125 past the header is in record 2 counted from
            // 0, which starts at 120, at offset 5.
            const size_t rec = (at - kHeaderSize) / static_cast<size_t>(reclen);
            const size_t start = kHeaderSize + rec * static_cast<size_t>(reclen);
            const size_t off = at - start;
            // The record must lie whole in the file before its marker is looked at. The marker is
            // read from the old bytes, so a record that the repair itself marked as deleted gains
            // no exemption.
            if (start + static_cast<size_t>(reclen) <= before.size() && isDeleted(before.data() + start) &&
                off >= static_cast<size_t>(kDeletedLink) && off < static_cast<size_t>(kDeletedMin))
                continue;
        }
        return "byte " + std::to_string(at) + " of the record file changed";
    }
    return "";
}

// Used only to explain a failure: the findings of each file, then its summary line.
std::string report_text(const BaseReport& r) {
    std::string s;
    for (const FileReport& f : r.files) {
        for (const Finding& x : f.findings) s += f.name + ": " + x.text + "\n";
        s += summary_line(f) + "\n";
    }
    return s;
}

// The salvage's options, from the first bytes of its input: a byte of flags, then the values
// the flags ask for.
constexpr uint8_t kRecordLength = 1, kDefinitions = 2, kLike = 4, kJson = 8, kQuiet = 16, kJobs = 32, kVerbose = 64,
                  kDryRun = 128;

// The arguments lack the path of the set, which fuzz_salvage_one appends. json repeats what args
// says, so the oracle knows that the output has to parse.
struct SalvageInput {
    std::vector<std::string> args;
    bool json = false;
    size_t setAt = 0;  // where the packed set starts
};

// Low byte first: 0x2C, 0x01 gives 300.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Turns leading bytes into a command line. The values follow in the order of the tests below,
// which salvage_options_bytes must match. For example 3, 60, 0, 0, 10, 0, 4, 1 gives
// --record-length 60 and --definitions 10:4:1, and the set starts at 8.
SalvageInput salvage_options(const uint8_t* data, size_t size) {
    SalvageInput in;
    in.args = {"--salvage"};
    if (size == 0) return in;
    const uint8_t flags = data[0];
    size_t at = 1;
    // A length cut off by the end of the input drops the option and consumes nothing.
    if ((flags & kRecordLength) != 0 && at + 2 <= size) {
        in.args.push_back("--record-length");
        in.args.push_back(std::to_string(le16(data + at)));
        at += 2;
    }
    if ((flags & kDefinitions) != 0 && at < size) {
        // One to four definitions: a count byte of 5 gives 1 + 5 % 4 = 2. The input may end before
        // that many are read; the option is then passed with a shorter list, even an empty one.
        const int n = 1 + data[at++] % 4;
        std::string list;
        for (int d = 0; d < n && at + 4 <= size; ++d, at += 4)
            list += (list.empty() ? "" : ",") + std::to_string(le16(data + at)) + ":" + std::to_string(data[at + 2]) +
                    ":" + std::to_string(data[at + 3]);
        in.args.push_back("--definitions");
        in.args.push_back(list);
    }
    // Asked for whether or not the input holds files of OTHER, so a sibling that is not there is
    // tried too.
    if ((flags & kLike) != 0) {
        in.args.push_back("--like");
        in.args.push_back((work_dir() / "OTHER").string());
    }
    if ((flags & kJson) != 0) in.args.push_back("--json");
    if ((flags & kQuiet) != 0) in.args.push_back("--quiet");
    if ((flags & kJobs) != 0) in.args.insert(in.args.end(), {"--jobs", "2"});
    if ((flags & kVerbose) != 0) in.args.push_back("--verbose");
    if ((flags & kDryRun) != 0) in.args.push_back("--dry-run");
    in.json = (flags & kJson) != 0;
    in.setAt = at;
    return in;
}

void salvage_options_bytes(std::vector<uint8_t>& out, uint8_t flags, int recordLength,
                           const std::vector<IndexDef>& defs) {
    // Writes what salvage_options reads, for the seeds. Only these two flags carry values; the
    // others are complete in the flag byte.
    out.push_back(flags);
    if ((flags & kRecordLength) != 0) {
        out.push_back(static_cast<uint8_t>(recordLength));
        out.push_back(static_cast<uint8_t>(recordLength >> 8));
    }
    if ((flags & kDefinitions) != 0) {
        // Stored less one because the reader adds one after its modulo: 3 definitions are written
        // as 2 and read as 1 + 2 % 4 = 3. It holds for one to four definitions.
        out.push_back(static_cast<uint8_t>(defs.size() - 1));
        for (const IndexDef& d : defs) {
            out.push_back(static_cast<uint8_t>(d.start));
            out.push_back(static_cast<uint8_t>(d.start >> 8));
            out.push_back(static_cast<uint8_t>(d.keylen));
            out.push_back(static_cast<uint8_t>(d.type));
        }
    }
}

// Every file and folder under the work folder, by its path there ("MAIL.DT",
// "MAIL.backup-.../MANIFEST"; a folder with a slash at its end and no bytes).
std::map<std::string, std::vector<uint8_t>> read_tree() {
    std::map<std::string, std::vector<uint8_t>> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(work_dir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), work_dir(), ec).string();
        // Tested before is_directory, which follows links and would list a link to a folder as the
        // folder itself. The @ keeps a file replaced by a link from comparing equal.
        if (it->is_symlink(ec))
            out[rel + "@"] = {};
        else if (it->is_directory(ec))
            out[rel + "/"] = {};
        else
            out[rel] = read_all(it->path());
    }
    return out;
}

// True for the backup folder itself and for whatever lies under it.
bool in_backup(const std::string& rel) { return rel.rfind("MAIL.backup-", 0) == 0; }
// A file of the salvaged set: MAIL.DT and its index files, in the folder itself.
bool in_set(const std::string& rel) {
    // MAIL.nx0 passes; OTHER.DT fails on its prefix, and a folder on the slash that read_tree puts
    // at its end.
    return rel.rfind("MAIL.", 0) == 0 && rel.find('/') == std::string::npos && !in_backup(rel);
}

std::map<std::string, std::vector<uint8_t>> set_files(const std::map<std::string, std::vector<uint8_t>>& tree) {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto& [rel, bytes] : tree)
        if (in_set(rel)) out[rel] = bytes;
    return out;
}

// The copies of the one backup folder the run made, by their names in the set; false when there
// is not exactly one.
bool backup_copies(const std::map<std::string, std::vector<uint8_t>>& tree,
                   std::map<std::string, std::vector<uint8_t>>& out) {
    // Only a key whose one slash is its last character is a folder directly under the work folder;
    // folders deeper in a backup do not count as a second one.
    std::string folder;
    for (const auto& [rel, bytes] : tree)
        if (in_backup(rel) && rel.back() == '/' && rel.find('/') == rel.size() - 1) {
            if (!folder.empty()) return false;
            folder = rel;
        }
    if (folder.empty()) return false;
    for (const auto& [rel, bytes] : tree)
        if (rel.rfind(folder, 0) == 0 && rel.size() > folder.size()) {
            // Cutting the folder off turns the key back into a name such as MAIL.DT, so the result
            // compares directly with set_files.
            const std::string name = rel.substr(folder.size());
            // These two belong to the backup and have no counterpart in the set.
            if (name != "MANIFEST" && name != "REPAIRED") out[name] = bytes;
        }
    return true;
}

}  // namespace

std::string fuzz_check_one(const uint8_t* data, size_t size) {
    Fresh fresh;
    write_set(unpack(data, size));
    // Read back from the disk rather than taken from the unpacked files, so both sides of the
    // comparison come from the same reader.
    const auto before = read_set();
    const BaseReport r = check_base(base());
    (void)r.status();
    if (read_set() != before) return "the check changed a file";
    return "";
}

std::string fuzz_repair_one(const uint8_t* data, size_t size) {
    const Files files = unpack(data, size);
    const auto dt = files.find(0);
    if (dt != files.end() && dt->second.size() >= static_cast<size_t>(layout::kHeaderSize)) {
        // A record length of zero or less cannot be divided by, and such a set is not skipped.
        const int16_t reclen = layout::get16(dt->second.data() + layout::kRecLen);
        // The division rounds down: with records of 60 bytes, 240000 bytes past the header still
        // run and 240060 are skipped.
        if (reclen > 0 && static_cast<int64_t>(dt->second.size() - layout::kHeaderSize) / reclen > kRepairMaxSlots)
            return "";
    }
    Fresh fresh;
    write_set(files);
    // With no record file both reads give no bytes and compare equal; one that the repair created
    // with content shows as a changed length.
    const std::vector<uint8_t> before = read_all(work_dir() / "MAIL.DT");
    std::ostringstream out, err;
    const int status = cli_run({"--repair", base()}, out, err, false);
    const std::vector<uint8_t> after = read_all(work_dir() / "MAIL.DT");
    // Holds for any outcome, also when the repair failed or refused.
    if (std::string why = outside_header_and_links(before, after); !why.empty()) return "the repair: " + why;
    const bool saidComplete = out.str().find("File rebuild complete.") != std::string::npos;
    // Either the message or the status counts as a claim of success, and a claim has to stand up
    // to the check. Other outcomes are bound only by the byte rule above.
    if (saidComplete || status == 0 || status == 1) {
        const BaseReport r = check_base(base());
        if (r.status() != kStatusClean)
            return "the repair reported success (status " + std::to_string(status) +
                   "), the check after it does not:\n" + out.str() + "--- check:\n" + report_text(r);
    }
    return "";
}

// Returns an empty string on every path: what the calls return is not judged, so only a crash or
// the like can fail this target.
std::string fuzz_navigate_one(const uint8_t* data, size_t size) {
    size_t at = 0;
    Files files = unpack(data, size, &at);
    if (files.empty()) return "";
    // The code in the input does not matter; the bytes are written as code 1, MAIL.nx0.
    const std::vector<uint8_t> index = files.begin()->second;
    Fresh fresh;
    write_set({{1, index}});
    const std::string path = (work_dir() / "MAIL.nx0").string();
    int16_t h = lioOpen(path.c_str());
    // Tried when the normal open refuses the file, so that a damaged index can still reach the
    // calls below.
    if (h < 0) h = lioBadOpen(path.c_str());
    if (h < 0) return "";
    unsigned char key[32] = {};
    unsigned char got[32] = {};
    for (int call = 0; call < kMaxCalls && at < size; ++call) {
        // Each call takes an operation byte, up to kKeyBufLen - 1 key bytes and up to three bytes
        // of record number. A short tail still makes a call, with zeros for what is absent.
        const uint8_t op = data[at++] % 10;
        // Cleared for each call, so a short key at the end of the input carries nothing over from
        // the call before.
        std::memset(key, 0, sizeof key);
        const size_t klen = std::min<size_t>(kKeyBufLen - 1, size - at);
        std::memcpy(key, data + at, klen);
        at += klen;
        int32_t recno = 0;
        // Three bytes keep the number between 0 and 16777215, never negative.
        for (int i = 0; i < 3 && at < size; ++i) recno |= static_cast<int32_t>(data[at++]) << (8 * i);
        switch (op) {
            case 0: lioFirst(h, got); break;
            case 1: lioNext(h, got); break;
            case 2: lioPrev(h, got); break;
            case 3: lioLast(h, got); break;
            case 4: lioSearch(h, key); break;
            case 5: lioSrPrtl(h, key, got); break;
            case 6: lioSerNum(h, key, recno); break;
            // Record number 0 is replaced by 1 for an insert; lioSerNum above gets it unchanged.
            case 7: lioInsert(h, key, recno == 0 ? 1 : recno); break;
            case 8: lioDelete(h, key); break;
            default: lioDelete(h, nullptr); break;
        }
    }
    // When the close reports an error the handle is released instead, so that it is not carried
    // into the next input.
    if (lioClose(h) != 0) lioRelease(h);
    return "";
}

std::string fuzz_salvage_one(const uint8_t* data, size_t size) {
    const SalvageInput in = salvage_options(data, size);
    // Two sets, so codes 11 to 21 reach OTHER instead of wrapping onto MAIL.
    const Files files = unpack(data + in.setAt, size - in.setAt, nullptr, 2);
    Fresh fresh;
    write_set(files);
    // Called before the run because the first call also sets TMPDIR.
    const fs::path& temp = salvage_temp_dir();
    const auto before = read_tree();
    std::vector<std::string> args = in.args;
    args.push_back(base());
    std::ostringstream out, err;
    const int status = cli_run(args, out, err, false);
    const auto after = read_tree();
    // Added to each failure message below, so that it shows what the run itself said.
    const std::string told = "\n--- the run (status " + std::to_string(status) + "):\n" + out.str() + err.str();

    // Nothing but the set and its backup is touched: the sibling set, whatever else lies there.
    for (const auto& [rel, bytes] : before)
        if (!in_set(rel)) {
            const auto now = after.find(rel);
            if (now == after.end()) return "the salvage removed " + rel + told;
            if (now->second != bytes) return "the salvage changed " + rel + told;
        }
    for (const auto& [rel, bytes] : after)
        if (before.count(rel) == 0 && !in_set(rel) && !in_backup(rel)) return "the salvage made " + rel + told;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp, ec)) {
        const std::string left = e.path().filename().string();
        // Removed before returning, or the next input would be blamed for it. The name was taken
        // first.
        fs::remove_all(e.path(), ec);
        return "the salvage left " + left + " in the temporary folder" + told;
    }
    // A command line refused for its usage owes no JSON document.
    if (in.json && status != kStatusUsage && !nlohmann::json::accept(out.str()))
        return "the JSON document does not parse" + told;

    // A refusal (or a command line refused) leaves the set as it was.
    const bool refused = status == kStatusUsage || err.str().find(": not salvaged: ") != std::string::npos;
    if (refused) {
        if (set_files(after) != set_files(before)) return "the salvage refused, and the set changed" + told;
        return "";
    }
    // Anything else wrote, or could have: the backup taken first holds the set as it was.
    std::map<std::string, std::vector<uint8_t>> copies;
    if (!backup_copies(after, copies)) return "the salvage went ahead without one backup" + told;
    // Compares names and bytes, so a file absent from the backup fails as much as a wrong copy.
    if (copies != set_files(before)) return "the backup does not hold the set as it was" + told;
    if (status == 0 || status == 1) {
        const BaseReport r = check_base(base());
        if (r.status() != kStatusClean)
            return "the salvage reported success, the check after it does not:" + told + "--- check:\n" +
                   report_text(r);
    }
    return "";
}

namespace {

// The salvage's seeds: small sound sets with one damage each (a record length one too long,
// the header zeroed, record 1 zeroed, the first sector zeroed, or none), salvaged from the index
// files, by hand, or like a sibling set of the same shape.
std::vector<std::vector<uint8_t>> salvage_seeds() {
    struct Shape {
        int32_t slots;
        int16_t reclen;
        std::vector<IndexDef> defs;
        double deleted;
    };
    const Shape shapes[] = {
        {40, 60, {{0, 10, 0}, {10, 4, 1}}, 0.2},
        {30, 37, {{0, 10, 0}}, 0.3},
        {36, 100, {{10, 4, 1}, {0, 10, 0}, {14, 6, 0}}, 0.1},
    };
    using Bytes = std::vector<uint8_t>;
    // Overwrites in place and never grows the file; bytes past its end are dropped.
    auto put = [](Bytes& b, size_t at, const Bytes& with) {
        for (size_t i = 0; i < with.size() && at + i < b.size(); ++i) b[at + i] = with[i];
    };
    const std::function<void(Bytes&, int16_t)> damages[] = {
        [&](Bytes& dt, int16_t l) {
            // Low byte first, as the header is read: 60 becomes 61, 0.
            put(dt, layout::kRecLen, {static_cast<uint8_t>(l + 1), static_cast<uint8_t>((l + 1) >> 8)});
        },
        [&](Bytes& dt, int16_t) { put(dt, 0, Bytes(layout::kHeaderSize, 0)); },
        [&](Bytes& dt, int16_t l) { put(dt, layout::kHeaderSize, Bytes(static_cast<size_t>(l), 0)); },
        [&](Bytes& dt, int16_t) { put(dt, 0, Bytes(512, 0)); },
        [](Bytes&, int16_t) {},
    };
    const uint8_t choices[] = {0, kRecordLength, kRecordLength | kDefinitions, kLike, kJson};
    std::vector<Bytes> out;
    // The sets are generated under a relative name, so the process moves into the work folder for
    // that and has to come back on every path.
    const fs::path old = fs::current_path();
    uint32_t seed = 1;
    for (const Shape& shape : shapes)
        for (size_t d = 0; d < std::size(damages); ++d) {
            // The seed grows by two for each damage, so seed - 1 is 0, 2, 4, 6, 8 and picks
            // choices 0, 2, 4, 1, 3. The next shape starts at 10, choice 0 again, so each damage
            // keeps its flags across the shapes.
            const uint8_t flags = choices[(seed - 1) % std::size(choices)];
            Fresh fresh;
            write_set({});
            fs::current_path(work_dir());
            std::string made;
            for (const char* name : {"MAIL", "OTHER"}) {
                MailSetShape m;
                m.base = name;
                m.slots = shape.slots;
                m.reclen = shape.reclen;
                m.indexes = shape.defs;
                m.deleted_share = shape.deleted;
                m.seed = seed++;
                // After a failure the second set is not made, but the seed has already moved on,
                // which keeps the later seeds the same.
                if (made.empty()) made = make_mail_set(m);
            }
            // Restored before the test below can skip the rest of the pass.
            fs::current_path(old);
            if (!made.empty()) continue;
            const auto set = read_set();
            Bytes input;
            // The options go first, where salvage_options looks for them.
            salvage_options_bytes(input, flags, shape.reclen, shape.defs);
            for (int code = 0; code < 2 * kSetCodes; ++code) {
                // Codes from 11 on are OTHER, packed only when --like will name it.
                if (code >= kSetCodes && (flags & kLike) == 0) break;
                const auto f = set.find(file_name(code));
                if (f == set.end()) continue;
                // Only the record file of MAIL is damaged, and only in this copy; its index files
                // and the sibling stay as generated.
                Bytes bytes = f->second;
                if (code == 0) damages[d](bytes, shape.reclen);
                pack(input, code, bytes);
            }
            out.push_back(std::move(input));
        }
    return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzz_seeds(const std::string& target) {
    if (target == "salvage") return salvage_seeds();
    struct Seed {
        MailSetShape shape;
        bool crash;
    };
    std::vector<Seed> sets;
    // The seed comes from the position in the list, so each set has its own and the same call
    // gives the same inputs.
    auto add = [&](int32_t slots, std::vector<IndexDef> defs, bool crash, double deleted) {
        MailSetShape s;
        s.slots = slots;
        s.indexes = std::move(defs);
        s.deleted_share = deleted;
        s.seed = static_cast<uint32_t>(sets.size() + 1);
        sets.push_back({s, crash});
    };
    add(24, {{0, 10, 0}, {10, 4, 1}}, false, 0.1);
    add(40, {{0, 10, 0}, {10, 4, 1}}, true, 0.2);
    add(60, {{0, 3, 2}, {5, 2, 3}, {20, 4, 4}}, true, 0.3);
    add(30, {{0, 17, 0x80}}, false, 0.0);
    add(16, {{0, 2, 4}, {0, 1, 3}}, true, 0.5);

    std::vector<std::vector<uint8_t>> out;
    const fs::path old = fs::current_path();
    for (Seed& seed : sets) {
        Fresh fresh;
        write_set({});
        fs::current_path(work_dir());
        // Has to come before make_mail_set, since it alters the shape and not the files.
        if (seed.crash) add_crash_damage(seed.shape);
        const std::string made = make_mail_set(seed.shape);
        fs::current_path(old);
        if (!made.empty()) continue;
        const auto set = read_set();
        std::vector<uint8_t> input;
        if (target == "navigate") {
            const auto ix = set.find("MAIL.nx0");
            if (ix == set.end()) continue;
            pack(input, 1, ix->second);
            // Seeded from the shape, so the 960 bytes that serve as calls are the same in every
            // run.
            std::mt19937 rng(seed.shape.seed);
            for (int i = 0; i < 40 * 24; ++i) input.push_back(static_cast<uint8_t>(rng()));
        } else {
            // The other targets take the whole set in the order of the codes; an index the shape
            // does not have is passed over.
            for (int code = 0; code <= 10; ++code) {
                const auto f = set.find(file_name(code));
                if (f != set.end()) pack(input, code, f->second);
            }
        }
        out.push_back(std::move(input));
    }
    return out;
}
