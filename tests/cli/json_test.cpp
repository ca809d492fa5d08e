// The JSON document: what every document begins with (the program, its version, when the run
// started and on which host), and --dump --json, which holds the same facts as the dump's lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using clitest::run;

class Json : public apptest::InScratchDir {};

// Parsing with exceptions off turns malformed output into a discarded value, so the failure is
// reported with the raw text that the program printed instead of an exception. EXPECT rather than
// ASSERT, because a function that returns a value cannot use ASSERT.
nlohmann::json parsed(const clitest::Run& r) {
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
}

// "2026-12-25T02:00:00Z" as seconds since the epoch; -1 when it is not of that form.
long long utc_seconds(const std::string& text) {
    // Zeroed first, because strptime fills only the fields that its format names.
    std::tm t{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
    // strptime returns the first character it did not consume, so text after the "Z" is refused as
    // well as a mismatch.
    if (end == nullptr || *end != '\0') return -1;
    // timegm reads the fields as UTC: "1970-01-02T00:00:00Z" gives 86400 in any time zone. mktime
    // would shift the result by the local offset and move it out of the window the test checks.
    return static_cast<long long>(timegm(&t));
}

TEST_F(Json, EveryDocumentNamesTheProgramItsVersionTheStartAndTheHost) {
    MailSetShape s;
    s.slots = 40;
    ASSERT_EQ(make_mail_set(s), "");
    const std::string version = run({"--version"}).out;  // "parcelon-repair 2.0.0\n"
    // Zeroed and passed one byte short, so the name stays terminated even if gethostname cuts it
    // off.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // All four runs share one undamaged set, so even the repairing ones must end with status 0.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--check", "--json", "MAIL"}, {"--repair", "--json", "MAIL"}, {"-p", "--json", "MAIL"},
             {"--dump", "--json", "MAIL"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // The clock is read in whole seconds on both sides of the run. "started" has the same
        // resolution, so equal values at either end are accepted below.
        const long long before = static_cast<long long>(std::time(nullptr));
        const clitest::Run r = run(args);
        const long long after = static_cast<long long>(std::time(nullptr));
        EXPECT_EQ(r.status, 0) << r.err;
        const nlohmann::json doc = parsed(r);
        EXPECT_EQ(doc["schema"], 1);
        EXPECT_EQ(doc["program"], "parcelon-repair");
        // Rebuilds the whole --version line, newline included, so the document and the option
        // cannot name different versions.
        EXPECT_EQ("parcelon-repair " + doc["version"].get<std::string>() + "\n", version);
        EXPECT_EQ(doc["host"], host);
        const long long started = utc_seconds(doc["started"].get<std::string>());
        EXPECT_GE(started, before) << doc["started"];
        EXPECT_LE(started, after) << doc["started"];
        EXPECT_EQ(doc["bases"].size(), 1u);
    }
}

TEST_F(Json, DumpJsonHoldsTheHeadersDefinitionsAndTreesOfTheLines) {
    MailSetShape s;
    s.slots = 60;
    s.deleted = {7, 30};
    ASSERT_EQ(make_mail_set(s), "");
    // Removed before both dumps, so the lines and the document describe the same incomplete set.
    fs::remove("MAIL.nx1");
    const clitest::Run lines = run({"--dump", "MAIL"});
    // NONE does not exist: its failure raises the status of the whole run to 8, while the entry
    // for MAIL keeps its own status 0.
    const clitest::Run r = run({"--dump", "--json", "MAIL", "NONE"});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "NONE.DT: dumping: does not exist\n");
    const nlohmann::json doc = parsed(r);
    EXPECT_EQ(doc["command"], "dump");
    EXPECT_EQ(doc["status"], 8);
    ASSERT_EQ(doc["bases"].size(), 2u);
    const nlohmann::json& mail = doc["bases"][0];
    EXPECT_EQ(mail["status"], 0);
    EXPECT_TRUE(mail["error"].is_null());
    ASSERT_EQ(mail["files"].size(), 3u) << mail.dump(2);
    const nlohmann::json& dt = mail["files"][0];
    EXPECT_EQ(dt["file"], "MAIL.DT");
    // 60 slots of 100 bytes and 198 bytes more: 6198 in all.
    EXPECT_EQ(dt["bytes"], 198 + 60 * 100);
    EXPECT_EQ(dt["slots"], 60);
    // 60 slots less the deleted records 7 and 30.
    EXPECT_EQ(dt["header"]["recsUsed"], 58);
    EXPECT_EQ(dt["header"]["recLen"], 100);
    EXPECT_EQ(dt["record1"]["index_count"], 2);
    EXPECT_EQ(dt["record1"]["indexes"][1]["key_length"], 4);
    const nlohmann::json& nx0 = mail["files"][1];
    EXPECT_EQ(nx0["file"], "MAIL.nx0");
    // One less than the 58 records in use: record 1 holds the index definitions and has no key.
    // Walking the tree must find the same 57.
    EXPECT_EQ(nx0["header"]["keyCount"], 57);
    EXPECT_EQ(nx0["tree"]["keys"], 57);
    EXPECT_EQ(nx0["tree"]["faults"], 0);
    // Compares the whole object, so a missing file keeps its place in the list but carries no
    // other member, such as a header or a tree.
    EXPECT_EQ(mail["files"][2], (nlohmann::json{{"file", "MAIL.nx1"}, {"missing", true}}));
    // The lines tell the same.
    EXPECT_NE(lines.out.find("  recsUsed 58, keyCount 0, freeHead "), std::string::npos) << lines.out;
    EXPECT_NE(lines.out.find("MAIL.nx1: missing\n"), std::string::npos) << lines.out;
    EXPECT_EQ(doc["bases"][1]["error"], "NONE.DT: dumping: does not exist");
    EXPECT_EQ(doc["bases"][1]["status"], 8);
}

}  // namespace
