// The fuzz targets: the check, the whole repair and the index calls, each on a set unpacked
// from the input into a folder of its own, with a fresh library instance per input.
#include "tests/fuzz/entries.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>

#include "app/cli/cli.h"
#include "app/check/check.h"
#include "btree/btree.h"
#include "btree/isam.h"
#include "btree/layout.h"
#include "tools/mailgen.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<int, std::vector<uint8_t>>;  // 0 = the record file, 1 + k = index k

// Sets larger than this are skipped by the repair target: the repair of one is too slow to
// be worth an input, and the check target covers their layout.
constexpr int64_t kRepairMaxSlots = 4000;
constexpr int kMaxCalls = 64;

const fs::path& work_dir() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "parcelon-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        static const std::string made = tmpl;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(made, ec);
        });
        return fs::path(tmpl);
    }();
    return dir;
}

std::string file_name(int code) { return code == 0 ? "MAIL.DT" : "MAIL.nx" + std::to_string(code - 1); }

Files unpack(const uint8_t* data, size_t size, size_t* rest = nullptr) {
    Files files;
    size_t at = 0;
    while (at + 5 <= size) {
        const int code = data[at] % 11;
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(data[at + 1 + static_cast<size_t>(i)]) << (8 * i);
        at += 5;
        const size_t n = std::min<size_t>(len, size - at);
        files[code].assign(data + at, data + at + n);
        at += n;
        if (rest != nullptr) break;  // the navigation target: one file, then its calls
    }
    if (rest != nullptr) *rest = at;
    return files;
}

void pack(std::vector<uint8_t>& out, int code, const std::vector<uint8_t>& bytes) {
    out.push_back(static_cast<uint8_t>(code));
    const auto len = static_cast<uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Empties the folder and writes the set into it.
void write_set(const Files& files) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work_dir(), ec)) fs::remove_all(e.path(), ec);
    for (const auto& [code, bytes] : files) {
        std::ofstream f(work_dir() / file_name(code), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
}

std::map<std::string, std::vector<uint8_t>> read_set() {
    std::map<std::string, std::vector<uint8_t>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work_dir(), ec)) out[e.path().filename().string()] = read_all(e.path());
    return out;
}

std::string base() { return (work_dir() / "MAIL").string(); }

// A fresh library instance for the length of one input.
struct Fresh {
    std::unique_ptr<isam::Isam> db = std::make_unique<isam::Isam>();
    isam::Use use{*db};
};

// The bytes a repair may change in the record file: the header, and the link of each record
// that carries the deleted-record marker. Empty when it kept to them.
std::string outside_header_and_links(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
    using namespace layout;
    if (before.size() != after.size())
        return "the record file's length changed from " + std::to_string(before.size()) + " to " +
               std::to_string(after.size());
    if (before.size() < static_cast<size_t>(kHeaderSize)) return before == after ? "" : "a short file changed";
    const int16_t reclen = get16(before.data() + kRecLen);
    for (size_t at = kHeaderSize; at < before.size(); ++at) {
        if (before[at] == after[at]) continue;
        if (reclen >= kDeletedMin) {
            const size_t rec = (at - kHeaderSize) / static_cast<size_t>(reclen);
            const size_t start = kHeaderSize + rec * static_cast<size_t>(reclen);
            const size_t off = at - start;
            if (start + static_cast<size_t>(reclen) <= before.size() && isDeleted(before.data() + start) &&
                off >= static_cast<size_t>(kDeletedLink) && off < static_cast<size_t>(kDeletedMin))
                continue;
        }
        return "byte " + std::to_string(at) + " of the record file changed";
    }
    return "";
}

std::string report_text(const BaseReport& r) {
    std::string s;
    for (const FileReport& f : r.files) {
        for (const Finding& x : f.findings) s += f.name + ": " + x.text + "\n";
        s += summary_line(f) + "\n";
    }
    return s;
}

}  // namespace

std::string fuzz_check_one(const uint8_t* data, size_t size) {
    Fresh fresh;
    write_set(unpack(data, size));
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
        const int16_t reclen = layout::get16(dt->second.data() + layout::kRecLen);
        if (reclen > 0 && static_cast<int64_t>(dt->second.size() - layout::kHeaderSize) / reclen > kRepairMaxSlots)
            return "";
    }
    Fresh fresh;
    write_set(files);
    const std::vector<uint8_t> before = read_all(work_dir() / "MAIL.DT");
    std::ostringstream out, err;
    const int status = cli_run({"--repair", base()}, out, err, false);
    const std::vector<uint8_t> after = read_all(work_dir() / "MAIL.DT");
    if (std::string why = outside_header_and_links(before, after); !why.empty()) return "the repair: " + why;
    const bool saidComplete = out.str().find("File rebuild complete.") != std::string::npos;
    if (saidComplete || status == 0 || status == 1) {
        const BaseReport r = check_base(base());
        if (r.status() != kStatusClean)
            return "the repair reported success (status " + std::to_string(status) +
                   "), the check after it does not:\n" + out.str() + "--- check:\n" + report_text(r);
    }
    return "";
}

std::string fuzz_navigate_one(const uint8_t* data, size_t size) {
    size_t at = 0;
    Files files = unpack(data, size, &at);
    if (files.empty()) return "";
    const std::vector<uint8_t> index = files.begin()->second;
    Fresh fresh;
    write_set({{1, index}});
    const std::string path = (work_dir() / "MAIL.nx0").string();
    int16_t h = lioOpen(path.c_str());
    if (h < 0) h = lioBadOpen(path.c_str());
    if (h < 0) return "";
    unsigned char key[32] = {};
    unsigned char got[32] = {};
    for (int call = 0; call < kMaxCalls && at < size; ++call) {
        const uint8_t op = data[at++] % 10;
        std::memset(key, 0, sizeof key);
        const size_t klen = std::min<size_t>(kKeyBufLen - 1, size - at);
        std::memcpy(key, data + at, klen);
        at += klen;
        int32_t recno = 0;
        for (int i = 0; i < 3 && at < size; ++i) recno |= static_cast<int32_t>(data[at++]) << (8 * i);
        switch (op) {
            case 0: lioFirst(h, got); break;
            case 1: lioNext(h, got); break;
            case 2: lioPrev(h, got); break;
            case 3: lioLast(h, got); break;
            case 4: lioSearch(h, key); break;
            case 5: lioSrPrtl(h, key, got); break;
            case 6: lioSerNum(h, key, recno); break;
            case 7: lioInsert(h, key, recno == 0 ? 1 : recno); break;
            case 8: lioDelete(h, key); break;
            default: lioDelete(h, nullptr); break;
        }
    }
    if (lioClose(h) != 0) lioRelease(h);
    return "";
}

std::vector<std::vector<uint8_t>> fuzz_seeds(const std::string& target) {
    struct Seed {
        MailSetShape shape;
        bool crash;
    };
    std::vector<Seed> sets;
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
            std::mt19937 rng(seed.shape.seed);
            for (int i = 0; i < 40 * 24; ++i) input.push_back(static_cast<uint8_t>(rng()));
        } else {
            for (int code = 0; code <= 10; ++code) {
                const auto f = set.find(file_name(code));
                if (f != set.end()) pack(input, code, f->second);
            }
        }
        out.push_back(std::move(input));
    }
    return out;
}
