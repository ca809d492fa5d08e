// The repair driven through the main menu with scripted keys: what the operator sees at each
// step, and the files it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>
#include <utility>

#include "app/menu/menu.h"
#include "btree/check.h"
#include "btree/system.h"
#include "fixture.h"
#include "platform/files/dosfile.h"
#include "screen/popup.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

using apptest::file_bytes;
using apptest::kEscape;
using apptest::kReturn;
using apptest::le16;
using apptest::le32;
using apptest::message_area;
using apptest::ScreenTrace;
using apptest::typed;

using testsupport::kHdr;
using testsupport::kOffFreeHead;
using testsupport::kOffModified;
using testsupport::kOffOpenCount;
using testsupport::kOffRecsUsed;

// The set the repair is traced on: 51 slots of 100 bytes, two indexes, records 7 and 30
// deleted, with the damage of a crash on top.
MailSetShape traced_set() { return testsupport::crashed_set(51, 5, {7, 30}); }

// Runs the main menu once with these keys; every key must be taken.
void run_menu(const std::vector<int>& keys) {
    console_use_keys(keys);
    EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), 0);
    EXPECT_EQ(console_keys_left(), 0u);
}

std::vector<int> repair_keys(const std::string& name) {
    std::vector<int> keys = {'R'};
    for (int k : typed(name)) keys.push_back(k);
    keys.push_back(kReturn);
    return keys;
}

struct Entry {
    std::string key;
    int32_t rec;
    int32_t suffix;
    bool operator==(const Entry& o) const {
        return std::tie(key, rec, suffix) == std::tie(o.key, o.rec, o.suffix);
    }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "(" << e.key << ", " << e.rec << ", " << e.suffix << ")";
}

// Every entry of an index file in order, with the duplicate suffix of its stored key.
std::vector<Entry> index_entries(const std::string& path) {
    std::vector<Entry> out;
    int16_t h = lioOpen(path.c_str());
    EXPECT_NE(h, -1) << path;
    if (h == -1) return out;
    const int16_t len = lioPSize(h);
    const int32_t n = lioSize(h);
    unsigned char key[21] = {0};
    for (int32_t i = 0; i < n; ++i) {
        int32_t rec = i == 0 ? lioFirst(h, key) : lioNext(h, key);
        const unsigned char* stored = lioIRec(h)->curKey;
        out.push_back({std::string(reinterpret_cast<char*>(key), static_cast<size_t>(len)), rec,
                       ctol(stored + len)});
    }
    EXPECT_EQ(lioClose(h), 0);
    return out;
}

// What a rebuild must give: the live records' keys from record 2 on, inserted in record order,
// so equal keys keep that order; the first of a value has suffix 0, later ones the next serial.
std::vector<Entry> expected_entries(const MailSetShape& s, const IndexDef& d, const std::vector<int32_t>& deleted) {
    std::vector<std::tuple<std::string, int32_t, int32_t>> keys;
    std::map<std::string, int> seen;
    int32_t serial = 0;
    for (int32_t n = 2; n <= s.slots; ++n) {
        if (std::find(deleted.begin(), deleted.end(), n) != deleted.end()) continue;
        std::vector<unsigned char> rec = generated_record(s, n);
        std::string key(reinterpret_cast<char*>(rec.data()) + d.start, static_cast<size_t>(d.keylen));
        int32_t suffix = seen[key]++ == 0 ? 0 : ++serial;
        keys.emplace_back(key, suffix, n);
    }
    auto user_part = [&](const std::string& k) {
        // A NUL-ended string compares up to its terminator.
        return d.type == 1 ? std::string(k.c_str()) : k;
    };
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        std::string ka = user_part(std::get<0>(a)), kb = user_part(std::get<0>(b));
        if (ka != kb) return ka < kb;
        return std::get<1>(a) < std::get<1>(b);
    });
    std::vector<Entry> out;
    for (auto& [k, suffix, n] : keys) out.push_back({k, n, suffix});
    return out;
}

class Repair : public apptest::InScratchDir {};

TEST_F(Repair, TracedRepairShowsEveryBoxAndLeavesTheFilesRight) {
    MailSetShape s = traced_set();
    ASSERT_EQ(make_mail_set(s), "");
    ASSERT_EQ(file_bytes("MAIL.DT").size(), 5298u);
    const int16_t opens_before = le16(file_bytes("MAIL.DT"), kOffOpenCount);

    ScreenTrace trace;
    std::vector<int> keys = repair_keys("MAIL");
    keys.push_back(kReturn);  // "File rebuild complete."
    run_menu(keys);

    const std::vector<std::string> want = {
        "Rebuilding file: MAIL.DT|File contains 51 records.",
        "Rethreading delete list.",
        "Processing: 25",
        "Processing: 50",
        "Done.  2 deleted records in file.",
        "ISAM Index build: 2 indices defined.",
        "Building index MAIL.nx0: 24",
        "Building index MAIL.nx0: 48",
        "Built index MAIL.nx0: 48",
        "Building index MAIL.nx1: 24",
        "Building index MAIL.nx1: 48",
        "Built index MAIL.nx1: 48",
        "File rebuild complete.|Ok",
    };
    EXPECT_EQ(trace.shown, want);
    // The name prompt, as it waited for the first letter of the name: the marker on the menu
    // line, the window from row 4 to 10 at columns 23 to 50, the help line on row 25.
    ASSERT_GE(trace.waits.size(), 2u);
    std::istringstream prompt(trace.waits[1]);
    std::vector<std::string> rows(1);
    for (std::string line; std::getline(prompt, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), 26u);
    EXPECT_EQ(static_cast<unsigned char>(rows[4][20]), 175);
    EXPECT_EQ(rows[6].substr(24, 23), "Enter name of mail file");
    EXPECT_EQ(rows[8].substr(29, 14), "Name:         ");
    EXPECT_EQ(rows[25].substr(12, 55), "Cursor keys to edit - ESCape to quit - RETURN to accept");
    EXPECT_EQ(static_cast<unsigned char>(rows[4][22]), 0xC9);   // the frame's corners
    EXPECT_EQ(static_cast<unsigned char>(rows[10][49]), 0xBC);

    std::vector<unsigned char> dt = file_bytes("MAIL.DT");
    ASSERT_EQ(dt.size(), 5298u);
    EXPECT_EQ(le32(dt, kOffRecsUsed), 49);
    EXPECT_EQ(le32(dt, kOffFreeHead), 30);
    EXPECT_EQ(le16(dt, kOffModified), 0);
    EXPECT_EQ(le16(dt, kOffOpenCount), opens_before + 1);
    EXPECT_EQ(le32(dt, kHdr + 6 * 100 + 5), 0);   // record 7 ends the chain
    EXPECT_EQ(le32(dt, kHdr + 29 * 100 + 5), 7);  // record 30 links to record 7

    for (size_t k = 0; k < 2; ++k) {
        std::string name = "MAIL.nx" + std::to_string(k);
        CheckReport report;
        EXPECT_EQ(ndxCheckFile(name.c_str(), report), 0) << name;
        EXPECT_EQ(index_entries(name), expected_entries(s, s.indexes[k], s.deleted)) << name;
    }
}

TEST_F(Repair, SecondRepairGivesTheSameFiles) {
    MailSetShape s = traced_set();
    s.slots = 400;
    s.deleted = {};
    s.deleted_share = 0.2;
    ASSERT_EQ(make_mail_set(s), "");
    std::vector<int> keys = repair_keys("MAIL");
    keys.push_back(kReturn);
    run_menu(keys);
    std::vector<unsigned char> dt1 = file_bytes("MAIL.DT"), nx01 = file_bytes("MAIL.nx0"),
                               nx11 = file_bytes("MAIL.nx1");
    run_menu(keys);
    std::vector<unsigned char> dt2 = file_bytes("MAIL.DT"), nx02 = file_bytes("MAIL.nx0"),
                               nx12 = file_bytes("MAIL.nx1");
    // Only the open count and the descriptor the header was written with may differ.
    auto strip = [](std::vector<unsigned char> b) {
        if (b.size() >= kHdr) {
            b[testsupport::kOffHandle] = b[testsupport::kOffHandle + 1] = 0;
            b[kOffOpenCount] = b[kOffOpenCount + 1] = 0;
        }
        return b;
    };
    EXPECT_EQ(strip(dt1), strip(dt2));
    EXPECT_EQ(strip(nx01), strip(nx02));
    EXPECT_EQ(strip(nx11), strip(nx12));
    EXPECT_EQ(le16(dt2, kOffOpenCount), le16(dt1, kOffOpenCount) + 1);
}

TEST_F(Repair, UpperCaseDosNamesAreFoundAndStaleIndexesReplaced) {
    MailSetShape s = traced_set();
    s.stale_upper_indexes = true;  // MAIL.NX0, MAIL.NX1 left from an older state
    ASSERT_EQ(make_mail_set(s), "");
    std::filesystem::rename("MAIL.DT", "mail.dt");
    std::vector<int> keys = repair_keys("mail");
    keys.push_back(kReturn);
    ScreenTrace trace;
    run_menu(keys);
    ASSERT_FALSE(trace.shown.empty());
    EXPECT_EQ(trace.shown.front(), "Rebuilding file: MAIL.DT|File contains 51 records.");
    // The index names take the spelling of the record file, and no stale one survives beside them.
    EXPECT_TRUE(std::filesystem::exists("mail.nx0"));
    EXPECT_TRUE(std::filesystem::exists("mail.nx1"));
    EXPECT_FALSE(std::filesystem::exists("MAIL.NX0"));
    EXPECT_FALSE(std::filesystem::exists("MAIL.NX1"));
    EXPECT_EQ(index_entries("mail.nx0"), expected_entries(s, s.indexes[0], s.deleted));
}

// A name typed in another case than the record file's ("mail" for MAIL.DT) gives index files
// spelled as the record file is (MAIL.nx0), and the same bytes as where the names agree: the
// headers keep the name as typed, as the DOS version stored it.
TEST_F(Repair, IndexFilesTakeTheSpellingOfTheRecordFileAndTheHeadersTheNameTyped) {
    auto strip = [](std::vector<unsigned char> b) {
        if (b.size() >= kHdr) b[8] = b[9] = 0;  // the descriptor the header was written with
        return b;
    };
    auto clear_folder = [] {
        for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
    };
    MailSetShape s = traced_set();
    std::vector<int> keys = repair_keys("mail");
    keys.push_back(kReturn);

    ASSERT_EQ(make_mail_set(s), "");
    std::filesystem::rename("MAIL.DT", "mail.DT");
    run_menu(keys);
    const std::vector<unsigned char> dt = file_bytes("mail.DT"), nx0 = file_bytes("mail.nx0"),
                                     nx1 = file_bytes("mail.nx1");
    ASSERT_GE(nx0.size(), kHdr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&nx0[97])), "mail.nx0");

    clear_folder();
    ASSERT_EQ(make_mail_set(s), "");
    run_menu(keys);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"MAIL.DT", "MAIL.nx0", "MAIL.nx1"}));
    EXPECT_EQ(strip(file_bytes("MAIL.DT")), strip(dt));
    EXPECT_EQ(strip(file_bytes("MAIL.nx0")), strip(nx0));
    EXPECT_EQ(strip(file_bytes("MAIL.nx1")), strip(nx1));
}

// The columns the progress box spans on its row (19), from its left edge to its right.
std::pair<int, int> progress_box_span(const char* text, int32_t done, int32_t total) {
    screen_output().message(MessageKind::Progress, text, done, total);
    int first = 0, last = 0;
    for (int col = 1; col <= 80; ++col) {
        const int ch = console_char(19, col);
        if (ch == 0 || ch == ' ') continue;
        if (first == 0) first = col;
        last = col;
    }
    return {first, last};
}

// Under a million records the box grows with the count as it always did; from a million on it
// is drawn at the width of the total's count from the first box of the scan, and stays there.
TEST_F(Repair, ProgressBoxOfAScanOfAMillionRecordsKeepsItsWidth) {
    const std::pair<int, int> small975 = progress_box_span("Processing: 975", 975, 999999);
    const std::pair<int, int> small1000 = progress_box_span("Processing: 1000", 1000, 999999);
    EXPECT_EQ(small1000.second - small1000.first, small975.second - small975.first + 1);
    EXPECT_EQ(message_area(), "Processing: 1000");

    const int32_t total = 1234567;
    const std::pair<int, int> early = progress_box_span("Processing: 25", 25, total);
    EXPECT_EQ(message_area(), "Processing: 25");
    const std::pair<int, int> before = progress_box_span("Processing: 999975", 999975, total);
    const std::pair<int, int> after = progress_box_span("Processing: 1000000", 1000000, total);
    EXPECT_EQ(message_area(), "Processing: 1000000");
    EXPECT_EQ(early, after);
    EXPECT_EQ(before, after);
    // As wide as the box of the count the scan ends at.
    const std::pair<int, int> end = progress_box_span("Processing: 1234550", 1234550, total);
    EXPECT_EQ(end, after);
    EXPECT_EQ(after.second - after.first, small1000.second - small1000.first + 3);
    // An index build's box too.
    const std::pair<int, int> b1 = progress_box_span("Building index MAIL.nx0: 50", 50, total);
    const std::pair<int, int> b2 = progress_box_span("Building index MAIL.nx0: 1200000", 1200000, total);
    EXPECT_EQ(b1, b2);
}

}  // namespace
