// The check's memory: a small budget gives the findings of a large one (the files are read
// again instead of kept), and a set whose check cannot get the memory it needs fails alone
// with its reason while the run goes on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/check/check.h"
#include "app/core/jobs.h"
#include "btree/layout.h"
#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "tests/support/format.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

// A small limit of the address space breaks the sanitizers, which reserve room for their
// shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PARCELON_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PARCELON_SANITIZED 1
#endif
#endif

namespace {

namespace fs = std::filesystem;

// Every finding and count of a report, one line each.
std::vector<std::string> report_lines(const BaseReport& r) {
    std::vector<std::string> out;
    for (const FileReport& f : r.files) {
        out.push_back(summary_line(f) + (f.error ? " (error)" : "") + " omitted " + std::to_string(f.omitted));
        for (const Finding& x : f.findings) out.push_back(f.name + ": " + x.code + " " + x.text);
        for (const std::string& n : f.notes) out.push_back(f.name + ": " + n);
    }
    return out;
}

class Memory : public apptest::InScratchDir {};

TEST_F(Memory, ASmallBudgetReadsTheFilesAgainAndFindsTheSame) {
    static const struct {
        const char* what;
        bool crashed;  // the modified flag on: the first pass would keep the keys
        bool scramble, stale;
        int32_t cutTo;  // > 0: the record file cut to this many slots, its indexes left whole
    } cases[] = {
        {"a crashed set", true, true, true, 0},
        {"stale indexes of a set closed cleanly", false, false, true, 0},
        {"scrambled links", false, true, false, 0},
        {"a record file cut short: entries for records that do not exist", false, false, false, 3500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MailSetShape s;
        s.slots = 5000;
        s.seed = 7;
        s.set_modified = c.crashed;
        s.scramble_links = c.scramble;
        s.stale_index_content = c.stale;
        s.wrong_recs_used = 4000;
        ASSERT_EQ(make_mail_set(s), "");
        if (c.cutTo > 0) fs::resize_file("MAIL.DT", layout::kHeaderSize + static_cast<int64_t>(c.cutTo) * s.reclen);
        for (const bool detailed : {false, true}) {
            SCOPED_TRACE(detailed ? "every index compared entry by entry" : "by fingerprint first");
            const bool before = check_set_always_detailed(detailed);
            file_reset_counts();
            const BaseReport whole = check_base("MAIL", -1);
            const long wholeReads = file_counts()[FileOp::Read];
            // The links kept, the keys not; then nothing kept but the marks, the keys in
            // ranges of the fewest records a range holds.
            for (const int64_t budget : {int64_t{5001} * 6, int64_t{1}}) {
                SCOPED_TRACE("budget " + std::to_string(budget));
                file_reset_counts();
                const BaseReport small = check_base("MAIL", -1, nullptr, budget);
                EXPECT_EQ(report_lines(small), report_lines(whole));
                EXPECT_NE(small.status(), 0);
                // The same with the files read side by side.
                JobBudget four(4);
                EXPECT_EQ(report_lines(check_base("MAIL", -1, &four, budget)), report_lines(whole));
                // The links read one by one, or the keys of an index compared read again.
                if (budget == 1 || detailed || c.stale || c.cutTo > 0) {
                    EXPECT_GT(file_counts()[FileOp::Read], wholeReads) << "the files read again";
                }
            }
            check_set_always_detailed(before);
        }
    }
}

// The index files read whole share the check's budget: whether both fit at once, one at a
// time (the other check waits), or neither (each read node by node), and whatever the threads,
// the report is the one of the walk from the root over files read node by node, on sound,
// crashed and stale sets; the level walk answers for the sound trees.
TEST_F(Memory, IndexFilesReadWholeWithinTheBudgetGiveTheReportOfTheWalkFromTheRoot) {
    static const struct {
        const char* what;
        bool crashed, stale, tree;  // tree: a node of index 0 reached twice
    } cases[] = {
        {"a sound set", false, false, false},
        {"a crashed set", true, true, false},
        {"stale indexes of a set closed cleanly", false, true, false},
        {"a node reached from two parents", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MailSetShape s;
        s.slots = 20000;
        s.seed = 11;
        s.set_modified = c.crashed;
        s.stale_index_content = c.stale;
        ASSERT_EQ(make_mail_set(s), "");
        if (c.tree) {
            // The root's first child made its second child too.
            std::vector<unsigned char> nx0 = apptest::file_bytes("MAIL.nx0");
            const size_t k = 13, root = testsupport::node_at(testsupport::le32(nx0, testsupport::kOffRoot), k);
            const size_t second = testsupport::entry_at(testsupport::le32(nx0, testsupport::kOffRoot), k, 0) + k;
            std::copy(nx0.begin() + static_cast<std::ptrdiff_t>(root + 1),
                      nx0.begin() + static_cast<std::ptrdiff_t>(root + 4),
                      nx0.begin() + static_cast<std::ptrdiff_t>(second));
            std::ofstream("MAIL.nx0", std::ios::binary)
                .write(reinterpret_cast<const char*>(nx0.data()), static_cast<std::streamsize>(nx0.size()));
        }
        const int32_t byRoot = ndxSetLevelWalkMinimum(INT32_MAX);
        const int64_t limit = ndxSetWholeFileLimit(0);
        const std::vector<std::string> expected = report_lines(check_base("MAIL", -1));
        ndxSetWholeFileLimit(limit);
        ndxSetLevelWalkMinimum(0);
        EXPECT_EQ(expected.empty(), false);
        // What the check keeps beside the index files: the marks and links, and when the set
        // was left open the records' keys and up to one entry a slot.
        const int64_t perSlot = s.slots + 1;
        const int64_t held = perSlot * 5 + (c.crashed ? perSlot * (10 + 4) + perSlot * 2 * 24 : 0);
        // An index file read whole with the level walk's bounds takes less than 1.2 times its
        // bytes; the two files together take more than 1.2 times the larger.
        const auto larger = static_cast<int64_t>(std::max(fs::file_size("MAIL.nx0"), fs::file_size("MAIL.nx1")));
        const struct {
            const char* what;
            int64_t budget;
        } budgets[] = {
            {"room for both", kDefaultMemoryBudget},
            {"room for one at a time", held + larger * 12 / 10},
            {"room for neither", held + 4096},
        };
        long readsWhole = 0;
        for (const auto& b : budgets) {
            SCOPED_TRACE(b.what);
            file_reset_counts();
            EXPECT_EQ(report_lines(check_base("MAIL", -1, nullptr, b.budget)), expected);
            const long reads = file_counts()[FileOp::Read];
            if (b.budget == kDefaultMemoryBudget) readsWhole = reads;
            if (b.budget == held + 4096) {
                EXPECT_GT(reads, readsWhole + 1000) << "each node read on its own";
            }
            for (const int threads : {1, 2, 6}) {
                JobBudget jobs(threads);
                EXPECT_EQ(report_lines(check_base("MAIL", -1, &jobs, b.budget)), expected) << threads << " threads";
            }
        }
        ndxSetLevelWalkMinimum(byRoot);
    }
}

// A crashed set large enough for its indexes to be compared entry by entry in ranges of records
// side by side, and walked level by level: the findings, their groups' examples and counts are
// those of one thread, whether the keys are kept from the first pass or read again.
TEST_F(Memory, ALargeSetComparedInRangesSideBySideFindsWhatOneThreadFinds) {
    MailSetShape s;
    s.slots = 300000;
    s.seed = 5;
    add_crash_damage(s);
    ASSERT_EQ(make_mail_set(s), "");
    // Wrong keys at both ends of the file and in its middle, where the ranges meet.
    for (const int32_t r : {3, 4, 149999, 150000, 150001, 299999})
        for (const size_t at : {2, 11})  // in the keys of both indexes
            clitest::put_bytes("MAIL.DT", testsupport::record_at(r, static_cast<size_t>(s.reclen)) + at, {'#'});
    const BaseReport one = check_base("MAIL", -1);
    const std::vector<std::string> expected = report_lines(one);
    size_t content = 0;
    for (const std::string& l : expected) content += l.find("content: ") != std::string::npos;
    EXPECT_GE(content, 4u) << "the indexes must differ from the records in several ways";
    for (const int threads : {2, 6}) {
        JobBudget jobs(threads);
        EXPECT_EQ(report_lines(check_base("MAIL", -1, &jobs)), expected) << threads << " threads, keys kept";
        const bool before = check_set_always_detailed(true);
        clitest::put_bytes("MAIL.DT", testsupport::kOffModified, {0, 0});
        const BaseReport again = check_base("MAIL", -1, &jobs);
        clitest::put_bytes("MAIL.DT", testsupport::kOffModified, {1, 0});
        check_set_always_detailed(before);
        // The same but for the record file's own finding of the modified flag.
        ASSERT_EQ(again.files.size(), one.files.size());
        for (size_t f = 1; f < one.files.size(); ++f) {
            BaseReport a, b;
            a.files = {again.files[f]};
            b.files = {one.files[f]};
            EXPECT_EQ(report_lines(a), report_lines(b)) << threads << " threads, keys read again";
        }
    }
}

// A record file of many slots that takes no room on the disk: the set made, then its record
// file made longer with zeros, records the indexes lack.
void make_sparse_set(const std::string& base, int64_t slots) {
    MailSetShape s;
    s.base = base;
    s.slots = 100;
    ASSERT_EQ(make_mail_set(s), "");
    fs::resize_file(base + ".DT", layout::kHeaderSize + slots * s.reclen);
}

TEST_F(Memory, ASetWhoseCheckCannotGetMemoryFailsAloneAndTheRunGoesOn) {
#ifdef PARCELON_SANITIZED
    GTEST_SKIP() << "a limit of the address space breaks the sanitizers";
#endif
    // 30 million slots: their marks (30 MB) fit under the limit, their links (120 MB) do not.
    make_sparse_set("BIG", 30'000'000);
    MailSetShape small = testsupport::crashed_set(200);
    small.base = "SMALL";
    ASSERT_EQ(make_mail_set(small), "");
    const std::vector<unsigned char> bigBefore = apptest::file_bytes("BIG.nx0");
    static const struct {
        const char* command;
        int smallStatus;  // the small set's: damaged, or repaired
    } cases[] = {{"--check", 4}, {"--repair", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child: its address space limited to what it uses now and 64 MiB more.
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            const auto now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
            const rlimit lim{now + (rlim_t{64} << 20), now + (rlim_t{64} << 20)};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(99);
            std::ostringstream out, err;
            const int status =
                cli_run({c.command, "--jobs", "1", "--memory", "100000", "BIG", "SMALL"}, out, err, false);
            std::ofstream("out.txt") << out.str();
            std::ofstream("err.txt") << err.str();
            ::_exit(status);
        }
        int wstatus = 0;
        ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
        ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
        std::stringstream out, err;
        out << std::ifstream("out.txt").rdbuf();
        err << std::ifstream("err.txt").rdbuf();
        EXPECT_EQ(WEXITSTATUS(wstatus), 8 | c.smallStatus) << out.str() << err.str();
        EXPECT_NE(err.str().find(std::string("BIG: not ") + (c.smallStatus == 1 ? "repaired" : "checked") +
                                 ": out of memory (std::bad_alloc)"),
                  std::string::npos)
            << err.str();
        // The other set was worked on in full, after the one that failed.
        EXPECT_NE(out.str().find("SMALL.nx1: "), std::string::npos) << out.str();
        EXPECT_NE(out.str().find("Summary: 2 sets checked: 0 clean, " +
                                 std::string(c.smallStatus == 1 ? "1 repaired, 0 damaged" : "0 repaired, 1 damaged") +
                                 ", 1 failed"),
                  std::string::npos)
            << out.str();
        EXPECT_EQ(apptest::file_bytes("BIG.nx0"), bigBefore);
    }
}

}  // namespace
