// --check on sets with exactly one kind of damage: the finding is reported, no other is, the
// status says what kind of trouble it is, and not a byte of any file changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "app/check/check.h"
#include "app/check/findings.h"
#include "app/core/jobs.h"
#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

using apptest::file_bytes;
using clitest::le16b;
using clitest::le32b;
using clitest::put_bytes;
using clitest::run;

using testsupport::kHdr;
using testsupport::kOffFreeHead;
using testsupport::kOffKeyCount;
using testsupport::kOffModified;
using testsupport::kOffRecLen;
using testsupport::kOffRecsUsed;
using testsupport::kOffRoot;
using testsupport::kOffType;
// rec_at and the index definitions in the table both depend on this length. small_set puts it into
// the shape, so a case that changes reclen must not use rec_at afterwards.
constexpr size_t kRec = 100;

// 60 slots, one index over the first 10 bytes, records 5 and 9 deleted.
MailSetShape small_set() {
    // Of the 60 slots, 2 are deleted and record 1 holds the index definitions, so 58 records are
    // live but the index has 57 entries. Several expected texts below rest on these two numbers.
    MailSetShape s = testsupport::sound_set(60, 3, {5, 9});
    s.reclen = static_cast<int16_t>(kRec);
    // An index is given as start, key length and type, so this one covers bytes 0 to 9 of a record
    // with type 0.
    s.indexes = {{0, 10, 0}};
    return s;
}

// The set of a round of random damage: 120 slots, two indexes, the records drawn from the round.
MailSetShape random_round_set(int round) {
    MailSetShape s = small_set();
    // The deleted records 5 and 9 carry over from small_set. The second index takes the 4 bytes
    // right after the first key, so the set has a MAIL.nx1 for random_round_victim to name.
    s.slots = 120;
    s.indexes = {{0, 10, 0}, {10, 4, 1}};
    s.seed = static_cast<uint32_t>(round);
    return s;
}

// The file a round of random damage hits: the record file and the two indexes in turn.
std::string random_round_victim(int round) { return round % 3 == 0 ? "MAIL.DT" : round % 3 == 1 ? "MAIL.nx0" : "MAIL.nx1"; }

size_t rec_at(int32_t n) { return testsupport::record_at(n, kRec); }

// Rewrites the deleted records' links and the head: a chain of the caller's choosing.
void set_chain(int32_t head, const std::map<int32_t, int32_t>& links) {
    // Links sit 5 bytes into a deleted record, just after its marker, as 4 little-endian bytes,
    // and 0 ends the chain. Records absent from the map keep the link the set was built with, and
    // an empty map changes the head alone.
    put_bytes("MAIL.DT", kOffFreeHead, le32b(head));
    for (auto [rec, link] : links) put_bytes("MAIL.DT", rec_at(rec) + 5, le32b(link));
}

int32_t header32(const std::string& path, size_t at) { return apptest::le32(file_bytes(path), at); }

// Swaps entries 1 and 2 of the root of MAIL.nx0 (a leaf in a set of a few records).
void swap_root_entries() {
    // Node numbers start at 1, so node 1 lies directly behind the header. The stored key is 10
    // bytes of the record plus 3 more, hence k = 13. An entry takes k + 6 = 19 bytes and entry 0
    // starts 4 bytes into the node, which puts entries 1 and 2 at offsets 23 and 42. A node takes
    // 14 * 13 + 89 = 271 bytes.
    const int32_t root = header32("MAIL.nx0", kOffRoot);
    const size_t k = 13, node = kHdr + static_cast<size_t>(root - 1) * (14 * k + 89);
    std::vector<unsigned char> b = file_bytes("MAIL.nx0");
    // Both entries are copied out before either is written back, because the first write
    // overwrites entry 1.
    std::vector<unsigned char> e1(b.begin() + static_cast<long>(node + 4 + (k + 6)), b.begin() + static_cast<long>(node + 4 + 2 * (k + 6)));
    std::vector<unsigned char> e2(b.begin() + static_cast<long>(node + 4 + 2 * (k + 6)), b.begin() + static_cast<long>(node + 4 + 3 * (k + 6)));
    put_bytes("MAIL.nx0", node + 4 + (k + 6), e2);
    put_bytes("MAIL.nx0", node + 4 + 2 * (k + 6), e1);
}

// Entry 0 of the root of MAIL.nx0 names this record instead.
void set_root_entry_rec(int32_t rec) {
    // The node arithmetic is that of swap_root_entries. An entry's record number is its last 3
    // bytes, high byte first, unlike the little-endian header fields: 999999 is written as 0F 42
    // 3F. The key bytes stay as they were, so the order of the keys is not disturbed.
    const int32_t root = header32("MAIL.nx0", kOffRoot);
    const size_t k = 13, node = kHdr + static_cast<size_t>(root - 1) * (14 * k + 89);
    put_bytes("MAIL.nx0", node + 4 + k + 3,
              {static_cast<unsigned char>(rec >> 16), static_cast<unsigned char>(rec >> 8), static_cast<unsigned char>(rec)});
}

// One row of the damage table. shape edits the description before the set is built, damage edits
// the files afterwards, and a null function means that step is skipped. want must list the
// findings in the order the check reports them, and its texts are compared as substrings, so a row
// may give just the telling part.
struct Case {
    const char* name;
    std::function<void(MailSetShape&)> shape;
    std::function<void()> damage;
    int status;
    std::vector<std::pair<std::string, std::string>> want;  // file, text the finding holds
};

// The tests that walk this table start each row from a new small_set and an emptied folder, so
// rows do not depend on each other. Where one change upsets several counts, the row must either
// name every resulting finding or adjust the other fields so that one fault is left.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"sound", nullptr, nullptr, 0, {}},
        {"partial record is a note", [](MailSetShape& s) { s.partial_bytes = 7; }, nullptr, 0, {}},
        {"modified flag",
         [](MailSetShape& s) { s.set_modified = true; },
         nullptr,
         4,
         {{"MAIL.DT", "modified flag set"}}},
        {"recsUsed",
         [](MailSetShape& s) { s.wrong_recs_used = 7; },
         nullptr,
         4,
         {{"MAIL.DT", "recsUsed 7, but the 60 slots hold 58 live and 2 deleted"}}},
        {"head is live",
         [](MailSetShape& s) { s.wrong_free_head = 3; },
         nullptr,
         4,
         {{"MAIL.DT", "freeHead 3 is not a deleted record"}}},
        {"head out of range",
         [](MailSetShape& s) { s.wrong_free_head = 5000; },
         nullptr,
         4,
         {{"MAIL.DT", "freeHead 5000 outside the 60 slots"}}},
        {"chain in another order is sound",
         nullptr,
         [] {
             // The chain runs 5, 9, end. It reaches both deleted records, and the check asks for
             // no particular order.
             set_chain(5, {{5, 9}, {9, 0}});
         },
         0,
         {}},
        {"link to a live record",
         nullptr,
         [] {
             // The chain runs 9, 5, 3, and record 3 is live. Both deleted records are reached
             // before the bad link, so no finding about records off the chain joins this one.
             set_chain(9, {{9, 5}, {5, 3}});
         },
         4,
         {{"MAIL.DT", "record 5 links to live record 3"}}},
        {"cycle",
         nullptr,
         [] {
             // The chain runs 9, 5, 9 and never meets a 0, so the walk has to stop at a record it
             // has already visited.
             set_chain(9, {{9, 5}, {5, 9}});
         },
         4,
         {{"MAIL.DT", "record 5 links back to record 9"}}},
        {"link out of range",
         nullptr,
         [] {
             set_chain(9, {{9, 5}, {5, 70000}});
         },
         4,
         {{"MAIL.DT", "record 5 links to 70000, outside the 60 slots"}}},
        {"deleted record off the chain",
         nullptr,
         [] {
             // Record 5 keeps its marker and its old link, but nothing leads to it any more.
             set_chain(9, {{9, 0}});
         },
         4,
         {{"MAIL.DT", "1 deleted record not on the chain (record 5)"}}},
        {"deleted last slot off the chain",
         [](MailSetShape& s) {
             // Record 60 is the last of the 60 slots, which tests the upper bound of the scan for
             // deleted records.
             s.deleted = {5, 60};
         },
         [] {
             set_chain(5, {{5, 0}});
         },
         4,
         {{"MAIL.DT", "1 deleted record not on the chain (record 60)"}}},
        {"empty chain",
         nullptr,
         [] { set_chain(0, {}); },
         4,
         {{"MAIL.DT", "2 deleted records not on the chain (records 5, 9)"}}},
        {"impossible record length",
         nullptr,
         [] { put_bytes("MAIL.DT", kOffRecLen, le16b(5)); },
         8,
         {{"MAIL.DT", "impossible record length 5"}}},
        {"not a record file",
         nullptr,
         [] { put_bytes("MAIL.DT", kOffType, le16b(1)); },
         8,
         {{"MAIL.DT", "not a record file (type 1)"}}},
        {"shorter than a header",
         nullptr,
         [] { std::filesystem::resize_file("MAIL.DT", 100); },
         8,
         {{"MAIL.DT", "shorter than its 198-byte header"}}},
        {"index count 0",
         [](MailSetShape& s) { s.index_count = 0; },
         nullptr,
         4,
         {{"MAIL.DT", "unreasonable index count 0"}}},
        {"index count 11",
         [](MailSetShape& s) { s.index_count = 11; },
         nullptr,
         4,
         {{"MAIL.DT", "unreasonable index count 11"}}},
        {"record 1 deleted",
         nullptr,
         [] {
             // These five bytes are the marker of a deleted record, written over the start of
             // record 1. Its first two bytes double as the index count: 1B 64 read little-endian
             // is 0x641B, or 25627. The header still says 58 live records, while the scan now
             // finds 57 live and 3 deleted.
             put_bytes("MAIL.DT", 198, {0x1B, 0x64, 0x65, 0x6C, 0x1B});
         },
         4,
         // Deleted, record 1 counts as deleted too, off the chain.
         {{"MAIL.DT", "record 1: marked deleted, so it defines no indexes (its count reads 25627)"},
          {"MAIL.DT", "recsUsed 58, but the 60 slots hold 57 live and 3 deleted records"},
          {"MAIL.DT", "1 deleted record not on the chain (record 1)"}}},
        {"definitions do not fit",
         [](MailSetShape& s) {
             // The count takes 2 bytes and a definition has three 2-byte fields, so four
             // definitions need at least 2 + 4 * 6 = 26 bytes, more than the 20 there are.
             s.reclen = 20;
             s.index_count = 4;
             s.build_indexes = false;
         },
         nullptr,
         4,
         {{"MAIL.DT", "4 index definitions do not fit in a record of 20 bytes"}}},
        {"bad start",
         [](MailSetShape& s) {
             // The start lies beyond the 100-byte record. No index file is built, yet the row
             // expects no "missing" finding: a definition that is refused does not lead to a
             // search for its file.
             s.indexes = {{200, 4, 0}};
             s.build_indexes = false;
         },
         nullptr,
         4,
         {{"MAIL.DT", "index 0: Bad start value (200)"}}},
        {"key past the record",
         [](MailSetShape& s) {
             // The start alone is valid, but 98 + 5 = 103 runs past the 100 bytes of the record,
             // so the length is what gets reported.
             s.indexes = {{98, 5, 0}};
             s.build_indexes = false;
         },
         nullptr,
         4,
         {{"MAIL.DT", "index 0: Key length bad (5)"}}},
        {"record-file type",
         [](MailSetShape& s) {
             s.indexes = {{0, 4, 6}};
             s.build_indexes = false;
         },
         nullptr,
         4,
         {{"MAIL.DT", "index 0: Bad index type (6)"}}},
        {"type that becomes a record file",
         [](MailSetShape& s) {
             // 0x86 is 6 with the top bit set. The finding must show the whole value, 134, and not
             // the 6 left when that bit is dropped.
             s.indexes = {{0, 4, 0x86}};
             s.build_indexes = false;
         },
         nullptr,
         4,
         {{"MAIL.DT", "index 0: Bad index type (134)"}}},
        {"key too long to create",
         [](MailSetShape& s) {
             // The key fits in the record, so the limit of 17 is what refuses it.
             // EveryByteOfAKeyCountsAtEveryKeyLength covers the lengths up to that limit.
             s.indexes = {{0, 18, 0}};
             s.build_indexes = false;
         },
         nullptr,
         4,
         {{"MAIL.DT", "index 0: key length 18 above 17"}}},
        {"list ended early",
         [](MailSetShape& s) {
             // A start of -1 ends the list although the count says three, so the impossible start
             // of 200 behind it must not be reported.
             s.indexes = {{0, 10, 0}, {-1, 0, 0}, {200, 1, 0}};
             s.build_indexes = false;
         },
         [] {
             // The set was built without index files, so the one index still defined is made here
             // under another base name, from the same record contents, and moved into place. A
             // failed ASSERT leaves this lambda and not the test that called it.
             MailSetShape s = small_set();
             s.base = "TMP";
             ASSERT_EQ(make_mail_set(s), "");
             std::filesystem::rename("TMP.nx0", "MAIL.nx0");
         },
         0,
         {}},
        {"missing index",
         [](MailSetShape& s) {
             // Both indexes are defined, but the file of the second is not written.
             s.indexes = {{0, 10, 0}, {10, 4, 1}};
             s.missing_indexes = {1};
         },
         nullptr,
         4,
         {{"MAIL.nx1", "missing"}}},
        {"index files under DOS upper-case names",
         [](MailSetShape& s) { s.stale_upper_indexes = true; },
         nullptr,
         0,
         {}},
        {"two spellings of one index file",
         [](MailSetShape& s) { s.build_indexes = true; },
         [] { std::filesystem::copy_file("MAIL.nx0", "MAIL.NX0"); },
         4,
         {{"MAIL.nx0", "2 spellings of one file side by side (MAIL.NX0, MAIL.nx0)"}}},
        {"index type differs",
         nullptr,
         [] { put_bytes("MAIL.DT", rec_at(1) + 6, le16b(2)); },
         4,
         {{"MAIL.nx0", "header: type 0, the definition gives 2"}}},
        {"index key length differs",
         nullptr,
         [] { put_bytes("MAIL.DT", rec_at(1) + 4, le16b(9)); },
         4,
         {{"MAIL.nx0", "header: key length 13, the definition gives 9 + 3"}}},
        {"index modified",
         nullptr,
         [] { put_bytes("MAIL.nx0", kOffModified, le16b(1)); },
         4,
         {{"MAIL.nx0", "header: modified flag set"}}},
        {"index keyCount",
         nullptr,
         [] { put_bytes("MAIL.nx0", kOffKeyCount, le32b(header32("MAIL.nx0", kOffKeyCount) + 1)); },
         4,
         {{"MAIL.nx0", "header: keyCount 58 but 57 entries"}}},
        {"index recsUsed",
         nullptr,
         [] { put_bytes("MAIL.nx0", kOffRecsUsed, le32b(header32("MAIL.nx0", kOffRecsUsed) + 1)); },
         4,
         {{"MAIL.nx0", "header: recsUsed"}}},
        {"index free chain into the tree",
         nullptr,
         [] { put_bytes("MAIL.nx0", kOffFreeHead, le32b(header32("MAIL.nx0", kOffRoot))); },
         4,
         {{"MAIL.nx0", "on the free chain and in the tree"}}},
        {"keys out of order",
         [](MailSetShape& s) {
             // With 10 slots and nothing deleted the index has 9 entries, few enough for a root
             // that is a leaf, as swap_root_entries needs. After the swap entry 1 is still above
             // entry 0 and entry 3 above entry 2, so entry 2 is the one place out of order.
             s.slots = 10;
             s.deleted = {};
             s.deleted_share = 0;
         },
         swap_root_entries,
         4,
         {{"MAIL.nx0", "entry 2: keys out of order"}}},
        {"stale index content",
         [](MailSetShape& s) { s.stale_index_content = true; },
         nullptr,
         4,
         {{"MAIL.nx0", "content: 30 live records without an entry (records 31, 32, 33, 34, 35, ...)"}}},
        {"entry for a deleted record",
         [](MailSetShape& s) {
             s.deleted = {};
             s.deleted_share = 0;
         },
         [] {
             // The marker is followed by a link of 0, and the head and recsUsed are set to match:
             // 59 live, 1 deleted, and a chain of record 4 alone. The record file is therefore
             // sound, and the leftover index entry is the sole fault.
             std::vector<unsigned char> del = {0x1B, 0x64, 0x65, 0x6C, 0x1B, 0, 0, 0, 0};
             put_bytes("MAIL.DT", rec_at(4), del);
             put_bytes("MAIL.DT", kOffFreeHead, le32b(4));
             put_bytes("MAIL.DT", kOffRecsUsed, le32b(59));
         },
         4,
         {{"MAIL.nx0", "content: 1 entry for a deleted record (record 4)"}}},
        {"key differs from its record",
         nullptr,
         [] { put_bytes("MAIL.DT", rec_at(17), {'~'}); },
         4,
         {{"MAIL.nx0", "content: 1 entry whose key differs from its record's (record 17)"}}},
        {"entry for a record that does not exist",
         [](MailSetShape& s) {
             // The root must be a leaf for set_root_entry_rec to hit a record number. Redirecting
             // one entry gives two findings, since the record it used to name has lost its entry.
             s.slots = 10;
             s.deleted = {};
             s.deleted_share = 0;
         },
         [] { set_root_entry_rec(999999); },
         4,
         {{"MAIL.nx0", "content: 1 live record without an entry"},
          {"MAIL.nx0", "content: 1 entry for a record that does not exist (record 999999)"}}},
    };
    return all;
}

// The tests empty the current folder between sets, so this must stay derived from the
// scratch-folder fixture.
class Check : public apptest::InScratchDir {};

TEST_F(Check, EachKindOfDamageGivesItsFindingAndNoOther) {
    // The text is cut from the FINDINGS heading on, so a code mentioned earlier in the page does
    // not count. Without that heading substr throws and the test fails.
    std::ifstream manual(std::string(PARCELON_SOURCE_DIR) + "/app/parcelon-repair.1");
    const std::string page((std::istreambuf_iterator<char>(manual)), std::istreambuf_iterator<char>());
    const std::string findingsSection = page.substr(page.find(".SH FINDINGS"));
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Rows leave extra files behind, such as a MAIL.NX0 beside MAIL.nx0, which would show up
        // as findings of the next row.
        for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
        MailSetShape s = small_set();
        if (c.shape) c.shape(s);
        ASSERT_EQ(make_mail_set(s), "");
        if (c.damage) c.damage();
        // Taken after the damage and before the first check. Since names are kept with the bytes,
        // the comparison at the end also notices a file that the check created or removed.
        std::map<std::string, std::vector<unsigned char>> before;
        for (const auto& e : std::filesystem::directory_iterator(".")) before[e.path().filename()] = file_bytes(e.path());

        const BaseReport r = check_base("MAIL");
        std::vector<std::pair<std::string, std::string>> got;
        for (const FileReport& f : r.files)
            for (const Finding& x : f.findings) {
                got.emplace_back(f.name, x.text);
                // Every finding has a code of its own kind, "area.kind".
                EXPECT_NE(x.code.find('.'), std::string::npos) << x.text;
                // index.fault stands for a finding without a code of its own, so it is refused
                // even though it has the right form.
                EXPECT_NE(x.code, "index.fault") << "no code for: " << x.text;
                EXPECT_NE(findingsSection.find(x.code), std::string::npos) << "the manual page lacks " << x.code;
            }
        // The counts are compared first, which is what rules out extra findings. The loop stops at
        // the shorter list, so a mismatch is reported without reading past either end.
        EXPECT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < std::min(got.size(), c.want.size()); ++i) {
            EXPECT_EQ(got[i].first, c.want[i].first);
            EXPECT_NE(got[i].second.find(c.want[i].second), std::string::npos) << got[i].second;
        }
        EXPECT_EQ(r.status(), c.status);
        // The command line must give the same status as the direct call. The second snapshot comes
        // after both, so it covers both.
        EXPECT_EQ(run({"--check", "MAIL"}).status, c.status);

        std::map<std::string, std::vector<unsigned char>> after;
        for (const auto& e : std::filesystem::directory_iterator(".")) after[e.path().filename()] = file_bytes(e.path());
        EXPECT_TRUE(before == after) << "the check changed a file";
    }
}

// The codes the manual page lists under FINDINGS: the words of its ".B" lines.
std::set<std::string> manual_codes() {
    std::ifstream manual(std::string(PARCELON_SOURCE_DIR) + "/app/parcelon-repair.1");
    std::set<std::string> codes;
    bool inFindings = false;
    for (std::string line; std::getline(manual, line);) {
        // Any section heading sets the flag again, so the next one after FINDINGS ends the
        // collection.
        if (line.rfind(".SH ", 0) == 0) inFindings = line == ".SH FINDINGS";
        if (!inFindings || line.rfind(".B ", 0) != 0) continue;
        std::istringstream words(line.substr(3));
        // One line may hold several codes separated by commas: ".B a.b, c.d" gives a.b and c.d.
        // Words read this way are not empty, so back() has a character to look at.
        for (std::string w; words >> w;) codes.insert(w.back() == ',' ? w.substr(0, w.size() - 1) : w);
    }
    return codes;
}

// Comparing sets catches both a code the page lacks and one that the table no longer has. Rows
// sharing a code count once.
TEST(Findings, TheManualPageListsExactlyTheCodesOfTheTable) {
    std::set<std::string> table;
    for (const FindingRow& row : kFindings) table.insert(row.code);
    EXPECT_EQ(manual_codes(), table);
}

TEST(Findings, EachFaultOfTheIndexCheckerHasARowOfItsOwnWithAtMostThreeNumbers) {
    std::set<FindingId> rows;
    // The walk assumes that the kinds are numbered from 0 without gaps and that StrayRecords is
    // the last. A kind added after it would go untested unless this bound moves too.
    for (int k = 0; k <= static_cast<int>(IndexFaultKind::StrayRecords); ++k) {
        const auto kind = static_cast<IndexFaultKind>(k);
        const FindingRow& row = finding_row(finding_of(kind));
        // insert reports false when an earlier kind already led to the same row.
        EXPECT_TRUE(rows.insert(row.id).second) << row.text;
        EXPECT_LE(finding_values(row.text), 3) << row.text;
        // Three numbers are supplied because a row may have at most three places for them. A "{}"
        // left in the text means a place was not filled.
        const Finding f = index_finding({kind, 7, 8, 9});
        EXPECT_EQ(f.code, row.code);
        EXPECT_EQ(f.text.find("{}"), std::string::npos) << f.text;
    }
    EXPECT_EQ(index_finding({IndexFaultKind::CountBelow, 12, 3, 7}).text, "node 12: count 3 below 7");
    EXPECT_EQ(index_finding({IndexFaultKind::StrayRecords, 40, 2}).text,
              "records 40 and 2 more: neither in the tree nor on the free chain");
}

// What the table says a repair mends is what it mends: after a repair that succeeds, no finding
// the table calls mended is left, and a set whose findings are all mended is repaired.
TEST_F(Check, ARepairMendsWhatTheTableSaysItMends) {
    // Counts the rows that really exercise the promise, so that the test cannot pass because
    // hardly any row reached it.
    int mendedOnly = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
        MailSetShape s = small_set();
        if (c.shape) c.shape(s);
        ASSERT_EQ(make_mail_set(s), "");
        if (c.damage) c.damage();
        // Stays true for a set without findings, so sound sets count as well, and repairing them
        // must not fail either.
        bool allMended = true;
        for (const FileReport& f : check_base("MAIL").files)
            for (const Finding& x : f.findings) allMended = allMended && finding_row(x.id).mended;
        const int status = run({"--repair", "MAIL"}).status;
        // The status is a set of bits, and 8 is the one for failure. Testing that bit alone leaves
        // room for the 1 that a repair returns when it changed something.
        if (allMended) {
            ++mendedOnly;
            EXPECT_EQ(status & 8, 0) << "the repair failed on findings it mends";
        }
        // The promise holds for repairs that succeed, so what a failed one leaves behind is not
        // judged.
        if ((status & 8) != 0) continue;
        for (const FileReport& f : check_base("MAIL").files)
            for (const Finding& x : f.findings) EXPECT_FALSE(finding_row(x.id).mended) << f.name << ": " << x.text;
    }
    EXPECT_GT(mendedOnly, 10);
}

// Everything a check reports, file by file, for comparing two ways of checking.
std::vector<std::string> everything(const BaseReport& r) {
    std::vector<std::string> out;
    for (const FileReport& f : r.files) {
        // The summary comes first and is compared too, so two ways of checking must agree on the
        // counts as well as on the findings and notes.
        out.push_back(summary_line(f));
        for (const Finding& x : f.findings) out.push_back(f.name + ": " + x.code + " " + x.text);
        for (const std::string& text : f.notes) out.push_back(f.name + ": " + text);
    }
    return out;
}

// The content compared by fingerprint (entry by entry only when they differ) and entry by entry
// always, on one thread and on several, and in a set whose record file is marked modified (whose
// first pass keeps what the comparison entry by entry needs): the same report on every set of
// the damage table and on sets with random bytes in their indexes or records.
TEST_F(Check, FingerprintAndDetailedComparisonAgree) {
    // Drops the first report, that of the record file. Marking that file modified adds a finding
    // there, which would hide whether the index reports agree.
    auto indexesOnly = [](BaseReport r) {
        if (!r.files.empty()) r.files.erase(r.files.begin());
        return everything(r);
    };
    // Compares the ways of checking on the set now in the folder, and returns whether the check
    // found a difference in content. The callers add that up to prove that the comparison had
    // something to compare.
    auto agree = [&](const std::string& what) {
        SCOPED_TRACE(what);
        JobBudget budget(4);
        const std::vector<std::string> quick = everything(check_base("MAIL", kDefaultMaxFindings, &budget));
        // One of the 4 units stays with the calling thread, so 3 must be free once the helpers are
        // done.
        EXPECT_EQ(budget.free_units(), 3) << "the helpers are given back";
        check_set_always_detailed(true);
        const std::vector<std::string> detailed = everything(check_base("MAIL", kDefaultMaxFindings, &budget));
        const std::vector<std::string> alone = everything(check_base("MAIL"));
        // The switch outlasts a single check. Left on, it would turn the later quick runs, here
        // and in the next set, into detailed ones and the comparison would prove nothing.
        check_set_always_detailed(false);
        EXPECT_EQ(quick, detailed);
        EXPECT_EQ(quick, alone);
        const std::vector<unsigned char> dt = file_bytes("MAIL.DT");
        // The size is tested first because one row cuts the file to 100 bytes, shorter than the
        // header the flag is read from. Sets already marked modified are skipped, since the runs
        // above covered them and clearing the flag below would alter them.
        if (dt.size() >= kHdr && apptest::le16(dt, kOffModified) == 0) {
            put_bytes("MAIL.DT", kOffModified, le16b(1));
            const std::vector<std::string> indexes = indexesOnly(check_base("MAIL", kDefaultMaxFindings, &budget));
            const std::vector<std::string> indexesAlone = indexesOnly(check_base("MAIL"));
            // The flag is cleared before the reference run, so that run takes the ordinary first
            // pass.
            put_bytes("MAIL.DT", kOffModified, le16b(0));
            const std::vector<std::string> quickIndexes = indexesOnly(check_base("MAIL"));
            EXPECT_EQ(indexes, quickIndexes) << "a record file marked modified";
            EXPECT_EQ(indexesAlone, quickIndexes) << "a record file marked modified, one thread";
        }
        return std::any_of(quick.begin(), quick.end(),
                           [](const std::string& l) { return l.find("content: ") != std::string::npos; });
    };
    int contentFindings = 0;
    for (const Case& c : cases()) {
        for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
        MailSetShape s = small_set();
        if (c.shape) c.shape(s);
        ASSERT_EQ(make_mail_set(s), "");
        if (c.damage) c.damage();
        contentFindings += agree(c.name);
    }
    std::mt19937 rng(23);
    for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(make_mail_set(random_round_set(round)), "");
        const std::string victim = random_round_victim(round);
        std::vector<unsigned char> b = file_bytes(victim);
        // Positions start behind the header, so the damage lands in records or nodes, where it can
        // produce the content findings counted below.
        std::uniform_int_distribution<size_t> at(kHdr, b.size() - 1);
        for (int i = 0; i < 1 + round % 4; ++i) put_bytes(victim, at(rng), {static_cast<unsigned char>(rng())});
        contentFindings += agree("random round " + std::to_string(round));
    }
    EXPECT_GE(contentFindings, 10) << "the sets must differ in content for the comparison to mean anything";
}

// The check reads past the file layer's cache, but not past what this process wrote through it
// and has not written back: a record file and an index changed through descriptors still open
// (a repair in the same process) are checked as they will be on the disk, one thread or four.
TEST_F(Check, WhatThisProcessWroteButHasNotWrittenBackIsChecked) {
    ASSERT_GT(file_cache_limit(), 0) << "the cache must be on for the writes to stay in it";
    ASSERT_EQ(make_mail_set(small_set()), "");
    const std::vector<std::string> sound = everything(check_base("MAIL"));
    const int dt = file_open("MAIL.DT"), nx = file_open("MAIL.nx0");
    ASSERT_GE(dt, 0);
    ASSERT_GE(nx, 0);
    // A live record's key changed, and the index's key count.
    const unsigned char key = 'Z';
    // This goes through the file layer, unlike put_bytes in the other tests, and the descriptors
    // stay open until both checks have run. The second write sets keyCount to 7, far from the 57
    // entries.
    ASSERT_EQ(file_pwrite(dt, &key, 1, static_cast<int64_t>(rec_at(20))), 1);
    const std::vector<unsigned char> count = le32b(7);
    ASSERT_EQ(file_pwrite(nx, count.data(), 4, static_cast<int64_t>(kOffKeyCount)), 4);
    JobBudget four(4);
    const std::vector<std::string> open = everything(check_base("MAIL")),
                                   openFour = everything(check_base("MAIL", kDefaultMaxFindings, &four));
    // If the new byte were on the disk already, the two checks above would have seen it there and
    // the test would show nothing about the cache.
    EXPECT_NE(file_bytes("MAIL.DT").at(rec_at(20)), key) << "the change must still be in the cache";
    ASSERT_EQ(file_close(dt), 0);
    ASSERT_EQ(file_close(nx), 0);
    const std::vector<std::string> closed = everything(check_base("MAIL"));
    // Shows that the two writes do change the report. Otherwise the equalities below would hold
    // even if the check missed them.
    EXPECT_NE(closed, sound);
    EXPECT_EQ(open, closed);
    EXPECT_EQ(openFour, closed);
}

// Every byte of a key counts: at every key length an index can have, a changed byte anywhere
// in one record's key is that record's wrong-key finding (the fingerprints differ).
TEST_F(Check, EveryByteOfAKeyCountsAtEveryKeyLength) {
    for (int16_t len = 1; len <= 17; ++len) {
        for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
        MailSetShape s = small_set();
        s.indexes = {{0, len, 0}};
        ASSERT_EQ(make_mail_set(s), "");
        const std::vector<unsigned char> dt = file_bytes("MAIL.DT");
        for (size_t at = 0; at < static_cast<size_t>(len); ++at) {
            SCOPED_TRACE("key length " + std::to_string(len) + ", byte " + std::to_string(at));
            const unsigned char was = dt.at(rec_at(17) + at);
            // XOR with a value other than zero gives a different byte whatever was there. The byte
            // is put back right after the check, so each of the 1 + 2 + ... + 17 = 153 rounds has
            // exactly one wrong byte.
            put_bytes("MAIL.DT", rec_at(17) + at, {static_cast<unsigned char>(was ^ 0x41)});
            const BaseReport r = check_base("MAIL");
            put_bytes("MAIL.DT", rec_at(17) + at, {was});
            // The record file's report comes first and the index's second, so files[1] is
            // MAIL.nx0.
            ASSERT_EQ(r.files.size(), 2u);
            ASSERT_EQ(r.files[1].findings.size(), 1u);
            EXPECT_EQ(r.files[1].findings[0].text, "content: 1 entry whose key differs from its record's (record 17)");
        }
    }
}

// Findings and notes of all files come first, then the summaries. The partial record is a note, so
// MAIL.DT counts 1 finding and not 2, and a missing file's summary has no counts. MAIL.nx1 has 57
// keys: 60 slots less 2 deleted and record 1.
TEST_F(Check, LinesAreFindingsThenOneSummaryPerFile) {
    MailSetShape s = small_set();
    s.indexes = {{0, 10, 0}, {10, 4, 1}};
    s.set_modified = true;
    s.partial_bytes = 3;
    s.missing_indexes = {0};
    ASSERT_EQ(make_mail_set(s), "");
    const std::vector<std::string> want = {
        "MAIL.DT: header: modified flag set: the file was not closed cleanly",
        "MAIL.DT: note: 3 bytes of a partial record after the last slot are left as they are",
        "MAIL.nx0: missing",
        "MAIL.DT: damaged, 1 finding, slots 60, live 58, deleted 2",
        "MAIL.nx0: damaged, 1 finding",
        "MAIL.nx1: clean, keys 57, nodes " + std::to_string(header32("MAIL.nx1", kOffRecsUsed)) + ", depth 2, free 0",
    };
    const clitest::Run r = run({"--check", "MAIL"});
    EXPECT_EQ(r.lines(), want);
    EXPECT_EQ(r.status, 4);
}

// Random bytes anywhere in the record file or an index file: the check ends, reports within
// its statuses, and never reads out of bounds (the sanitizer build runs this too).
TEST_F(Check, RandomDamageNeverCrashes) {
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        ASSERT_EQ(make_mail_set(random_round_set(round)), "");
        const std::string victim = random_round_victim(round);
        std::vector<unsigned char> b = file_bytes(victim);
        std::uniform_int_distribution<size_t> at(0, b.size() - 1);
        std::uniform_int_distribution<int> byte(0, 255);
        const int hits = 1 + round % 8;
        // Even rounds fold the position into the header, where a few wrong bytes upset the most,
        // and odd rounds hit anywhere in the file.
        for (int i = 0; i < hits; ++i) put_bytes(victim, round % 2 == 0 ? at(rng) % kHdr : at(rng), {static_cast<unsigned char>(byte(rng))});
        // Every fifth round also cuts the file to a random length, from 0 up to one byte less than
        // it had.
        if (round % 5 == 0) std::filesystem::resize_file(victim, at(rng));
        const int status = check_base("MAIL").status();
        // 0 is allowed because a random byte may equal the old one or fall where the check does
        // not look. 12 is 4 and 8 together.
        EXPECT_TRUE(status == 0 || status == 4 || status == 8 || status == 12) << status;
    }
}

TEST_F(Check, StatusesOfSeveralFilesCombine) {
    MailSetShape s = small_set();
    s.set_modified = true;
    ASSERT_EQ(make_mail_set(s), "");
    s = small_set();
    s.base = "GOOD";
    ASSERT_EQ(make_mail_set(s), "");
    EXPECT_EQ(run({"--check", "GOOD"}).status, 0);
    EXPECT_EQ(run({"--check", "GOOD", "MAIL"}).status, 4);
    // MAIL gives 4 and the absent NONE gives 8, which combine to 12. The sound set named last does
    // not lower the result.
    EXPECT_EQ(run({"--check", "MAIL", "NONE", "GOOD"}).status, 12);
    // The base may be named with its record file's extension, in any case, or with a folder.
    EXPECT_EQ(run({"--check", "GOOD.DT"}).status, 0);
    std::filesystem::create_directory("sub");
    // The files are moved, not copied, so the set can be found through the folder name alone.
    std::filesystem::rename("GOOD.DT", "sub/GOOD.DT");
    std::filesystem::rename("GOOD.nx0", "sub/GOOD.nx0");
    EXPECT_EQ(run({"--check", "sub/GOOD"}).status, 0);
}

// Wrong usage has a status of its own, 16, apart from the bits that describe files. Standard
// output must stay empty, so a caller reading it gets no stray text, and the hint goes to standard
// error.
TEST_F(Check, UsageErrors) {
    const std::vector<std::vector<std::string>> bad = {
        {"--check"}, {"--frob", "MAIL"}, {"--check", "--repair", "MAIL"}, {"--backup", "--check", "MAIL"},
        {"--json", "--restore", "MAIL"}, {"--json", "MAIL"}, {"--check", ""},
    };
    for (const auto& args : bad) {
        const clitest::Run r = run(args);
        EXPECT_EQ(r.status, 16) << ::testing::PrintToString(args);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("--help"), std::string::npos);
    }
}

}  // namespace
