// Index types whose compare is not a total order for the keys they hold (type 4 with a key
// shorter than 4 bytes, type 3 shorter than 2, type 3 keys spread round the 16-bit circle):
// the repair builds them with the system's own compare, and the check then judges them by
// content, counts, shape and the free chain, with one note, so a fresh repair checks clean.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli_fixture.h"
#include "tools/mailgen.h"

namespace {

using clitest::le16b;
using clitest::put_bytes;
using clitest::run;

constexpr size_t kRec = 100;
size_t rec_at(int32_t n) { return testsupport::record_at(n, kRec); }

class TotalOrder : public apptest::InScratchDir {};

std::string note(int k) {
    return "MAIL.nx" + std::to_string(k) + ": index " + std::to_string(k) +
           ": its compare is not a total order for these keys; lookups may miss entries";
}

bool has_line(const clitest::Run& r, const std::string& line) {
    const auto lines = r.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Record n holds at bytes 90 and 91 a 16-bit value from values, in turn.
void spread_keys(int32_t slots, const std::vector<int16_t>& values) {
    for (int32_t n = 2; n <= slots; ++n) put_bytes("MAIL.DT", rec_at(n) + 90, le16b(values[static_cast<size_t>(n) % values.size()]));
}

TEST_F(TotalOrder, RepairedSetsCheckCleanWithOneNotePerIndexThatCannotBeOrdered) {
    struct Case {
        const char* what;
        IndexDef def;
        std::vector<int16_t> values;  // the key bytes at 90; empty: the generated text
        bool noted;
    };
    const std::vector<Case> cases = {
        {"type 4, two bytes of key", {90, 2, 4}, {1, 2, 3, 300, -5, 7000}, true},
        {"type 4, three bytes of key", {89, 3, 4}, {1, 2, 3, 300, -5, 7000}, true},
        {"type 3, one byte of key", {90, 1, 3}, {0x1234, 0x0512, 0x2201, 0x7f33, 0x0199}, true},
        {"type 3, keys round the whole circle", {90, 2, 3}, {0, 9000, 18000, 27000, -29536, -20536, -11536, -2536, 4500, 13500, 22500}, true},
        {"type 3, keys across the wrap within one arc", {90, 2, 3}, {32000, -32000, 32767, -32768, 31000}, false},
        {"type 3, text keys", {0, 4, 3}, {}, false},
        {"type 4, four bytes of key", {0, 4, 4}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MailSetShape s;
        s.slots = 400;  // a tree of three levels
        s.indexes = {{0, 10, 0}, c.def};
        s.build_indexes = false;
        s.seed = 11;
        ASSERT_EQ(make_mail_set(s), "");
        if (!c.values.empty()) spread_keys(s.slots, c.values);

        const clitest::Run repaired = run({"--repair", "MAIL"});
        EXPECT_EQ(repaired.status, 1) << repaired.out;
        EXPECT_NE(repaired.out.find("File rebuild complete."), std::string::npos);
        const clitest::Run checked = run({"--check", "MAIL"});
        EXPECT_EQ(checked.status, 0) << checked.out;
        EXPECT_EQ(has_line(checked, note(1)), c.noted) << checked.out;
        EXPECT_FALSE(has_line(checked, note(0))) << checked.out;
        EXPECT_NE(checked.out.find("MAIL.nx1: clean, keys "), std::string::npos) << checked.out;
    }
}

// Without the order, the other rules still hold: content and counts are judged as always.
TEST_F(TotalOrder, AnIndexThatCannotBeOrderedIsStillCheckedForContentAndCounts) {
    MailSetShape s;
    s.slots = 200;
    s.indexes = {{90, 2, 4}};
    s.build_indexes = false;
    ASSERT_EQ(make_mail_set(s), "");
    spread_keys(s.slots, {5, -5, 500, 9});
    ASSERT_EQ(run({"--repair", "MAIL"}).status, 1);
    // A record's key changed after the build: the entry no longer matches it.
    put_bytes("MAIL.DT", rec_at(50) + 90, le16b(1234));
    // keyCount one higher than the tree holds.
    const auto b = apptest::file_bytes("MAIL.nx0");
    put_bytes("MAIL.nx0", testsupport::kOffKeyCount, clitest::le32b(apptest::le32(b, testsupport::kOffKeyCount) + 1));
    const clitest::Run checked = run({"--check", "MAIL"});
    EXPECT_EQ(checked.status, 4) << checked.out;
    EXPECT_TRUE(has_line(checked, note(0))) << checked.out;
    EXPECT_NE(checked.out.find("MAIL.nx0: content: 1 entry whose key differs from its record's (record 50)"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("MAIL.nx0: header: keyCount"), std::string::npos) << checked.out;
    EXPECT_EQ(checked.out.find("out of order"), std::string::npos) << checked.out;
}

}  // namespace
