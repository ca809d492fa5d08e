// The options table: short and long forms, values, grouping, unknown options and "--"; what
// --quiet, --verbose and --max-findings list; the codes and the schema of the JSON document;
// the base before every line of a repair; and the progress bar's fit to the terminal.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/check/check.h"
#include "app/cli/progress.h"
#include "cli_fixture.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using clitest::run;

// GOOD is sound; BAD has a crash's damage: three findings in BAD.DT, one in each index.
class Options : public apptest::InScratchDir {
protected:
    // GOOD and BAD are made afresh for each test of the fixture, so a test may repair or damage
    // them without touching another's. The names are relative: the base SetUp has to run first, as
    // the sets land in whatever directory is current after it.
    void SetUp() override {
        apptest::InScratchDir::SetUp();
        // A fatal failure inside make_set leaves only make_set. The wrapper turns it into a stop
        // here, so that no test runs on a set that was not made.
        ASSERT_NO_FATAL_FAILURE(make_set("GOOD", false));
        ASSERT_NO_FATAL_FAILURE(make_set("BAD", true));
    }
    // A set of 51 slots, records 7 and 30 deleted, with a crash's damage when `crashed`.
    static void make_set(const std::string& base, bool crashed) {
        // Both kinds take the same slots and deletions, so BAD differs from GOOD only by the
        // crash's damage. Of the 51 slots 49 stay live.
        MailSetShape s = crashed ? testsupport::crashed_set(51, 1, {7, 30}) : testsupport::sound_set(51, 1, {7, 30});
        s.base = base;
        // make_mail_set gives an empty text on success. Anything else is shown as the reason of
        // the failure.
        ASSERT_EQ(make_mail_set(s), "");
    }
};

// An empty part is found in any text, so a check with one would prove nothing; the options table
// therefore skips its empty parts explicitly.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The cases share one GOOD and one BAD, which works because none of them writes: those that run to
// the end only check or print help, and each with --repair, --salvage or --dump stops at a usage
// error. A case that did repair BAD would change the finding counts the others expect.
TEST_F(Options, TableOfShortAndLongFormsAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        // The exit status: 0 for clean sets, help and version, 4 for damage found, 8 for a set
        // that could not be checked, 16 for a usage error.
        int status;
        std::string out, err;  // a part of each stream ("" to skip)
    };
    // The limits are tried from both sides: --memory passes at 1 and 1048576 and fails at 0 and
    // 1048577. The cap is tried at 1 and 0 on the three findings of BAD.DT, which leaves 2 and 3
    // unlisted.
    const std::vector<Case> cases = {
        {{"-h"}, 0, "--max-findings N", ""},
        {{"--help"}, 0, "-q, --quiet", ""},
        {{"--check", "GOOD", "-h"}, 0, "Usage: parcelon-repair", ""},
        {{"-V"}, 0, "parcelon-repair 2.", ""},
        {{"--version"}, 0, "parcelon-repair 2.", ""},
        {{"-n", "GOOD"}, 0, "GOOD.DT: clean", ""},
        {{"--check", "-v", "GOOD"}, 0, "GOOD.nx1: clean", ""},  // once read as a file "-v"
        {{"GOOD", "--check"}, 0, "GOOD.DT: clean", ""},
        {{"-nq", "BAD"}, 4, "BAD: damaged and repairable: BAD.DT 3 findings, BAD.nx0 1 finding", ""},
        {{"-n", "--max-findings", "1", "BAD"}, 4, "BAD.DT: 2 more findings not listed", ""},
        {{"-n", "--max-findings=0", "BAD"}, 4, "BAD.DT: 3 findings not listed (--verbose lists every one)", ""},
        {{"--check", "--", "-v"}, 8, "-v.DT: not checked", "-v.DT: checking: does not exist"},
        {{"--check", "-x", "GOOD"}, 16, "", "unknown option -x\nTry 'parcelon-repair --help'."},
        {{"--check", "-nx", "GOOD"}, 16, "", "unknown option -x"},
        {{"--check", "--bogus", "GOOD"}, 16, "", "unknown option --bogus\nTry"},
        {{"--check", "-", "GOOD"}, 16, "", "unknown option -\n"},
        {{"--check", "--json=yes", "GOOD"}, 16, "", "--json takes no value"},
        {{"--check", "GOOD", "--max-findings"}, 16, "", "--max-findings needs a value"},
        {{"--check", "--max-findings", "-1", "GOOD"}, 16, "", "a count of 0 or more"},
        {{"--check", "--max-findings", "ten", "GOOD"}, 16, "", "a count of 0 or more"},
        {{"--check", "--max-findings", "99999999999999999999", "GOOD"}, 16, "", "a count of 0 or more"},
        {{"--check", "--jobs", "1024", "GOOD"}, 0, "GOOD.DT: clean", ""},
        {{"-qv", "--check", "GOOD"}, 16, "", "--quiet and --verbose"},
        {{"-n", "--memory", "1", "BAD"}, 4, "BAD.DT: damaged, 3 findings", ""},
        {{"-n", "--memory=1048576", "GOOD"}, 0, "GOOD.DT: clean", ""},
        {{"-n", "--memory", "0", "GOOD"}, 16, "", "--memory takes a number of MiB from 1 to 1048576, not '0'"},
        {{"-n", "--memory", "1048577", "GOOD"}, 16, "", "--memory takes a number of MiB"},
        {{"-n", "--memory", "1G", "GOOD"}, 16, "", "--memory takes a number of MiB"},
        {{"--dump", "--memory", "64", "GOOD"}, 16, "", "--memory goes with --check or --repair"},
        {{"-n", "--repair", "GOOD"}, 16, "", "only one of --check, --repair, --salvage, --dump and --restore"},
        {{"-q"}, 16, "", "--check, --repair, --salvage, --dump or --restore is needed"},
        {{"-n"}, 16, "", "no mail file named"},
        {{"--repair", "--record-length", "60", "GOOD"}, 16, "", "--record-length, --definitions and --like go with --salvage"},
        {{"--salvage", "--record-length", "8", "GOOD"}, 16, "", "--record-length takes a number from 9 to 32767"},
        {{"--salvage", "--definitions", "0:10", "GOOD"}, 16, "", "--definitions takes START:LENGTH:TYPE[,...]"},
        {{"--salvage", "--definitions", "0:10:0,", "GOOD"}, 16, "", "--definitions takes START:LENGTH:TYPE[,...]"},
        {{"--salvage", "--like", "GOOD", "--record-length", "60", "GOOD"}, 16, "", "--like takes the record length"},
        {{"--check", ""}, 16, "", "an empty file name"},
    };
    for (const Case& c : cases) {
        // The arguments go into each failure message, since the cases have no names of their own.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const clitest::Run r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (!c.out.empty()) { EXPECT_TRUE(has(r.out, c.out)) << r.out; }
        if (!c.err.empty()) { EXPECT_TRUE(has(r.err, c.err)) << r.err; }
        // Standard output must stay empty even when a sound set is named beside the wrong option:
        // the arguments are judged before any set is worked on.
        if (c.status == 16) { EXPECT_EQ(r.out, "") << "a usage error prints nothing else"; }
    }
    EXPECT_TRUE(fs::exists("GOOD.DT")) << "no option was taken for a file";
}

TEST_F(Options, HelpNamesEveryOptionInLinesOfEightyColumns) {
    const clitest::Run r = run({"--help"});
    ASSERT_NE(r.out.find("\nOptions"), std::string::npos);
    // Every line of the text, so that it reads whole in an 80-column terminal.
    std::istringstream text(r.out);
    // The bound is strict, so a line has at most 79 characters and leaves the last column free.
    for (std::string l; std::getline(text, l);) EXPECT_LT(l.size(), 80u) << l;
    // Each option must open a line after two spaces and be followed by a space. A mention inside
    // another option's text does not count, and "--backup" is not satisfied by "--backup-dir".
    for (const char* o : {"-n, --check", "--repair", "--dump", "--backup", "--json", "-q, --quiet", "-v, --verbose",
                          "--max-findings N", "--memory MiB", "-h, --help", "-V, --version", "--backup-dir DIR",
                          "--keep N", "--list-backups"})
        EXPECT_TRUE(has(r.out, "\n  " + std::string(o) + " ")) << o;
}

// This one starts the built program through a shell, so the arguments also pass through its real
// entry point. The child inherits the current directory, which is how it finds GOOD.
TEST_F(Options, TheProgramTakesEveryArgumentThatBeginsWithADashAsAnOption) {
    for (const char* args : {"-V", "-n GOOD", "--check -q GOOD"}) {
        SCOPED_TRACE(args);
        // Standard error is merged into the pipe so that a failure shows its message, and the
        // empty input keeps the program from waiting on a terminal.
        const std::string cmd = std::string(PARCELON_BINARY_DIR) + "/parcelon-repair " + args + " </dev/null 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        // pclose gives the wait status, which is 0 only for a normal exit with status 0. The
        // output is read to its end first, so the child is not cut off while it writes.
        EXPECT_EQ(::pclose(p), 0) << out;
        // One condition serves all three command lines: the version, the clean line of a plain
        // check, or the lone summary that --quiet leaves.
        EXPECT_TRUE(has(out, "parcelon-repair 2.") || has(out, "GOOD.DT: clean") ||
                    has(out, "Summary: 1 set checked: 1 clean"))
            << out;
    }
}

TEST_F(Options, QuietVerboseAndTheCapDecideWhatIsListed) {
    const clitest::Run quiet = run({"--repair", "--quiet", "BAD"});
    EXPECT_EQ(quiet.status, 1);
    ASSERT_EQ(quiet.lines().size(), 1u) << quiet.out;
    // Only the start of the line is compared, as the time the run took follows "in " and differs
    // from run to run.
    EXPECT_EQ(quiet.lines()[0].rfind("Summary: 1 set checked: 0 clean, 1 repaired, 0 damaged, 0 failed, in ", 0), 0u)
        << "nothing says clean for the repaired set: " << quiet.out;

    // The quiet run has repaired BAD, so it is damaged again before its findings are listed.
    ASSERT_NO_FATAL_FAILURE(make_set("BAD", true));
    const clitest::Run verbose = run({"-n", "-v", "--max-findings", "1", "BAD"});  // -v lifts any cap
    EXPECT_FALSE(has(verbose.out, "not listed")) << verbose.out;
    EXPECT_TRUE(has(verbose.out, "BAD.DT: free chain:")) << verbose.out;

    const clitest::Run json = run({"-n", "--json", "--max-findings", "1", "BAD", "GOOD"});
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    const auto& dt = doc.at("bases").at(0).at("files").at(0);
    // The cap shortens the list but not the verdict: of three findings one is listed and two are
    // counted as omitted, and the state is still damaged. GOOD, with nothing to omit, carries the
    // count as 0 rather than lacking it.
    EXPECT_EQ(dt.at("findings").size(), 1u);
    EXPECT_EQ(dt.at("findings_omitted").get<int>(), 2);
    EXPECT_EQ(dt.at("state").get<std::string>(), "damaged");
    EXPECT_EQ(doc.at("bases").at(1).at("files").at(0).at("findings_omitted").get<int>(), 0);
}

TEST_F(Options, JsonFindingsCarryStableCodesAndTheSchema) {
    const clitest::Run r = run({"--check", "--json", "BAD"});
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc.at("schema").get<int>(), 1);
    // A multiset, because both indexes give the same code and each must count, while the order of
    // the findings is left open. Three codes come from BAD.DT and one from each index, five in
    // all.
    std::multiset<std::string> codes;
    for (const auto& f : doc.at("bases").at(0).at("files"))
        for (const auto& x : f.at("findings")) {
            // The wording is free to change, so the text only has to be there; the codes are
            // compared exactly.
            EXPECT_FALSE(x.at("text").get<std::string>().empty());
            codes.insert(x.at("code").get<std::string>());
        }
    EXPECT_EQ(codes, (std::multiset<std::string>{"header.modified", "header.recs-used", "chain.head-live",
                                                 "index.missing-entry", "index.missing-entry"}));
}

TEST_F(Options, EveryLineOfARepairNamesItsBaseAsGiven) {
    fs::create_directory("sub");
    ASSERT_NO_FATAL_FAILURE(make_set("sub/INSUB", true));
    const clitest::Run r = run({"--repair", "sub/INSUB", "BAD"});
    EXPECT_EQ(r.status, 1);
    std::set<std::string> seen;
    std::vector<std::string> lines = r.lines();
    // The last line sums up the run.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Summary: 2 sets checked: ", 0), 0u) << lines.back();
    // The summary belongs to no single base, so it is taken off before each remaining line is
    // tested for its prefix.
    lines.pop_back();
    for (const std::string& l : lines) {
        const bool sub = l.rfind("sub/INSUB", 0) == 0, bad = l.rfind("BAD", 0) == 0;
        EXPECT_TRUE(sub || bad) << l;
        seen.insert(l);
    }
    // The prefix keeps the folder as it was given, while the line about a built index names the
    // file without it. The 51 records include the two deleted ones.
    EXPECT_TRUE(seen.count("sub/INSUB: Rebuilding file: sub/INSUB.DT")) << r.out;
    EXPECT_TRUE(seen.count("sub/INSUB: File contains 51 records.")) << r.out;
    EXPECT_TRUE(seen.count("BAD: File contains 51 records.")) << r.out;
    EXPECT_TRUE(seen.count("sub/INSUB: Built index INSUB.nx1: 48")) << r.out;
}

TEST(ProgressBar, EveryLineFitsTheWidthAndKeepsTheTimeLeftWhileThereIsRoom) {
    const std::string text(300, 'x');
    for (int width : {1, 8, 20, 40, 60, 80, 132, 400}) {
        SCOPED_TRACE(width);
        const std::string line = progress_line(width, 0.5, text, 1234, 75);
        // One column stays free at the right edge, and a width under 8 is treated as 8: at width 1
        // the line may still take 7 characters.
        EXPECT_LE(line.size(), static_cast<size_t>(std::max(width, 8) - 1));
        EXPECT_EQ(line.find('\n'), std::string::npos);
        if (width >= 60) { EXPECT_TRUE(has(line, "1234 records/s  1:15 left")) << line; }
        if (width >= 20) { EXPECT_TRUE(has(line, " 50%")) << line; }
    }
    // A share above 1 is held at 100%, and -1 seconds stands for a time left that is not known.
    EXPECT_TRUE(has(progress_line(80, 2.0, "t", 0, -1), "100%"));
    EXPECT_FALSE(has(progress_line(80, 0.1, "t", 0, -1), "left")) << "no time left before a rate is known";
    // 46 columns hold the bar and the time left exactly, in the 45 a line may take; 45 do not.
    EXPECT_EQ(progress_line(46, 0.5, "Processing", 1000, 12), "[#####------]  50%  1000 records/s  0:12 left");
    // With one column less, the rate and the time left go together and the text takes their place.
    // Half of the bar's 11 cells is 5.5, drawn as 5.
    EXPECT_EQ(progress_line(45, 0.5, "Processing", 1000, 12), "[#####------]  50%  Processing");
}

TEST(ProgressBar, TheShareIsOfTheWholeRepairAndAResizeRedrawsInPlace) {
    std::ostringstream out;
    {
        // The inner block ends the bar's life before the last checks, since wiping is done when it
        // is destroyed.
        ProgressBar bar(out, -1, 300);  // three scans of 100 records
        bar.update("Processing: 50", 50, 100);
        // 50 of 300 records is 16.7%, shown without rounding up.
        ASSERT_TRUE(has(out.str(), " 16%")) << out.str();
        bar.update("Processing: 100", 100, 100);
        // The count falls from 100 to 10, which tells the bar that a new scan has begun. The
        // finished 100 stay in the total, so the next update gives (100 + 20) / 300, or 40%.
        bar.update("Building index MAIL.nx0: 10", 10, 100);  // the next scan starts over
        // Within 100 ms nothing is drawn, unless the terminal changed its size.
        ::raise(SIGWINCH);
        // raise returns after the signal's handler has run, so this update already sees the change
        // of size and draws despite the short interval.
        bar.update("Building index MAIL.nx0: 20", 20, 100);
        EXPECT_TRUE(has(out.str(), " 40%  Building index MAIL.nx0: 20")) << out.str();
    }
    const std::string s = out.str();
    EXPECT_EQ(s.find('\n'), std::string::npos) << "every update is drawn in place";
    EXPECT_EQ(s.substr(s.size() - 4), "\r\033[K") << "the bar is wiped at the end";
}

// Builds running beside the one told count as done while they run; once they are told (0),
// the bar is back to what the scans told say, and a count that falls draws nothing by itself.
TEST(ProgressBar, BuildsBesideTheOneToldMoveTheBar) {
    std::ostringstream out;
    ProgressBar bar(out, -1, 300);  // three scans of 100 records
    // The 50 are kept though not drawn: the first update shows (50 + 10) / 300, or 20%.
    bar.ahead(50);                  // nothing drawn before the first scan is told
    EXPECT_EQ(out.str(), "");
    bar.update("Building index MAIL.nx0: 10", 10, 100);
    EXPECT_TRUE(has(out.str(), " 20%  Building index MAIL.nx0: 10")) << out.str();
    ::raise(SIGWINCH);
    // The new figure replaces the 50 and is not added to it: (150 + 10) / 300 is 53%. The text of
    // the last update is drawn again.
    bar.ahead(150);
    EXPECT_TRUE(has(out.str(), " 53%  Building index MAIL.nx0: 10")) << out.str();
    const std::string before = out.str();
    ::raise(SIGWINCH);
    // The share falls to 10 / 300, and even a pending change of size does not make this call draw.
    bar.ahead(0);
    EXPECT_EQ(out.str(), before);
    // The signal raised before the silent call is still pending, so this update draws at once, and
    // with nothing ahead it shows 20 / 300, or 6%.
    bar.update("Building index MAIL.nx0: 20", 20, 100);
    EXPECT_TRUE(has(out.str(), "  6%  Building index MAIL.nx0: 20")) << out.str();
    ::raise(SIGWINCH);
    // The count rises again, so the call draws by itself: (190 + 20) / 300 is 70%.
    bar.ahead(190);
    EXPECT_TRUE(has(out.str(), " 70%  Building index MAIL.nx0: 20")) << out.str();
}

}  // namespace
