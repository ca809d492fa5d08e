// The index builds of a repair side by side (--jobs) write the files a build one at a time
// writes, byte for byte (the headers' handle field too), and tell the same messages in the same
// order; a build that fails among several fails the repair as it does one at a time.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/cli.h"
#include "app/core/builds_ahead.h"
#include "app/core/jobs.h"
#include "app/core/output.h"
#include "app/core/repair.h"
#include "btree/isam.h"
#include "btree/layout.h"
#include "tests/app/fixture.h"
#include "tests/support/recording_output.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;

using apptest::Files;
using apptest::files_in;

// Every call of a repair on its output, progress included, as one line each; and the most
// threads the process had whenever the repair asked whether to stop.
struct Trace : testsupport::RecordingOutput {
    Trace() {
        // Asks to stop once the rethread has told this many records (0: never).
        stop = [this](const RecordingOutput&) {
            size_t tasks = 0;
            for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++tasks;
            mostThreads = std::max(mostThreads, tasks);
            return stopAt > 0 && !calls.empty() &&
                   calls.back().find("Processing: " + std::to_string(stopAt)) != std::string::npos;
        };
    }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
    int stopAt = 0;
    size_t mostThreads = 0;  // the most threads the process had when it was asked
};

class SideBySide : public ::testing::Test {
protected:
    void SetUp() override { start_ = fs::current_path(); }
    void TearDown() override { fs::current_path(start_); }

    // The same damaged set in a folder of its own for each run.
    fs::path make_set(const std::string& run, MailSetShape s) {
        const fs::path folder = dir_ / run;
        fs::create_directories(folder);
        s.base = (folder / "MAIL").string();
        EXPECT_EQ(make_mail_set(s), "");
        return folder;
    }

    // A repair through the core with a budget of `threads` (0: one at a time, no budget).
    RepairStatus repair(const fs::path& folder, int threads, Trace& out) {
        JobBudget budget(threads);
        const auto db = std::make_unique<isam::Isam>();
        return repair_mail_file({*db, (folder / "MAIL.DT").string(), out, threads > 0 ? &budget : nullptr});
    }

    struct Cli {
        int status;
        std::string out, err;
    };
    // The command line run inside the folder, as a person would type it there.
    Cli cli(const fs::path& folder, std::vector<std::string> args, int defaultJobs = 1) {
        fs::current_path(folder);
        std::ostringstream out, err;
        const int status = cli_run(args, out, err, false, defaultJobs);
        fs::current_path(start_);
        return {status, out.str(), err.str()};
    }

    testsupport::ScratchDir scratch_{"parcelon-side-by-side-"};
    fs::path dir_ = scratch_.path(), start_;
};

struct SetCase {
    const char* name;
    int32_t slots;
    std::vector<IndexDef> indexes;
};

// Key types 0 to 4, with and without duplicates, 1 to 10 indexes; keys of one or two bytes with
// many duplicates and thousands of keys give trees four and five levels deep.
const SetCase kSets[] = {
    {"one index", 3000, {{0, 10, 0}}},
    {"two indexes, deep", 12000, {{0, 10, 0}, {10, 4, 1}}},
    {"every key type", 5000, {{0, 10, 0x80}, {10, 4, 1}, {14, 2, 3}, {16, 4, 4}, {20, 3, 2 | 0x80}}},
    {"ten indexes, long keys before short ones",
     2500,
     {{0, 16, 0},
      {16, 1, 0x80},
      {17, 12, 2},
      {29, 2, 3 | 0x80},
      {31, 4, 4},
      {35, 8, 0},
      {43, 4, 1 | 0x80},
      {47, 2, 3},
      {49, 10, 0x80},
      {59, 1, 0}}},
};

TEST_F(SideBySide, TheFilesAndTheMessagesAreThoseOfABuildOneAtATime) {
    for (const SetCase& c : kSets) {
        SCOPED_TRACE(c.name);
        MailSetShape s = testsupport::crashed_set(c.slots, 77);
        s.indexes = c.indexes;
        s.deleted_share = 0.15;

        Trace alone;
        const fs::path one = make_set(std::string(c.name) + "/alone", s);
        ASSERT_EQ(repair(one, 0, alone), RepairStatus::Repaired);
        const Files want = files_in(one);
        ASSERT_EQ(want.size(), c.indexes.size() + 1);
        for (const int threads : {1, 2, 4, 16}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            Trace together;
            const fs::path folder = make_set(std::string(c.name) + "/" + std::to_string(threads), s);
            EXPECT_EQ(repair(folder, threads, together), RepairStatus::Repaired);
            EXPECT_TRUE(files_in(folder) == want) << "the files differ from the build one at a time";
            EXPECT_EQ(together.calls, alone.calls);
        }
    }
}

// A build beside others keeps its index file in memory while the room the images share lasts;
// one that runs out of room goes on through the page cache from where it stood. The files are
// the same bytes whatever the room: none, enough for part of one index, for all of them.
TEST_F(SideBySide, TheIndexFilesAreTheSameWhateverRoomTheImagesHave) {
    MailSetShape s;
    s.slots = 40000;  // index files of about 1 MiB and more
    s.indexes = {{0, 10, 0}, {10, 4, 1}, {14, 12, 0x80}};
    s.seed = 5;
    add_crash_damage(s);
    Trace alone;
    const fs::path one = make_set("alone", s);
    ASSERT_EQ(repair(one, 0, alone), RepairStatus::Repaired);
    const Files want = files_in(one);
    const int64_t before = isam::image_budget();
    for (const int64_t room : {int64_t{0}, int64_t{1} << 20, int64_t{3} << 20, int64_t{64} << 20}) {
        SCOPED_TRACE("room " + std::to_string(room));
        isam::set_image_budget(room);
        Trace together;
        const fs::path folder = make_set("room" + std::to_string(room), s);
        EXPECT_EQ(repair(folder, 4, together), RepairStatus::Repaired);
        EXPECT_TRUE(files_in(folder) == want) << "the files differ from the build one at a time";
        EXPECT_EQ(together.calls, alone.calls);
        EXPECT_EQ(isam::image_bytes_taken(), 0) << "every image gave its room back";
    }
    isam::set_image_budget(before);
}

// The output without the time the run took (the JSON summary's "seconds").
std::string without_time(std::string out) {
    // How long the run took, and when it started.
    for (const char* key : {"\"seconds\": ", "\"started\": "}) {
        const size_t at = out.find(key);
        if (at != std::string::npos) out.erase(at, out.find_first_of(",\n", at) - at);
    }
    return out;
}

TEST_F(SideBySide, TheCommandLinePrintsWhatItPrintsOneAtATime) {
    MailSetShape s = testsupport::crashed_set(4000);
    s.indexes = {{0, 10, 0}, {10, 4, 1}, {14, 2, 3 | 0x80}, {16, 6, 0}};
    const fs::path one = make_set("one", s);
    const Cli want = cli(one, {"--repair", "--jobs", "1", "MAIL"});
    ASSERT_EQ(want.status, 1) << want.err;
    const Files wantFiles = files_in(one);
    struct Run {
        const char* name;
        std::vector<std::string> args;
        int defaultJobs;
    };
    const Run runs[] = {
        {"--jobs 2", {"--repair", "--jobs", "2", "MAIL"}, 1},
        {"-j4", {"--repair", "-j4", "MAIL"}, 1},
        {"the program's default", {"--repair", "MAIL"}, 0},
        {"--json --jobs=3", {"--repair", "--json", "--jobs=3", "MAIL"}, 1},
    };
    const Cli wantJson = cli(make_set("json-one", s), {"--repair", "--json", "--jobs", "1", "MAIL"});
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        const fs::path folder = make_set(r.name, s);
        const Cli got = cli(folder, r.args, r.defaultJobs);
        const Cli& expected = r.args[1] == "--json" ? wantJson : want;
        EXPECT_EQ(got.status, expected.status);
        EXPECT_EQ(without_time(got.out), without_time(expected.out));
        EXPECT_EQ(got.err, expected.err);
        EXPECT_TRUE(files_in(folder) == wantFiles);
    }
    const Cli bad = cli(one, {"--repair", "--jobs", "0", "MAIL"});
    EXPECT_EQ(bad.status, 16);
    EXPECT_NE(bad.err.find("--jobs takes a number from 1 to 1024, not '0'"), std::string::npos) << bad.err;
}

// The builds run on the threads the budget gives: beside the rethread, which holds the repair's
// own unit, one helper for each other unit; once the rethread is done, its unit goes to one more
// build (the repair's thread then only tells what they say). Never more build threads than the
// budget or the indexes, whenever the builds end.
TEST_F(SideBySide, TheBuildsTakeTheThreadsTheBudgetGives) {
    MailSetShape s = testsupport::crashed_set(30000);
    s.indexes = {{0, 10, 0}, {10, 4, 1}, {14, 2, 3}, {16, 4, 4}, {20, 3, 2}, {23, 6, 0}};
    auto tasks = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    const struct {
        int budget;
        size_t least, most;  // build threads at once
    } cases[] = {{2, 1, 2}, {4, 3, 4}, {16, 6, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE("budget " + std::to_string(c.budget));
        // This thread, and any the test's tools keep: a sanitizer starts its own with the first
        // thread the process makes.
        std::thread([] {}).join();
        const size_t before = tasks();
        Trace out;
        ASSERT_EQ(repair(make_set("budget-" + std::to_string(c.budget), s), c.budget, out), RepairStatus::Repaired);
        // Never more than the budget gives, whenever the builds end; and side by side (two at
        // once where the budget has room), which a busy machine still shows: a short build may
        // end before the rethread first asks, so all of them at once is not asked for.
        EXPECT_GE(out.mostThreads - before, std::min<size_t>(c.least, 2));
        EXPECT_LE(out.mostThreads - before, c.most);
    }
}

// The builds run beside the rethread: a rethread that is stopped part way stops them too, with
// nothing of theirs told, and the next repair writes the files a repair one at a time writes.
TEST_F(SideBySide, ARethreadStoppedPartWayStopsTheBuildsBesideIt) {
    MailSetShape s = testsupport::crashed_set(20000, 5);
    s.indexes = {{0, 10, 0}, {10, 4, 1}, {14, 2, 3}};
    Trace alone;
    const fs::path one = make_set("alone", s);
    ASSERT_EQ(repair(one, 0, alone), RepairStatus::Repaired);
    const Files want = files_in(one);
    for (const int threads : {0, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const fs::path folder = make_set("stopped-" + std::to_string(threads), s);
        Trace stopped;
        stopped.stopAt = 10000;
        EXPECT_EQ(repair(folder, threads, stopped), RepairStatus::Stopped);
        for (const std::string& c : stopped.calls) EXPECT_EQ(c.find("index"), std::string::npos) << c;
        EXPECT_EQ(stopped.calls.back(), "error | Repair stopped. | Rebuild the file again to finish.");
        Trace again;
        EXPECT_EQ(repair(folder, threads, again), RepairStatus::Repaired);
        EXPECT_TRUE(files_in(folder) == want) << "the repair after the stop differs from one at a time";
    }
}

// One index among several fails: the repair fails with the messages and status of the build one
// at a time, the builds before it are complete, and the record file's header is not written
// clean (it is the same bytes as after the failure one at a time).
TEST_F(SideBySide, AFailingBuildFailsTheRepairAsOneAtATime) {
    struct Failure {
        const char* name;
        std::vector<IndexDef> indexes;
        int blocked;  // an index whose file cannot be made (a folder of that name), or -1
    };
    const Failure cases[] = {
        {"a definition the rebuild refuses", {{0, 10, 0}, {10, 4, 1}, {14, 4, 6}, {18, 4, 0}, {22, 4, 0}}, -1},
        {"an index file that cannot be made", {{0, 10, 0}, {10, 4, 1}, {14, 4, 0}, {18, 4, 0}, {22, 4, 0}}, 1},
        {"the first of two", {{0, 10, 0}, {10, 4, 1}}, 0},
    };
    for (const Failure& f : cases) {
        SCOPED_TRACE(f.name);
        MailSetShape s;
        s.slots = 3000;
        s.indexes = f.indexes;
        s.build_indexes = false;
        s.set_modified = true;
        s.wrong_recs_used = 17;
        auto prepare = [&](const std::string& run) {
            const fs::path folder = make_set(std::string(f.name) + "/" + run, s);
            if (f.blocked >= 0) {
                const fs::path block = folder / ("MAIL.nx" + std::to_string(f.blocked));
                fs::create_directories(block / "inside");
            }
            return folder;
        };
        const fs::path one = prepare("alone");
        Trace alone;
        ASSERT_EQ(repair(one, 0, alone), RepairStatus::Failed);
        const Files wantFiles = files_in(one);
        const fs::path oneCli = prepare("alone-cli");
        const Cli want = cli(oneCli, {"--repair", "--jobs", "1", "MAIL"});
        EXPECT_EQ(want.status, 8);
        for (const int threads : {2, 4}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            Trace together;
            const fs::path folder = prepare(std::to_string(threads));
            EXPECT_EQ(repair(folder, threads, together), RepairStatus::Failed);
            EXPECT_EQ(together.calls, alone.calls);
            const Files got = files_in(folder);
            EXPECT_TRUE(got.at("MAIL.DT") == wantFiles.at("MAIL.DT")) << "the record file's header was written";
            for (const auto& [name, bytes] : wantFiles) {
                // The indexes before the failing one are built as one at a time builds them.
                if (name == "MAIL.DT" || name >= "MAIL.nx" + std::to_string(f.blocked >= 0 ? f.blocked : 2)) continue;
                EXPECT_TRUE(got.count(name) == 1 && got.at(name) == bytes) << name;
            }
            // The builds after it were stopped: none left an index file that looks finished,
            // as none is made one at a time. A stopped build's file says it was not closed.
            const int first = f.blocked >= 0 ? f.blocked : 2;
            for (int k = first + 1; k < static_cast<int>(f.indexes.size()); ++k) {
                const std::string name = "MAIL.nx" + std::to_string(k);
                if (got.count(name) == 1) {
                    EXPECT_NE(apptest::le16(got.at(name), testsupport::kOffModified), 0) << name << " looks closed";
                }
            }
            const Cli got2 = cli(prepare(std::to_string(threads) + "-cli"), {"--repair", "--jobs", "4", "MAIL"});
            EXPECT_EQ(got2.status, want.status);
            EXPECT_EQ(got2.out, want.out);
            EXPECT_EQ(got2.err, want.err);
        }
    }
}

// The builds of a set left open start before its check, each index kept in memory: nothing is
// written until the repair takes them, which it does only when the record file is as they
// found it. Taken, given up, changed meanwhile, or failed before the repair (no room for their
// images): the files and the messages are those of a repair one at a time of the set as the
// repair finds it, and a set whose repair never comes keeps its files as they were, as does one
// whose repair is stopped while they are still waiting to be taken.
TEST_F(SideBySide, BuildsStartedBeforeTheCheckWriteNothingUntilTheRepairTakesThem) {
    MailSetShape s = testsupport::crashed_set(8000, 9);
    s.indexes = {{0, 10, 0}, {10, 4, 1}, {14, 2, 3}};
    constexpr int kBase = 3;  // the descriptors every instance numbers from
    // A live record's key changed in place, as a writer between the check and the repair would.
    auto change_a_key = [](const fs::path& folder) {
        std::fstream f(folder / "MAIL.DT", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(layout::kHeaderSize + 100 * 4000 + 2);
        f.write("zz", 2);
    };
    auto repair_with = [&](const fs::path& folder, BuildsAhead* ahead, JobBudget* budget, Trace& out) {
        const auto db = std::make_unique<isam::Isam>();
        db->descriptorBase = kBase;
        return repair_mail_file({*db, (folder / "MAIL.DT").string(), out, budget, ahead});
    };
    enum class Then { Taken, GivenUp, Changed, NoRoom, Stopped };
    const int64_t room = isam::image_budget();
    for (const Then then : {Then::Taken, Then::GivenUp, Then::Changed, Then::NoRoom, Then::Stopped}) {
        SCOPED_TRACE(static_cast<int>(then));
        const std::string name = std::to_string(static_cast<int>(then));
        const fs::path one = make_set(name + "/alone", s);
        if (then == Then::Changed) change_a_key(one);
        Trace alone;
        ASSERT_EQ(repair_with(one, nullptr, nullptr, alone), RepairStatus::Repaired);
        const Files want = files_in(one);

        const fs::path folder = make_set(name + "/ahead", s);
        const Files before = files_in(folder);
        if (then == Then::NoRoom) isam::set_image_budget(0);
        JobBudget budget(4);
        Trace out;
        // Asked to stop once the rethread is done, while the builds wait to be taken.
        if (then == Then::Stopped)
            out.stop = [](const testsupport::RecordingOutput& o) {
                return std::any_of(o.calls.begin(), o.calls.end(),
                                   [](const std::string& c) { return c.find("indices defined") != std::string::npos; });
            };
        {
            BuildsAhead ahead;
            ASSERT_TRUE(start_builds_ahead((folder / "MAIL.DT").string(), kBase, budget, ahead));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(files_in(folder) == before) << "written before the repair took them";
            if (then == Then::Changed) change_a_key(folder);
            if (then != Then::GivenUp) {
                EXPECT_EQ(repair_with(folder, &ahead, &budget, out),
                          then == Then::Stopped ? RepairStatus::Stopped : RepairStatus::Repaired);
                EXPECT_EQ(ahead.taken, then != Then::Changed);
            }
        }
        isam::set_image_budget(room);
        EXPECT_EQ(budget.free_units(), 3) << "every unit given back";
        EXPECT_EQ(isam::image_bytes_taken(), 0);
        if (then == Then::GivenUp) {
            // No repair came: the set is as it was, nothing left beside it.
            EXPECT_TRUE(files_in(folder) == before);
            continue;
        }
        if (then == Then::Stopped) {
            // The index files as they were, nothing of the builds told; the next repair finishes.
            Files now = files_in(folder);
            Files old = before;
            now.erase("MAIL.DT");
            old.erase("MAIL.DT");
            EXPECT_TRUE(now == old);
            for (const std::string& c : out.calls) EXPECT_EQ(c.find("Built index"), std::string::npos) << c;
            Trace again;
            EXPECT_EQ(repair_with(folder, nullptr, &budget, again), RepairStatus::Repaired);
            EXPECT_TRUE(files_in(folder) == want) << "the repair after the stop differs from one at a time";
            continue;
        }
        EXPECT_TRUE(files_in(folder) == want) << "the files differ from the repair one at a time";
        EXPECT_EQ(out.calls, alone.calls);
    }
}

// Only a set left open, of a plain record file of one name, starts builds before its check.
TEST_F(SideBySide, OnlyASetLeftOpenStartsItsBuildsBeforeTheCheck) {
    JobBudget budget(4);
    struct Case {
        const char* name;
        std::function<void(MailSetShape&)> shape;
        std::function<void(const fs::path&)> after;
        bool starts;
    };
    const Case cases[] = {
        {"left open", [](MailSetShape&) {}, [](const fs::path&) {}, true},
        {"closed cleanly", [](MailSetShape& m) { m.set_modified = false; }, [](const fs::path&) {}, false},
        {"one index",
         [](MailSetShape& m) {
             m.indexes = {{0, 10, 0}};
         },
         [](const fs::path&) {}, false},
        {"a second name", [](MailSetShape&) {},
         [](const fs::path& f) { fs::create_hard_link(f / "MAIL.DT", f / "OTHER.DT"); }, false},
        {"a link", [](MailSetShape&) {},
         [](const fs::path& f) {
             fs::rename(f / "MAIL.DT", f / "REAL.DT");
             fs::create_symlink("REAL.DT", f / "MAIL.DT");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailSetShape s = testsupport::crashed_set(3000, 4);
        s.indexes = {{0, 10, 0}, {10, 4, 1}};
        c.shape(s);
        const fs::path folder = make_set(std::string("only/") + c.name, s);
        c.after(folder);
        BuildsAhead ahead;
        EXPECT_EQ(start_builds_ahead((folder / "MAIL.DT").string(), 3, budget, ahead), c.starts);
    }
    // Not without a thread for every build, nor without descriptors numbered from a base.
    const fs::path folder = make_set("only/budget", testsupport::crashed_set(3000, 4));
    JobBudget two(2);
    MailSetShape three = testsupport::crashed_set(3000, 4);
    three.indexes = {{0, 10, 0}, {10, 4, 1}, {14, 2, 3}};
    const fs::path many = make_set("only/three", three);
    BuildsAhead a, b;
    EXPECT_FALSE(start_builds_ahead((many / "MAIL.DT").string(), 3, two, a));
    EXPECT_EQ(two.free_units(), 1);
    EXPECT_FALSE(start_builds_ahead((folder / "MAIL.DT").string(), -1, budget, b));
}

TEST(JobBudget, UnitsAreTakenWhenFreeAndGivenBack) {
    JobBudget budget(3);
    EXPECT_EQ(budget.threads(), 3);
    EXPECT_EQ(budget.try_take(5), 2) << "the run's own thread holds one";
    EXPECT_EQ(budget.try_take(1), 0);
    budget.give_back(1);
    EXPECT_EQ(budget.free_units(), 1);
    budget.give_back(7);
    EXPECT_EQ(budget.free_units(), 2) << "never more than were made";
    JobBudget none(0);
    EXPECT_EQ(none.try_take(1), 0);
    EXPECT_GE(default_job_threads(), 1);
}

// The default budget is the cores the process may run on, not every core of the machine: a
// thread bound to one core (as `taskset -c 0` binds a run) gets a budget of one.
TEST(JobBudget, TheDefaultIsTheCoresThisThreadMayRunOn) {
    int seen = 0, expected = 0;
    std::thread([&] {
        cpu_set_t all;
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        expected = CPU_COUNT(&all);
        seen = default_job_threads();
        int first = 0;
        while (!CPU_ISSET(first, &all)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // this thread alone
        EXPECT_EQ(default_job_threads(), 1);
    }).join();
    EXPECT_EQ(seen, expected);
}

}  // namespace
