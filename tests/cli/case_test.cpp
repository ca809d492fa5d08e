// Letter case never decides a verdict: a sound set checks clean under every mix of spellings,
// as DOS left it (upper case), as typed (lower case), and after a repair from the menu or the
// command line under either; two spellings of one index file side by side are one finding,
// and the repair leaves one.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "app/check/check.h"
#include "app/menu/menu.h"
#include "cli_fixture.h"
#include "platform/console/console.h"
#include "screen/popup.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using clitest::run;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The names in the folder that equal name ignoring letter case.
std::vector<std::string> spellings(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("."))
        if (lower(e.path().filename()) == lower(name)) out.push_back(e.path().filename());
    return out;
}

MailSetShape sound_set() { return testsupport::sound_set(80, 11, {4, 40}); }

class LetterCase : public apptest::InScratchDir {
protected:
    void fresh(const MailSetShape& s) {
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        ASSERT_EQ(make_mail_set(s), "");
    }
    // Every file of the set renamed to its spelling in names ("MAIL.DT", "mail.nx0", ...).
    void rename_to(const std::vector<std::string>& names) {
        for (const std::string& n : names) {
            const std::vector<std::string> now = spellings(n);
            ASSERT_EQ(now.size(), 1u) << n;
            fs::rename(now[0], n);
        }
    }
    void expect_clean_under_every_spelling() {
        for (const char* base : {"MAIL", "mail", "Mail"}) {
            SCOPED_TRACE(base);
            const clitest::Run r = run({"--check", base});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.lines().size(), 3u) << "summary lines only:\n" << r.out;
        }
    }
};

TEST_F(LetterCase, ASoundSetChecksCleanUnderEveryMixOfSpellings) {
    const std::vector<std::vector<std::string>> layouts = {
        {"MAIL.DT", "MAIL.NX0", "MAIL.NX1"},  // as DOS left them
        {"mail.dt", "mail.nx0", "mail.nx1"},  // as typed
        {"MAIL.DT", "mail.nx0", "MAIL.NX1"},
        {"mail.DT", "MAIL.nx0", "Mail.Nx1"},
    };
    for (const auto& names : layouts) {
        SCOPED_TRACE(::testing::PrintToString(names));
        fresh(sound_set());
        rename_to(names);
        expect_clean_under_every_spelling();
    }
}

TEST_F(LetterCase, ASetRepairedUnderEitherSpellingChecksCleanUnderEvery) {
    MailSetShape s = sound_set();
    add_crash_damage(s);
    s.stale_upper_indexes = true;  // MAIL.DT beside MAIL.NX0 and MAIL.NX1
    for (const char* typed : {"mail", "MAIL"}) {
        SCOPED_TRACE(std::string("menu, typed ") + typed);
        fresh(s);
        std::vector<int> keys = {'R'};
        for (const char* c = typed; *c != '\0'; ++c) keys.push_back(*c);
        keys.push_back(apptest::kReturn);
        keys.push_back(apptest::kReturn);
        console_use_keys(keys);
        EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), 0);
        EXPECT_EQ(console_keys_left(), 0u);
        expect_clean_under_every_spelling();
        for (int k = 0; k < 2; ++k) EXPECT_EQ(spellings("MAIL.nx" + std::to_string(k)).size(), 1u);
    }
    for (const char* typed : {"mail", "MAIL"}) {
        SCOPED_TRACE(std::string("command line, ") + typed);
        fresh(s);
        EXPECT_EQ(run({"--repair", typed}).status, 1);
        expect_clean_under_every_spelling();
        EXPECT_EQ(run({"--repair", lower(typed) == typed ? "MAIL" : "mail"}).status, 0);
        expect_clean_under_every_spelling();
    }
}

TEST_F(LetterCase, TwoSpellingsOfOneIndexFileAreOneFindingAndTheRepairLeavesOne) {
    fresh(sound_set());
    fs::copy_file("MAIL.nx0", "MAIL.NX0");
    const BaseReport r = check_base("MAIL");
    std::vector<std::string> codes;
    for (const FileReport& f : r.files)
        for (const Finding& x : f.findings) codes.push_back(f.name + " " + x.code);
    EXPECT_EQ(codes, (std::vector<std::string>{"MAIL.nx0 index.spellings"}));
    EXPECT_EQ(r.status(), 4);
    EXPECT_EQ(run({"--repair", "mail"}).status, 1);
    EXPECT_EQ(spellings("MAIL.nx0").size(), 1u);
    expect_clean_under_every_spelling();
}

}  // namespace
