// A backup killed with SIGKILL at random moments while it copies: what it leaves is never taken
// for a whole backup. --restore refuses the unfinished folder (and the same folder under a
// backup's name, as an earlier version left it) and changes nothing; a backup that had been
// finished before the kill holds the set as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/app/fixture.h"
#include "tests/process/process.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using apptest::Files;

constexpr int kTrials = 10;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The folder whose name holds mark, if there is one.
fs::path folder_with(const fs::path& dir, const std::string& mark) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_directory() && contains(e.path().filename().string(), mark)) return e.path();
    return {};
}

// Polls, with a bound, until a folder whose name holds mark appears in dir or the run ends.
fs::path wait_for_folder(const fs::path& dir, const std::string& mark, pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        if (fs::path p = folder_with(dir, mark); !p.empty()) return p;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return {};
}

Files copies_in(const fs::path& dir) {
    Files f = apptest::files_in(dir);
    f.erase("MANIFEST");
    f.erase("REPAIRED");
    return f;
}

class BackupKilled : public apptest::InScratchDir {};

TEST_F(BackupKilled, AtRandomMomentsIsRefusedByTheRestoreWhichChangesNothing) {
    const MailSetShape shape = testsupport::crashed_set(150000, 11);
    fs::create_directory("set");
    fs::current_path("set");
    ASSERT_EQ(make_mail_set(shape), "");
    fs::current_path(dir_);
    const Files original = apptest::files_in("set");

    // How long the copying takes here: from the folder's making to its final name.
    fs::copy("set", "timing");
    proctest::Started timing = proctest::start({"--repair", "--backup", "MAIL"}, (dir_ / "timing").string(), false);
    // On a busy machine the poll may miss the unfinished folder altogether: the copying then took
    // less than a poll, and the kills below fall in its first moments.
    const bool seen = !wait_for_folder("timing", ".partial-", timing.pid).empty();
    const auto made = Clock::now();
    while (seen && !folder_with("timing", ".partial-").empty() && Clock::now() - made < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const int64_t copyUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - made).count();
    ASSERT_EQ(proctest::finish(timing, std::chrono::seconds(120)).status, 1);
    fs::remove_all("timing");

    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int64_t> moment(0, std::max<int64_t>(1, copyUs * 8 / 10));
    int unfinished = 0;
    for (int i = 0; i < kTrials; ++i) {
        const fs::path dir = dir_ / ("trial" + std::to_string(i));
        fs::copy("set", dir);
        const int64_t after = moment(rng);
        SCOPED_TRACE("killed " + std::to_string(after) + " us into the copying");
        proctest::Started s = proctest::start({"--repair", "--backup", "MAIL"}, dir.string(), false);
        // The first trial is killed the moment its folder is seen, so that at least one leaves an
        // unfinished backup however fast the copying is.
        if (!wait_for_folder(dir, ".partial-", s.pid).empty()) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(after));
            ::kill(s.pid, SIGKILL);
        }
        // A folder the poll never saw unfinished is the whole backup of a run that may have gone
        // on to repair: it is checked below as any other backup under its final name.
        proctest::finish(s, std::chrono::seconds(120));

        if (const fs::path partial = folder_with(dir, ".partial-"); !partial.empty()) {
            ++unfinished;
            const Files set = apptest::files_in(dir);
            const proctest::Result r = proctest::run({"--restore", partial.filename().string()}, dir.string());
            EXPECT_EQ(r.status, 8) << r.out;
            EXPECT_TRUE(contains(r.out, "not restored: not a backup made by --backup")) << r.out;
            // Killed after its manifest was written, before its rename: the copies are whole.
            if (fs::exists(partial / "MANIFEST")) {
                EXPECT_TRUE(copies_in(partial) == original);
                fs::remove_all(dir);
                continue;
            }
            // Under a backup's name, as an earlier version named its folder before filling it.
            const fs::path named = dir / "MAIL.backup-20000101-000000";
            fs::rename(partial, named);
            const proctest::Result n = proctest::run({"--restore", named.filename().string()}, dir.string());
            EXPECT_EQ(n.status, 8) << n.out;
            EXPECT_TRUE(contains(n.out, "the backup has no manifest")) << n.out;
            EXPECT_TRUE(apptest::files_in(dir) == set) << "the restore changed nothing";
            EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
                      static_cast<long>(set.size()) + 1)
                << "and left nothing behind";
        } else {
            const fs::path whole = folder_with(dir, ".backup-");
            ASSERT_FALSE(whole.empty());
            EXPECT_TRUE(copies_in(whole) == original) << "a backup under its name holds the set as it was";
        }
        fs::remove_all(dir);
    }
    std::printf("backup kills: %d of %d left an unfinished backup (copying takes %lld us)\n", unfinished, kTrials,
                static_cast<long long>(copyUs));
    EXPECT_GE(unfinished, 1) << "no kill fell in the copying: the test tried nothing";
}

}  // namespace
