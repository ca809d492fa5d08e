// The string helpers of the field editor, as tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/core/strings.h"

namespace {

// Each test runs a table of cases through one or two of the string helpers and compares the C
// string they return, so both the returned pointer and the terminator are checked; the last test
// compares whole std::string results instead.
TEST(StringHelpers, LJPadsOrCutsToTheWidth) {
    static const struct {
        const char* src;
        int width;
        const char* want;
    } cases[] = {
        {"abc", 5, "abc  "}, {"abc", 2, "ab"}, {"abc", 3, "abc"}, {"", 3, "   "}, {"abc", 0, ""},
    };
    for (const auto& c : cases) {
        char dst[16];
        // Non-zero filler makes a missing terminator show: "abc" cut to 2 would otherwise read on
        // past "ab" into the Z's.
        std::memset(dst, 'Z', sizeof dst);
        EXPECT_STREQ(LJ(c.src, dst, c.width), c.want) << c.src << " to " << c.width;
    }
}

TEST(StringHelpers, ReplaceAndRepnullWriteAtAPosition) {
    static const struct {
        const char* data;
        const char* text;
        // Counts from 1: in "abc", 2 is the b, 4 appends right after the c, and 6 first fills two
        // blanks.
        int position;
        const char* replaced;
        // The text ends right after the data, so the tail that replaced keeps is gone.
        const char* repnulled;
    } cases[] = {
        {"X", "abc", 2, "aXc", "aX"},
        {"X", "abc", 3, "abX", "abX"},
        {"X", "abc", 4, "abcX", "abcX"},
        {"X", "abc", 6, "abc  X", "abc  X"},
        {"XY", "abc", 3, "abXY", "abXY"},
        {"XY", "abcdef", 1, "XYcdef", "XY"},
        {"MAIL.DT", "Rebuilding file:          ", 18, "Rebuilding file: MAIL.DT  ",
         "Rebuilding file: MAIL.DT"},
    };
    for (const auto& c : cases) {
        // Both helpers write into the text they are given, so each needs its own fresh copy.
        char a[64], b[64];
        std::strcpy(a, c.text);
        std::strcpy(b, c.text);
        EXPECT_STREQ(replace(c.data, a, c.position), c.replaced) << c.data << "@" << c.position;
        EXPECT_STREQ(repnull(c.data, b, c.position), c.repnulled) << c.data << "@" << c.position;
    }
}

TEST(StringHelpers, RtruncRemovesTrailingBlanksAndControls) {
    static const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"ab  ", "ab"}, {"   ", ""}, {" a", " a"}, {"a\t\r\n", "a"}, {"", ""},
        {"x\xE9", "x\xE9"},  // codes above 127 are printable
        {"a\x01 \x1F", "a"},
    };
    for (const auto& c : cases) {
        char t[16];
        std::strcpy(t, c.text);
        EXPECT_STREQ(rtrunc(t), c.want) << "[" << c.text << "]";
    }
}

// A finding names a file, folder and all, so its line may run past any fixed buffer: it is
// kept whole.
TEST(StringHelpers, FormatKeepsTheWholeText) {
    EXPECT_EQ(format("Bad start value (%d)", -3), "Bad start value (-3)");
    EXPECT_EQ(format("%s", ""), "");
    // The 18 characters after the folder count too: 255 already makes a line of 273.
    for (size_t len : {size_t{255}, size_t{256}, size_t{257}, size_t{4000}}) {
        const std::string folder(len, 'f');
        const std::string line = format("%s/MAIL.DT: record %d", folder.c_str(), 7);
        EXPECT_EQ(line, folder + "/MAIL.DT: record 7") << len;
    }
}

}  // namespace
