// --repair --dry-run: what the repair would write, worked out from the check and the headers,
// is what the repair then writes; and nothing is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using clitest::run;

class DryRun : public apptest::InScratchDir {};

// Every file of the folder and its bytes.
std::map<std::string, std::vector<unsigned char>> files_here() {
    std::map<std::string, std::vector<unsigned char>> out;
    for (const auto& e : fs::directory_iterator(".")) out[e.path().filename().string()] = apptest::file_bytes(e.path());
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(DryRun, SaysWhatTheRepairWritesAndWritesNothing) {
    MailSetShape s;
    s.slots = 300;
    s.seed = 4;
    add_crash_damage(s);
    ASSERT_EQ(make_mail_set(s), "");
    const auto before = files_here();

    const clitest::Run dry = run({"--repair", "--dry-run", "-v", "MAIL"});
    EXPECT_EQ(dry.status, 4) << dry.err;
    EXPECT_EQ(dry.err, "");
    EXPECT_TRUE(files_here() == before) << "a dry run writes nothing";
    const clitest::Run dryJson = run({"--repair", "--dry-run", "--json", "MAIL"});
    EXPECT_TRUE(files_here() == before) << "a dry run writes nothing";
    const nlohmann::json plan = nlohmann::json::parse(dryJson.out, nullptr, false);
    ASSERT_FALSE(plan.is_discarded()) << dryJson.out;
    const nlohmann::json& entry = plan["bases"][0];
    EXPECT_EQ(entry["state"], "damaged and repairable");
    EXPECT_EQ(entry["dry_run"]["written"], false);
    EXPECT_EQ(entry["dry_run"]["rebuilt"], (nlohmann::json{"MAIL.nx0", "MAIL.nx1"}));
    EXPECT_TRUE(has(dry.out, "MAIL: the repair would delete and rebuild MAIL.nx0, MAIL.nx1\n")) << dry.out;
    EXPECT_TRUE(has(dry.out, "MAIL: dry run: nothing was written\n")) << dry.out;

    // The repair itself: its counts after and every link it rewrote are those foretold.
    const clitest::Run real = run({"--repair", "--json", "MAIL"});
    ASSERT_EQ(real.status, 1) << real.err;
    const nlohmann::json done = nlohmann::json::parse(real.out, nullptr, false);
    ASSERT_FALSE(done.is_discarded());
    EXPECT_EQ(entry["dry_run"]["counts"]["after"], done["bases"][0]["counts"]["after"]);
    EXPECT_EQ(entry["dry_run"]["counts"]["before"], done["bases"][0]["counts"]["before"]);
    EXPECT_NE(entry["dry_run"]["links_rewritten"].size(), 0u);

    // The lines: each count line and each rewritten link, as the repair's own -v lines say them.
    ASSERT_NO_FATAL_FAILURE(([&] {
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        ASSERT_EQ(make_mail_set(s), "");
    }()));
    const clitest::Run verbose = run({"--repair", "-v", "MAIL"});
    size_t links = 0;
    for (const std::string& l : verbose.lines()) {
        if (has(l, ": before -> after: ")) {
            std::string foretold = l;
            foretold.replace(foretold.find(": before -> after: "), 19, ": now -> after a repair: ");
            EXPECT_TRUE(has(dry.out, foretold + "\n")) << foretold << "\n" << dry.out;
        }
        if (has(l, " rewritten: ")) {
            std::string foretold = l;
            foretold.replace(foretold.find(" rewritten: "), 12, " would be rewritten: ");
            EXPECT_TRUE(has(dry.out, foretold + "\n")) << foretold;
            ++links;
        }
    }
    EXPECT_EQ(links, entry["dry_run"]["links_rewritten"].size());
    EXPECT_TRUE(has(dry.out, "MAIL.DT: the repair would rewrite " + std::to_string(links) + " deleted-chain links")) << dry.out;
}

TEST_F(DryRun, ASoundSetIsCleanAndTheOptionGoesWithARepairOnly) {
    MailSetShape s;
    s.slots = 50;
    ASSERT_EQ(make_mail_set(s), "");
    const clitest::Run r = run({"-p", "--dry-run", "MAIL"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("MAIL: clean, ", 0), 0u) << r.out;
    EXPECT_EQ(run({"--check", "--dry-run", "MAIL"}).status, 16);
    EXPECT_EQ(run({"--repair", "--dry-run", "--backup", "MAIL"}).status, 16);
}

// A set the repair would refuse before it writes is told as that refusal, in the repair's own
// words, and not as a plan of links and indexes it would never write.
TEST_F(DryRun, ASetTheRepairRefusesIsToldAsTheRefusal) {
    MailSetShape s;
    s.slots = 60;
    s.index_count = -1;  // record 1: an unreasonable index count
    add_crash_damage(s);
    ASSERT_EQ(make_mail_set(s), "");
    const auto before = files_here();
    const clitest::Run dry = run({"--repair", "--dry-run", "MAIL"});
    EXPECT_EQ(dry.status, 4) << dry.err;
    const std::string reason = "record 1: unreasonable index count -1 (1 to 10); nothing was written; run --salvage";
    EXPECT_TRUE(has(dry.out, "MAIL: the repair would refuse the set: " + reason + "\n")) << dry.out;
    EXPECT_FALSE(has(dry.out, "would rewrite")) << dry.out;
    EXPECT_FALSE(has(dry.out, "would delete and rebuild")) << dry.out;
    EXPECT_TRUE(has(dry.out, "MAIL: dry run: nothing was written\n")) << dry.out;
    const nlohmann::json doc =
        nlohmann::json::parse(run({"--repair", "--dry-run", "--json", "MAIL"}).out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["bases"][0]["dry_run"], (nlohmann::json{{"refused", reason}, {"written", false}}));
    EXPECT_TRUE(files_here() == before) << "a dry run writes nothing";

    // The repair itself refuses with the same reason.
    const clitest::Run real = run({"--repair", "MAIL"});
    EXPECT_EQ(real.status, 8);
    EXPECT_TRUE(has(real.err, "MAIL: not repaired: " + reason + "\n")) << real.err;
    EXPECT_TRUE(files_here() == before);
}

}  // namespace
