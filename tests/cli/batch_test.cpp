// Many sets in one run: folders, --jobs with each set's lines together, a sound set left
// alone (--force, --fast), the run's summary, and the counts before and after a repair.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/check/check.h"
#include "app/cli/batch.h"
#include "app/check/fast.h"
#include "btree/layout.h"
#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using apptest::file_bytes;
using clitest::le32b;
using clitest::put_bytes;
using clitest::run;

using apptest::Files;
using apptest::files_in;

// The lines without the run's last one (its summary, which holds the time taken).
std::vector<std::string> without_summary(const clitest::Run& r) {
    std::vector<std::string> l = r.lines();
    if (!l.empty() && l.back().rfind("Summary: ", 0) == 0) l.pop_back();
    return l;
}

// Makes the set in folder dir (created when missing), as if made inside it.
void make_in(const fs::path& dir, const MailSetShape& s) {
    fs::create_directories(dir);
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    const std::string why = make_mail_set(s);
    fs::current_path(old);
    ASSERT_EQ(why, "") << s.base;
}

MailSetShape set_named(const std::string& base, int32_t slots, uint32_t seed, bool crashed) {
    MailSetShape s = crashed ? testsupport::crashed_set(slots, seed) : testsupport::sound_set(slots, seed);
    s.base = base;
    return s;
}

// Six sets of several sizes, half of them crashed, under record-file names of any case.
void make_folder(const fs::path& dir) {
    const char* names[] = {"ALPHA", "beta", "Gamma", "DELTA", "eps", "ZETA"};
    for (int i = 0; i < 6; ++i) make_in(dir, set_named(names[i], 60 + 90 * i, static_cast<uint32_t>(i + 1), i % 2 == 0));
    fs::rename(dir / "beta.DT", dir / "beta.dt");
    fs::rename(dir / "eps.DT", dir / "eps.Dt");
}

class Batch : public apptest::InScratchDir {};

TEST_F(Batch, AFolderStandsForItsRecordFilesSortedByName) {
    make_folder("sets");
    std::ofstream("sets/notes.txt") << "not a set";
    fs::create_directory("sets/old.DT");  // a folder, not a record file
    const clitest::Run r = run({"--check", "sets"});
    EXPECT_EQ(r.status, 4);
    // Each set's lines together, the sets in byte order of their names.
    std::vector<std::string> order;
    for (const std::string& l : without_summary(r)) {
        const std::string set = l.substr(0, l.find('.'));
        if (order.empty() || order.back() != set) order.push_back(set);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"sets/ALPHA", "sets/DELTA", "sets/Gamma", "sets/ZETA", "sets/beta",
                                               "sets/eps"}))
        << r.out;
    EXPECT_EQ(r.lines().back().rfind("Summary: 6 sets checked: 3 clean, 0 repaired, 3 damaged, 0 failed, in ", 0), 0u)
        << r.out;
    // A folder and a set named side by side; a folder without record files fails alone.
    fs::create_directory("empty");
    const clitest::Run mixed = run({"--check", "empty", "sets/beta"});
    EXPECT_EQ(mixed.status, 8);
    EXPECT_NE(mixed.err.find("empty: no record files (*.DT) in the folder"), std::string::npos) << mixed.err;
    EXPECT_NE(mixed.out.find("sets/beta.DT: clean"), std::string::npos) << mixed.out;
    EXPECT_NE(mixed.out.find("Summary: 2 sets checked: 1 clean, 0 repaired, 0 damaged, 1 failed"), std::string::npos);
    // A name with a slash at its end is a folder: one that is missing, or a file, fails with why.
    for (const char* command : {"--check", "--repair"}) {
        SCOPED_TRACE(command);
        const clitest::Run gone = run({command, "nofolder/", "sets/beta.dt/"});
        EXPECT_EQ(gone.status, 8);
        EXPECT_EQ(gone.err, "nofolder/: No such file or directory\nsets/beta.dt/: Not a directory\n");
        EXPECT_EQ(gone.out.find(".DT"), std::string::npos) << gone.out;
    }
}

// What names a set: ".DT" after a slash is a file name, not the extension of a base "sub/"; two
// spellings of one record file are one set; a file named ".DT" alone is none.
TEST_F(Batch, NamesThatAreSetsAndNamesThatAreNot) {
    fs::create_directories("two");
    std::ofstream("two/MAIL.DT") << "x";
    std::ofstream("two/mail.dt") << "x";
    std::ofstream("two/.DT") << "x";
    fs::create_directories("none");
    std::ofstream("none/.DT") << "x";
    const std::vector<BatchTarget> got = expand_arguments({"sub/.DT", "two", "none", "inbox.Dt"});
    std::vector<std::string> bases, problems;
    for (const BatchTarget& t : got) {
        bases.push_back(t.base);
        problems.push_back(t.problem);
    }
    EXPECT_EQ(bases, (std::vector<std::string>{"sub/.DT", "two/MAIL", "none", "inbox"}));
    EXPECT_EQ(problems, (std::vector<std::string>{"", "", "no record files (*.DT) in the folder", ""}));
}

// Whatever the number of threads, the output is the one of the sets run one by one, and the
// repaired files are the same bytes.
TEST_F(Batch, JobsGiveTheBytesOfOneByOne) {
    make_folder("one");
    make_folder("many");
    std::string oneByOne;
    for (const char* b : {"ALPHA", "DELTA", "Gamma", "ZETA", "beta", "eps"})
        oneByOne += run({"--check", std::string("many/") + b}).out;
    for (const char* jobs : {"1", "3", "16"}) {
        const clitest::Run r = run({"--check", "--jobs", jobs, "many"});
        std::string joined;
        for (const std::string& l : without_summary(r)) joined += l + "\n";
        EXPECT_EQ(joined, oneByOne) << "--jobs " << jobs;
        EXPECT_EQ(r.status, 4);
    }
    const clitest::Run serial = run({"--repair", "--jobs=1", "one"});
    const clitest::Run wide = run({"--repair", "--jobs", "8", "many"});
    EXPECT_EQ(serial.status, 1);
    EXPECT_EQ(wide.status, 1);
    std::vector<std::string> a = without_summary(serial), b = without_summary(wide);
    for (std::string& l : a)
        for (size_t at = l.find("one/"); at != std::string::npos; at = l.find("one/", at + 5)) l.replace(at, 4, "many/");
    EXPECT_EQ(a, b);
    // The header's handle field (offset 8) too: it names the descriptors a set repaired alone
    // is given, whatever order the system hands descriptors to the threads in.
    const Files oneFiles = files_in("one"), manyFiles = files_in("many");
    EXPECT_EQ(oneFiles.size(), manyFiles.size());
    for (const auto& [name, bytes] : oneFiles) EXPECT_TRUE(manyFiles.count(name) && manyFiles.at(name) == bytes) << name;
    EXPECT_EQ(run({"--check", "--jobs", "4", "many"}).status, 0);
}

// One record file named twice, however: its name twice, in two letter cases, or a folder and a
// set inside it. It is worked on once, and the run says it was named twice; a second repair of
// it beside the first would find it locked by the first, "in use".
TEST_F(Batch, ASetNamedTwiceIsWorkedOnOnce) {
    static const struct {
        std::vector<std::string> args;
        size_t sets;               // sets worked on
        std::string first, also;   // the name worked on, the other
    } cases[] = {
        {{"sets/MAIL", "sets/MAIL"}, 1, "sets/MAIL", "sets/MAIL"},
        {{"sets/MAIL", "sets/mail.dt"}, 1, "sets/MAIL", "sets/mail"},
        {{"sets", "sets/MAIL"}, 2, "sets/MAIL", "sets/MAIL"},
        {{"sets/OTHER", "sets", "./sets/other"}, 2, "sets/OTHER", "sets/OTHER, ./sets/other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        for (const char* command : {"--check", "--repair"}) {
            SCOPED_TRACE(command);
            fs::remove_all("sets");
            make_in("sets", set_named("MAIL", 300, 3, true));
            make_in("sets", set_named("OTHER", 200, 4, true));
            std::vector<std::string> args = {command, "--jobs", "8"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const clitest::Run r = run(args);
            const bool repair = std::string(command) == "--repair";
            EXPECT_EQ(r.status, repair ? 1 : 4) << r.err;
            EXPECT_EQ(r.err, "");
            const size_t times = 1 + static_cast<size_t>(std::count(c.also.begin(), c.also.end(), ',')) + 1;
            const std::string line = c.first + ": named " + (times == 2 ? std::string("twice") : "3 times") +
                                     " in the run (also as " + c.also + "): worked on once";
            const std::vector<std::string> lines = r.lines();
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << r.out;
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.rfind(c.first + ".DT: ", 0) == 0 && l.find(": clean") != std::string::npos; }),
                      repair ? 1 : 0)
                << r.out;
            if (c.sets > 1) {
                EXPECT_EQ(lines.back().rfind("Summary: " + std::to_string(c.sets) + " sets checked: 0 clean, " +
                                                 (repair ? "2 repaired, 0 damaged" : "0 repaired, 2 damaged") + ", 0 failed",
                                             0),
                          0u)
                    << r.out;
            }
            if (repair) {
                EXPECT_EQ(run({"--check", c.first}).status, 0);
            }
        }
        // The JSON document: the set once, with its other names.
        fs::remove_all("sets");
        make_in("sets", set_named("MAIL", 300, 3, true));
        make_in("sets", set_named("OTHER", 200, 4, true));
        std::vector<std::string> args = {"--check", "--json", "--jobs", "8"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const nlohmann::json doc = nlohmann::json::parse(run(args).out);
        ASSERT_EQ(doc.at("bases").size(), c.sets);
        for (const nlohmann::json& b : doc.at("bases")) {
            if (b.at("base") != c.first) {
                EXPECT_FALSE(b.contains("also_named"));
                continue;
            }
            std::string also;
            for (const nlohmann::json& n : b.at("also_named")) also += (also.empty() ? "" : ", ") + n.get<std::string>();
            EXPECT_EQ(also, c.also);
            EXPECT_EQ(b.at("status"), 4);
        }
    }
}

TEST_F(Batch, ASoundSetIsLeftAloneUnlessForced) {
    MailSetShape s;
    s.slots = 80;
    ASSERT_EQ(make_mail_set(s), "");
    const Files before = files_in(".");
    const auto when = fs::last_write_time("MAIL.nx0");
    const clitest::Run r = run({"--repair", "MAIL"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines().back(), "MAIL: clean, nothing to repair") << r.out;
    EXPECT_EQ(r.out.find("Rebuilding file"), std::string::npos) << r.out;
    EXPECT_TRUE(files_in(".") == before);
    EXPECT_EQ(fs::last_write_time("MAIL.nx0"), when) << "no file was opened for writing";

    const clitest::Run forced = run({"--repair", "--force", "MAIL"});
    EXPECT_EQ(forced.status, 0);
    EXPECT_NE(forced.out.find("File rebuild complete."), std::string::npos) << forced.out;
    EXPECT_EQ(check_base("MAIL").status(), 0);
    const nlohmann::json doc = nlohmann::json::parse(run({"--repair", "--json", "MAIL"}).out);
    EXPECT_TRUE(doc.at("bases").at(0).at("left_alone").get<bool>());
    EXPECT_FALSE(doc.at("bases").at(0).at("repaired").get<bool>());
}

// --fast trusts a set closed cleanly whose counts agree with its lengths, as fsck trusts a clean
// mark: damage inside the records is then not seen. Anything else gets the full check.
TEST_F(Batch, FastSkipsOnlyASetClosedCleanlyWithCountsThatAgree) {
    using namespace layout;
    static const struct {
        const char* name;
        void (*damage)();
        bool skipped;  // --fast trusts the headers
        int fast;      // status of --check --fast
        int full;      // and of --check
    } cases[] = {
        {"sound", [] {}, true, 0, 0},
        {"a key changed inside a record (not seen)",
         [] { put_bytes("MAIL.DT", kHeaderSize + 40 * 100, {'#', '#', '#'}); }, true, 0, 4},
        {"record file modified", [] { put_bytes("MAIL.DT", kModified, {1, 0}); }, false, 4, 4},
        {"index modified", [] { put_bytes("MAIL.nx1", kModified, {1, 0}); }, false, 4, 4},
        {"recsUsed", [] { put_bytes("MAIL.DT", kRecsUsed, le32b(71)); }, false, 4, 4},
        {"freeHead outside", [] { put_bytes("MAIL.DT", kFreeHead, le32b(500)); }, false, 4, 4},
        {"index keyCount", [] { put_bytes("MAIL.nx0", kKeyCount, le32b(3)); }, false, 4, 4},
        {"partial record (a note)", [] { std::ofstream("MAIL.DT", std::ios::app | std::ios::binary) << "xy"; }, false,
         0, 0},
        {"index missing", [] { fs::remove("MAIL.nx1"); }, false, 4, 4},
        {"two spellings of an index", [] { fs::copy_file("MAIL.nx0", "MAIL.NX0"); }, false, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        MailSetShape s;
        s.slots = 80;
        ASSERT_EQ(make_mail_set(s), "");
        c.damage();
        const clitest::Run fast = run({"--check", "--fast", "MAIL"});
        EXPECT_EQ(fast.status, c.fast) << fast.out;
        EXPECT_EQ(fast.out.find("full check was skipped") != std::string::npos, c.skipped) << fast.out;
        const clitest::Run full = run({"--check", "MAIL"});
        EXPECT_EQ(full.status, c.full);
        if (c.skipped) {
            EXPECT_EQ(fast.lines().at(1).rfind("MAIL.DT: clean, slots 80, live ", 0), 0u) << fast.out;
            // The repair trusts it the same way, and leaves it alone.
            const Files before = files_in(".");
            EXPECT_EQ(run({"--repair", "--fast", "MAIL"}).status, 0);
            EXPECT_TRUE(files_in(".") == before);
            continue;
        }
        EXPECT_EQ(full.out, fast.out) << "the full check, as without --fast";
        if (c.full == 0) continue;
        EXPECT_EQ(run({"--repair", "--fast", "MAIL"}).status, 1);
        EXPECT_EQ(run({"--check", "--fast", "MAIL"}).status, 0);
    }
}

// --fast does not trust a header whose freeHead names a record in a set without deleted
// records; and it reads the headers under the shared lock: a set another run holds
// exclusively (a repair under way) is not trusted either.
TEST_F(Batch, FastDoesNotTrustAFreeHeadWithoutDeletedRecordsNorASetHeldExclusively) {
    using namespace layout;
    MailSetShape s;
    s.slots = 80;
    s.deleted_share = 0;
    ASSERT_EQ(make_mail_set(s), "");
    BaseReport r;
    ASSERT_TRUE(fast_check("MAIL", r));
    put_bytes("MAIL.DT", kFreeHead, le32b(5));
    EXPECT_FALSE(fast_check("MAIL", r));
    put_bytes("MAIL.DT", kFreeHead, le32b(0));
    ASSERT_TRUE(fast_check("MAIL", r));
    const int fd = file_open_read("MAIL.DT");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_lock(fd, LockMode::Exclusive), LockResult::Taken);
    EXPECT_FALSE(fast_check("MAIL", r));
    file_close(fd);
    EXPECT_TRUE(fast_check("MAIL", r));
}

// After a repair every file's summary is followed by its counts before and after; --verbose
// adds each deleted record whose link the rethreading changed.
TEST_F(Batch, ARepairTellsTheCountsBeforeAndAfter) {
    MailSetShape s;
    s.slots = 51;
    s.deleted = {7, 30, 44};
    add_crash_damage(s);  // recsUsed 7, freeHead 3, links scrambled, older index files
    ASSERT_EQ(make_mail_set(s), "");
    const int32_t keys0 = apptest::le32(file_bytes("MAIL.nx0"), testsupport::kOffKeyCount);
    std::map<int32_t, int32_t> linkBefore;
    for (int32_t n : s.deleted) linkBefore[n] = apptest::le32(file_bytes("MAIL.DT"), testsupport::record_at(n, 100) + testsupport::kOffDeletedLink);
    const clitest::Run r = run({"--repair", "--verbose", "MAIL"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = r.lines();
    auto at = std::find(lines.begin(), lines.end(), "MAIL.DT: clean, slots 51, live 48, deleted 3");
    ASSERT_NE(at, lines.end()) << r.out;
    ASSERT_GE(lines.end() - at, 6) << r.out;
    EXPECT_EQ(at[1], "MAIL.DT: before -> after: slots 51 -> 51, live 48 -> 48, deleted 3 -> 3, recsUsed 7 -> 48");
    EXPECT_EQ(at[2].rfind("MAIL.nx0: clean, keys 47", 0), 0u) << at[2];
    EXPECT_EQ(at[3], "MAIL.nx0: before -> after: keyCount " + std::to_string(keys0) + " -> 47");
    EXPECT_EQ(at[5].rfind("MAIL.nx1: before -> after: keyCount ", 0), 0u) << at[5];
    // The rethreaded chain runs 44 -> 30 -> 7 -> 0.
    const std::map<int32_t, int32_t> linkAfter = {{7, 0}, {30, 7}, {44, 30}};
    std::vector<std::string> want;
    for (const auto& [n, link] : linkAfter)
        if (linkBefore[n] != link)
            want.push_back("MAIL.DT: deleted-chain link of record " + std::to_string(n) + " rewritten: " +
                           std::to_string(linkBefore[n]) + " -> " + std::to_string(link));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(std::vector<std::string>(at + 6, lines.end()), want) << r.out;
    EXPECT_EQ(run({"--repair", "--force", "MAIL"}).out.find("rewritten"), std::string::npos) << "only with --verbose";

    // The last slot deleted, and a link that is already what the rethread writes: the last
    // record's link is named, the unchanged one is not.
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    s.deleted = {7, 30, 51};
    ASSERT_EQ(make_mail_set(s), "");
    auto link_at = [](int32_t n) { return testsupport::record_at(n, 100) + testsupport::kOffDeletedLink; };
    put_bytes("MAIL.DT", link_at(7), le32b(0));
    put_bytes("MAIL.DT", link_at(30), le32b(1234));
    put_bytes("MAIL.DT", link_at(51), le32b(4321));
    std::vector<std::string> rewritten;
    for (const std::string& l : run({"--repair", "--verbose", "MAIL"}).lines())
        if (l.find("rewritten") != std::string::npos) rewritten.push_back(l);
    EXPECT_EQ(rewritten, (std::vector<std::string>{"MAIL.DT: deleted-chain link of record 30 rewritten: 1234 -> 7",
                                                   "MAIL.DT: deleted-chain link of record 51 rewritten: 4321 -> 30"}));
}

TEST_F(Batch, JsonHoldsTheSummaryAndTheCounts) {
    make_in("sets", set_named("A", 40, 1, true));
    make_in("sets", set_named("B", 40, 2, false));
    const clitest::Run r = run({"--repair", "--json", "sets"});
    EXPECT_EQ(r.status, 1);
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    const auto& sum = doc.at("summary");
    EXPECT_EQ(sum.at("checked").get<int>(), 2);
    EXPECT_EQ(sum.at("repaired").get<int>(), 1);
    EXPECT_EQ(sum.at("clean").get<int>(), 1);
    EXPECT_GE(sum.at("seconds").get<double>(), 0.0);
    const auto& counts = doc.at("bases").at(0).at("counts");
    EXPECT_EQ(counts.at("before").at("recsUsed").get<int>(), 7);
    EXPECT_EQ(counts.at("after").at("recsUsed").get<int>(), counts.at("after").at("live").get<int>());
    EXPECT_EQ(counts.at("after").at("keyCount").at("sets/A.nx0").get<int>(), counts.at("after").at("live").get<int>() - 1);
}

TEST_F(Batch, OptionErrors) {
    const std::vector<std::vector<std::string>> bad = {
        {"--check", "--jobs", "0", "MAIL"}, {"--check", "--jobs", "x", "MAIL"}, {"--check", "MAIL", "--jobs"},
        {"--check", "--jobs=2000", "MAIL"}, {"--check", "--force", "MAIL"},   {"--dump", "--fast", "MAIL"},
        {"--restore"},                      {"--restore", "--json", "X"},      {"--dump", "--jobs", "2", "MAIL"},
    };
    for (const auto& args : bad) {
        const clitest::Run r = run(args);
        EXPECT_EQ(r.status, 16) << ::testing::PrintToString(args);
        EXPECT_TRUE(r.out.empty());
    }
}

}  // namespace
