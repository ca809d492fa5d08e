// Record 1's definitions as the one reader gives them, with the rebuild's rules in their order,
// and the names of a set's files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/mailset.h"

namespace {

// The field order is what the braces in the table rely on: start, key length, type.
struct Def {
    int16_t start, keylen, type;
};

// Builds a zeroed record with the count at its start and the definitions after it. The count is
// independent of how many definitions are given, so a record can claim more than it holds, as "do
// not fit" does with 4 claimed and 3 written. The caller must choose a reclen with room for all of
// defs.
std::vector<unsigned char> record1(int16_t count, const std::vector<Def>& defs, size_t reclen) {
    std::vector<unsigned char> r(reclen, 0);
    layout::put16(r.data(), count);
    for (size_t k = 0; k < defs.size(); ++k)
        put_definition(r.data(), static_cast<int>(k), defs[k].start, defs[k].keylen, defs[k].type);
    return r;
}

TEST(Definitions, CountsRulesAndTheEndOfTheList) {
    const struct {
        const char* name;
        int16_t count;
        std::vector<Def> defs;
        size_t reclen;
        // Judges the list as a whole, while faults belong to single entries: "rules in order" is
        // Sound although all five entries have one.
        DefinitionsState state;
        // These differ only in "ended early": the entry with start -1 is listed but not counted as
        // defined, and the one after it is not read.
        size_t entries, defined;
        std::vector<std::string> faults;  // of the entries, in order
    } cases[] = {
        {"two sound", 2, {{0, 10, 0}, {10, 4, 1}}, 100, DefinitionsState::Sound, 2, 2, {"", ""}},
        {"count 0", 0, {{0, 10, 0}}, 100, DefinitionsState::Unreasonable, 0, 0, {}},
        {"count -1", -1, {{0, 10, 0}}, 100, DefinitionsState::Unreasonable, 0, 0, {}},
        // The dump still shows the ten that can be read.
        {"count 11", 11, std::vector<Def>(11, {0, 4, 0}), 100, DefinitionsState::Unreasonable, 10, 10,
         std::vector<std::string>(10, "")},
        {"do not fit", 4, {{0, 4, 0}, {4, 4, 0}, {8, 4, 0}}, 20, DefinitionsState::DoesNotFit, 3, 3, {"", "", ""}},
        {"ended early", 3, {{0, 10, 0}, {-1, 0, 0}, {200, 1, 0}}, 100, DefinitionsState::Sound, 2, 1, {"", ""}},
        {"rules in order",
         5,
         {{101, 0, 6}, {100, 1, 6}, {0, 4, 6}, {0, 4, 0x86}, {0, 4, -2}},
         100,
         DefinitionsState::Sound,
         5,
         5,
         {"Bad start value (101)", "Key length bad (1)", "Bad index type (6)", "Bad index type (134)",
          "Bad index type (-2)"}},
        {"start at the end with no key", 1, {{100, 0, 0}}, 100, DefinitionsState::Sound, 1, 1, {"Key length bad (0)"}},
        {"type 0 and bit 0x80", 2, {{0, 4, 0}, {0, 4, 0x81}}, 100, DefinitionsState::Sound, 2, 2, {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> r = record1(c.count, c.defs, c.reclen);
        const DefinitionList list = read_definitions(r.data(), static_cast<int16_t>(c.reclen));
        EXPECT_EQ(list.count, c.count);
        EXPECT_EQ(list.state, c.state);
        // Must stop the test on a mismatch, since the loop below indexes the row's defs and faults
        // by the entries returned.
        ASSERT_EQ(list.entries.size(), c.entries);
        EXPECT_EQ(list.defined, c.defined);
        for (size_t i = 0; i < list.entries.size(); ++i) {
            EXPECT_EQ(list.entries[i].k, static_cast<int>(i));
            EXPECT_EQ(list.entries[i].start, c.defs[i].start);
            // Only the first broken rule is reported, in the order start, key length, type. With a
            // record of 100, {101, 0, 6} breaks all three and names the start; {100, 1, 6} passes
            // on start and names the key length.
            EXPECT_EQ(list.entries[i].fault, c.faults[i]) << i;
        }
    }
    // The two lines differ only in the third value and pin the limit from both sides: 17 passes,
    // 18 does not. The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_TRUE((IndexDefinition{0, 0, 17, 0, ""}.creatable()));
    EXPECT_FALSE((IndexDefinition{0, 0, 18, 0, ""}.creatable()));
    EXPECT_EQ(unreasonable_count_message(11), "Unreasonable index count:  (11).");
}

TEST(Definitions, NamesOfTheFiles) {
    EXPECT_EQ(index_file_name("dir/MAIL", 3), "dir/MAIL.nx3");
    const struct {
        // The name is cut at its last dot, so "a.b.DT" gives "a.b.nx0", and its case is kept. With
        // no dot, or nothing before it, the result is empty.
        const char *record, *index;
    } cases[] = {{"MAIL.DT", "MAIL.nx0"}, {"mail.dt", "mail.nx0"}, {"a.b.DT", "a.b.nx0"}, {"MAILDT", ""}, {".DT", ""},
                 {"x.", "x.nx0"}};
    for (const auto& c : cases) EXPECT_EQ(index_name_from_record_file(c.record, 0), c.index) << c.record;
    EXPECT_TRUE(same_name_ignoring_case("MAIL.NX0", "mail.nx0"));
    // A name that is merely the beginning of the other must not match.
    EXPECT_FALSE(same_name_ignoring_case("MAIL.NX0", "MAIL.NX"));
    EXPECT_FALSE(same_name_ignoring_case("MAIL.NX0", "MAIL.NX1"));
}

}  // namespace
