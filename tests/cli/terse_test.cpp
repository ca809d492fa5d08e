// -q and -p over a folder of sets in every state: -q tells only failures, the damage left and
// one summary line; -p one line per set, as e2fsck -p does, and repairs what it can; the JSON
// names each set's state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/check/check.h"
#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using clitest::run;

// sets/ holds CLEAN (sound), CRASHED (repairable), JUNK (not a record file: beyond a repair),
// ELEVEN (record 1 defines 11 indexes: beyond a repair) and LOCKED (sound, but held by another
// run while the test runs: failed).
class Terse : public apptest::InScratchDir {
protected:
    void SetUp() override {
        apptest::InScratchDir::SetUp();
        fs::create_directory("sets");
        for (const char* base : {"CLEAN", "CRASHED", "ELEVEN", "LOCKED"}) {
            MailSetShape s;
            s.base = std::string("sets/") + base;
            s.slots = 51;
            s.deleted = {7, 30};
            if (std::string(base) == "CRASHED") add_crash_damage(s);
            if (std::string(base) == "ELEVEN") s.index_count = 11;
            ASSERT_EQ(make_mail_set(s), "");
        }
        std::ofstream("sets/JUNK.DT") << "not a mail file";
        lock_ = file_open_read("sets/LOCKED.DT");
        ASSERT_GE(lock_, 0);
        ASSERT_EQ(file_lock(lock_, LockMode::Exclusive), LockResult::Taken);
        clean_ = apptest::file_bytes("sets/CLEAN.DT");
        junk_ = apptest::file_bytes("sets/JUNK.DT");
    }
    void TearDown() override {
        if (lock_ >= 0) file_close(lock_);
        apptest::InScratchDir::TearDown();
    }
    // The sets that must not change, unchanged; CRASHED as `repaired` says.
    void expect_on_disk(bool repaired) {
        EXPECT_TRUE(apptest::file_bytes("sets/CLEAN.DT") == clean_);
        EXPECT_TRUE(apptest::file_bytes("sets/JUNK.DT") == junk_);
        EXPECT_EQ(check_base("sets/CRASHED").status(), repaired ? 0 : 4);
    }
    int lock_ = -1;
    std::vector<unsigned char> clean_, junk_;
};

bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The three sets of the folder that cannot be repaired, each told once on standard error.
const char kFailureLines[] =
    "sets/ELEVEN: not repaired: record 1: unreasonable index count 11 (1 to 10); nothing was written; run "
    "--salvage\n"
    "sets/JUNK.DT: not repaired: checking: not a record file: shorter than its 198-byte header\n"
    "sets/LOCKED.DT: not repaired: checking: File is in use by another program.\n";

TEST_F(Terse, QuietTellsOnlyFailuresTheDamageLeftAndOneSummaryLine) {
    {
        SCOPED_TRACE("--check -q");
        const clitest::Run r = run({"--check", "-q", "sets"});
        EXPECT_EQ(r.status, 4 | 8);
        const auto lines = r.lines();
        ASSERT_EQ(lines.size(), 4u) << r.out;
        EXPECT_EQ(lines[0], "sets/CRASHED: damaged and repairable: sets/CRASHED.DT 3 findings, sets/CRASHED.nx0 1 finding, "
                            "sets/CRASHED.nx1 1 finding");
        EXPECT_TRUE(starts(lines[1], "sets/ELEVEN: damaged beyond a repair: sets/ELEVEN.DT ")) << lines[1];
        EXPECT_EQ(lines[2], "sets/JUNK: damaged beyond a repair");
        EXPECT_TRUE(starts(lines[3], "Summary: 5 sets checked: 1 clean, 0 repaired, 2 damaged, 2 failed, in ")) << lines[3];
        EXPECT_EQ(r.err,
                  "sets/JUNK.DT: checking: not a record file: shorter than its 198-byte header\n"
                  "sets/LOCKED.DT: checking: File is in use by another program.\n");
        expect_on_disk(false);
    }
    {
        SCOPED_TRACE("--repair -q");
        const clitest::Run r = run({"--repair", "-q", "sets"});
        EXPECT_EQ(r.status, 1 | 8);
        const auto lines = r.lines();
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0], "sets/ELEVEN: damaged beyond a repair: sets/ELEVEN.DT 1 finding");
        EXPECT_EQ(lines[1], "sets/JUNK: damaged beyond a repair");
        EXPECT_TRUE(starts(lines[2], "Summary: 5 sets checked: 1 clean, 1 repaired, 0 damaged, 3 failed, in ")) << lines[2];
        EXPECT_EQ(r.out.find(": clean"), std::string::npos) << "nothing says clean for a repaired set:\n" << r.out;
        EXPECT_EQ(r.err, kFailureLines);
        expect_on_disk(true);
    }
}

TEST_F(Terse, PreenTellsEachSetInOneLineAndRepairsWhatItCan) {
    const clitest::Run r = run({"-p", "sets"});
    EXPECT_EQ(r.status, 1 | 8);
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "sets/CLEAN: clean, 49 live records, 2 deleted, 2 indexes");
    EXPECT_EQ(lines[1], "sets/CRASHED: repaired, 49 live records, 2 deleted, 2 indexes rebuilt");
    EXPECT_EQ(lines[2], "sets/ELEVEN: damaged beyond a repair");
    EXPECT_EQ(lines[3], "sets/JUNK: damaged beyond a repair");
    EXPECT_EQ(lines[4], "sets/LOCKED: failed");
    EXPECT_TRUE(starts(lines[5], "Summary: 5 sets checked: 1 clean, 1 repaired, 0 damaged, 3 failed, in ")) << lines[5];
    // Each failure's reason once, on standard error.
    EXPECT_EQ(r.err, kFailureLines);
    expect_on_disk(true);

    // A second pass finds the repaired set closed cleanly and takes it from its header.
    const clitest::Run again = run({"-p", "sets/CRASHED"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "sets/CRASHED: clean, 49 live records, 2 deleted, 2 indexes\n");
}

// -p trusts the header of a set closed cleanly, as fsck -p does; -f checks it in full and so
// finds (and -p repairs) a key changed inside a record. -y is --repair.
TEST_F(Terse, ForceCheckSeesWhatTheHeaderHidesAndYesRepairs) {
    fs::create_directory("one");
    MailSetShape s;
    s.base = "one/MAIL";
    s.slots = 51;
    s.deleted = {7, 30};
    ASSERT_EQ(make_mail_set(s), "");
    ASSERT_NO_FATAL_FAILURE(clitest::put_bytes("one/MAIL.DT", 198 + 4 * 100, std::vector<unsigned char>(10, 'Z')));
    const std::vector<unsigned char> changed = apptest::file_bytes("one/MAIL.DT");
    EXPECT_EQ(run({"--check", "--fast", "one/MAIL"}).status, 0);
    EXPECT_EQ(run({"--check", "--fast", "-f", "one/MAIL"}).status, 4);

    const clitest::Run trusted = run({"-p", "one/MAIL"});
    EXPECT_EQ(trusted.status, 0);
    EXPECT_EQ(trusted.out, "one/MAIL: clean, 49 live records, 2 deleted, 2 indexes\n");
    EXPECT_TRUE(apptest::file_bytes("one/MAIL.DT") == changed) << "nothing written";

    const clitest::Run forced = run({"-p", "-f", "one/MAIL"});
    EXPECT_EQ(forced.status, 1) << forced.err;
    EXPECT_EQ(forced.out, "one/MAIL: repaired, 49 live records, 2 deleted, 2 indexes rebuilt\n");
    EXPECT_EQ(check_base("one/MAIL").status(), 0);

    const clitest::Run yes = run({"-y", "sets/CRASHED"});
    EXPECT_EQ(yes.status, 1);
    EXPECT_NE(yes.out.find("sets/CRASHED: File rebuild complete.\n"), std::string::npos) << yes.out;
    EXPECT_EQ(check_base("sets/CRASHED").status(), 0);
    EXPECT_EQ(run({"-y", "-n", "sets/CRASHED"}).status, 16) << "-y repairs, -n only checks";
}

TEST_F(Terse, TheJsonNamesEachSetsState) {
    const clitest::Run r = run({"-p", "--json", "sets"});
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    std::vector<std::string> states;
    for (const auto& b : doc["bases"]) states.push_back(b["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"clean", "repaired", "damaged beyond a repair", "damaged beyond a repair",
                                                "failed"}));
    const clitest::Run check = run({"--check", "--json", "sets"});
    const nlohmann::json checked = nlohmann::json::parse(check.out, nullptr, false);
    ASSERT_FALSE(checked.is_discarded()) << check.out;
    EXPECT_EQ(checked["bases"][1]["state"], "clean") << "repaired by the run before";
    EXPECT_EQ(checked["bases"][4]["state"], "failed");
}

// A set whose repair refuses it before writing (record 1's key too long to create, a header
// the set's own index files contradict) is damaged beyond a repair in the check's words, in
// -p's line and in the JSON, as record 1's other unusable definitions are: not "damaged and
// repairable", nor "failed".
TEST_F(Terse, ASetTheRepairRefusesIsDamagedBeyondARepair) {
    struct Case {
        const char* name;
        std::function<void(MailSetShape&)> shape;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"key too long to create",
         [](MailSetShape& s) {
             s.indexes = {{0, 18, 0}};
             s.build_indexes = false;
             add_crash_damage(s);
         },
         [] {}},
        {"record length contradicted", [](MailSetShape&) {},
         [] { clitest::put_bytes("one/MAIL.DT", 6, clitest::le16b(61)); }},
    };
    for (const Case& c : cases) {
        fs::remove_all("one");
        fs::create_directory("one");
        MailSetShape s;
        s.base = "one/MAIL";
        s.slots = 51;
        c.shape(s);
        ASSERT_EQ(make_mail_set(s), "") << c.name;
        c.damage();
        const clitest::Run quiet = run({"-nq", "one/MAIL"});
        EXPECT_EQ(quiet.status, 4) << c.name;
        EXPECT_TRUE(starts(quiet.out, "one/MAIL: damaged beyond a repair: one/MAIL.DT ")) << c.name << quiet.out;
        const clitest::Run preen = run({"-p", "one/MAIL"});
        EXPECT_EQ(preen.status, 8) << c.name;
        EXPECT_EQ(preen.out, "one/MAIL: damaged beyond a repair\n") << c.name;
        EXPECT_NE(preen.err.find("one/MAIL: not repaired: "), std::string::npos) << c.name << preen.err;
        const nlohmann::json doc = nlohmann::json::parse(run({"--check", "--json", "one/MAIL"}).out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << c.name;
        EXPECT_EQ(doc["bases"][0]["state"], "damaged beyond a repair") << c.name;
    }
}

}  // namespace
