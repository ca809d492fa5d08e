// Names that are not plain text: a byte that is not UTF-8 (a DOS code-page letter), a newline,
// control bytes. The JSON document stays well formed and keeps the exact bytes; each line shows
// the name escaped, so that no name makes a line of its own and no control byte is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/cli/name_text.h"
#include "cli_fixture.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using clitest::run;

TEST(NameText, LinesEscapeWhatATerminalWouldActOn) {
    static const struct {
        std::string in, out;
    } cases[] = {
        {"MAIL", "MAIL"},
        {"two words", "two words"},
        {"two\nlines", "two\\nlines"},
        {"tab\there\r", "tab\\there\\r"},
        {"back\\slash", "back\\\\slash"},
        {"esc\033[2J", "esc\\033[2J"},
        {"del\177", "del\\177"},
        {"BRIEF\x84.DT", "BRIEF\\204.DT"},                   // not UTF-8: a code-page letter
        {"caf\xc3\xa9", "caf\xc3\xa9"},                      // UTF-8 stays as it is
        {"c1\xc2\x9b", "c1\\302\\233"},                      // a C1 control in UTF-8
        {"over\xc0\xaf", "over\\300\\257"},                  // an overlong form
        {"cut\xe2\x82", "cut\\342\\202"},                    // a sequence cut short
        {"sur\xed\xa0\x80", "sur\\355\\240\\200"},           // a surrogate
        {std::string("nul\0x", 5), "nul\\000x"},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

TEST(NameText, JsonKeepsTheExactBytesBesideTheReplacedText) {
    nlohmann::json doc = {{"base", "sets/BRIEF\x84"},
                          {"ok", "caf\xc3\xa9"},
                          {"messages", {"fine", "Rebuilding file: BRIEF\x84.DT"}},
                          {"files", {{{"file", "BRIEF\x84.nx0"}, {"findings", nlohmann::json::array()}}}},
                          {"keyCount", {{"BRIEF\x84.nx0", 7}, {"MAIL.nx0", 3}}},
                          {"counts", {{"slots", 51}, {"live", 49}}}};
    make_json_text_safe(doc);
    const nlohmann::json back = nlohmann::json::parse(doc.dump());
    EXPECT_EQ(back["base"], "sets/BRIEF\xef\xbf\xbd");
    EXPECT_EQ(back["base_bytes"], "736574732f425249454684");
    EXPECT_EQ(back["ok"], "caf\xc3\xa9");
    EXPECT_FALSE(back.contains("ok_bytes"));
    EXPECT_EQ(back["messages"][1], "Rebuilding file: BRIEF\xef\xbf\xbd.DT");
    EXPECT_EQ(back["messages_bytes"], nlohmann::json({nullptr, hex_bytes("Rebuilding file: BRIEF\x84.DT")}));
    EXPECT_EQ(back["files"][0]["file_bytes"], hex_bytes("BRIEF\x84.nx0"));
    EXPECT_EQ(back["keyCount"]["BRIEF\xef\xbf\xbd.nx0"], 7);
    EXPECT_EQ(back["keyCount"]["MAIL.nx0"], 3);
    EXPECT_EQ(back["counts"], nlohmann::json({{"slots", 51}, {"live", 49}}));
    EXPECT_FALSE(back.contains("counts_names_bytes"));
    EXPECT_EQ(back["keyCount_names_bytes"]["BRIEF\xef\xbf\xbd.nx0"], hex_bytes("BRIEF\x84.nx0"));
}

class Names : public apptest::InScratchDir {};

// A crashed set under the name given, in the folder sets.
void make_crashed(const std::string& base) {
    fs::create_directories("sets");
    MailSetShape s = testsupport::crashed_set(80);
    s.base = "sets/" + base;
    ASSERT_EQ(make_mail_set(s), "") << base;
}

TEST_F(Names, ANameThatIsNotUtf8OrHoldsANewlineIsWrittenWholeInTheJsonAndEscapedInTheLines) {
    static const struct {
        std::string base, shown;
    } cases[] = {
        {"BRIEF\x84", "sets/BRIEF\\204"},
        {"two\nlines", "sets/two\\nlines"},
        {"bell\a\033[31m", "sets/bell\\a\\033[31m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        fs::remove_all("sets");
        make_crashed(c.base);
        const std::string base = "sets/" + c.base;

        const clitest::Run check = run({"--check", "--json", "sets"});
        EXPECT_EQ(check.status, 4) << check.err;
        const nlohmann::json cdoc = nlohmann::json::parse(check.out);
        const nlohmann::json& centry = cdoc["bases"][0];
        // The exact name: from the text itself when it is UTF-8, else from its bytes.
        auto exact = [](const nlohmann::json& obj, const std::string& key) {
            const std::string k = key + "_bytes";
            if (!obj.contains(k)) return obj[key].get<std::string>();
            std::string bytes;
            const std::string hex = obj[k].get<std::string>();
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            return bytes;
        };
        EXPECT_EQ(exact(centry, "base"), base);
        EXPECT_EQ(exact(centry["files"][0], "file"), base + ".DT");
        EXPECT_EQ(exact(centry["files"][1], "file"), base + ".nx0");
        EXPECT_EQ(centry["files"][0]["counts"]["slots"], 80);

        // The document the nightly check keeps in a file is the same one, written as safely.
        const clitest::Run kept = run({"--check", "--json-to", "report.json", "sets"});
        EXPECT_EQ(kept.status, 4) << kept.err;
        std::ifstream report("report.json");
        const nlohmann::json kdoc = nlohmann::json::parse(report, nullptr, false);
        ASSERT_FALSE(kdoc.is_discarded()) << "the kept document is JSON";
        EXPECT_EQ(exact(kdoc["bases"][0], "base"), base);
        EXPECT_EQ(exact(kdoc["bases"][0]["files"][1], "file"), base + ".nx0");

        const clitest::Run repair = run({"--repair", "--json", "sets"});
        EXPECT_EQ(repair.status, 1) << repair.err;
        const nlohmann::json rdoc = nlohmann::json::parse(repair.out);
        EXPECT_EQ(exact(rdoc["bases"][0], "base"), base);
        EXPECT_EQ(rdoc["bases"][0]["repaired"], true);
        EXPECT_EQ(rdoc["status"], 1);

        // The lines: each begins with the name escaped, none holds a control byte or a byte
        // that is not UTF-8.
        make_crashed(c.base);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--repair", "--dry-run", "sets"}, std::vector<std::string>{"--check", "sets"},
              std::vector<std::string>{"--repair", "sets"}, std::vector<std::string>{"--dump", "sets"},
              std::vector<std::string>{"--salvage", "sets"}}) {
            const clitest::Run r = run(args);
            EXPECT_EQ(r.err, "") << args[0];
            const std::vector<std::string> lines = r.lines();
            ASSERT_FALSE(lines.empty()) << args[0];
            size_t named = 0;
            for (const std::string& l : lines) {
                EXPECT_TRUE(valid_utf8(l)) << args[0] << ": " << l;
                EXPECT_EQ(std::count_if(l.begin(), l.end(), [](char ch) { return ch >= 0 && (ch < 32 || ch == 127); }), 0)
                    << args[0] << ": " << l;
                if (l.rfind(c.shown, 0) == 0) ++named;
                else EXPECT_TRUE(l.rfind("  ", 0) == 0 || l.rfind("Summary: ", 0) == 0) << args[0] << ": " << l;
            }
            EXPECT_GE(named, 3u) << args[0] << "\n" << r.out;
        }
    }
}

}  // namespace
