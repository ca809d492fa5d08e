// A repair of a large set killed with SIGKILL at random moments: after each kill, the next
// repair and a check succeed, and no live record has changed by a byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "btree/layout.h"
#include "tests/app/fixture.h"
#include "tests/process/process.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSlots = 200000;
constexpr int kTrials = 12;      // kills that land while the repair runs: at least 10 must
constexpr int kAtOnce = 6;       // trials run side by side, each in its own folder
using testsupport::kHdr;
constexpr size_t kRecLen = 100;

struct Trial {
    int64_t killAfterMs = 0;
    bool landed = false;        // the repair was still running when it was killed
    int repairStatus = -1, checkStatus = -1;
    std::string repairOut, checkOut;
    int32_t changedLive = 0;    // live records whose bytes differ from the set's
};

bool is_deleted(const unsigned char* rec) { return layout::isDeleted(rec); }

// Runs one trial in dir: a repair killed after the given time, then a repair and a check.
Trial run_trial(const fs::path& dir, int64_t killAfterMs, const std::vector<unsigned char>& original) {
    Trial t;
    // A repair that ended before its kill (the machine ran faster than when it was timed) is
    // run again, on the set it repaired, which it rebuilds all the same (--force: a clean set
    // would only be checked), and killed sooner.
    for (int attempt = 0; attempt < 6 && !t.landed; ++attempt, killAfterMs = std::max<int64_t>(1, killAfterMs / 2)) {
        t.killAfterMs = killAfterMs;
        proctest::Started s = proctest::start({"--repair", "--force", "MAIL"}, dir.string(), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        // Looked at without reaping it, so that the kill and finish() still name this process.
        siginfo_t info{};
        t.landed = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
        ::kill(s.pid, SIGKILL);
        proctest::finish(s, std::chrono::seconds(30));
    }

    const proctest::Result repair = proctest::run({"--repair", "MAIL"}, dir.string(), false, std::chrono::seconds(120));
    t.repairStatus = repair.status;
    t.repairOut = repair.out;
    const proctest::Result check = proctest::run({"--check", "MAIL"}, dir.string(), false, std::chrono::seconds(120));
    t.checkStatus = check.status;
    t.checkOut = check.out;

    const std::vector<unsigned char> now = apptest::file_bytes((dir / "MAIL.DT").string());
    if (now.size() != original.size()) {
        t.changedLive = -1;
        return t;
    }
    for (size_t at = kHdr; at + kRecLen <= original.size(); at += kRecLen) {
        if (is_deleted(original.data() + at)) continue;
        if (!std::equal(original.begin() + static_cast<long>(at), original.begin() + static_cast<long>(at + kRecLen),
                        now.begin() + static_cast<long>(at)))
            ++t.changedLive;
    }
    return t;
}

class KillAtRandom : public apptest::InScratchDir {};

TEST_F(KillAtRandom, EveryKilledRepairIsRepairedByTheNextWithNoLiveRecordChanged) {
    MailSetShape shape;
    shape.slots = kSlots;
    shape.reclen = static_cast<int16_t>(kRecLen);
    shape.build_indexes = false;  // the repair builds them: the longest part of its work
    shape.set_modified = true;
    shape.wrong_recs_used = 7;
    shape.wrong_free_head = 3;
    shape.scramble_links = true;
    shape.seed = 5;
    fs::create_directory("set");
    fs::current_path("set");
    ASSERT_EQ(make_mail_set(shape), "");
    fs::current_path(dir_);
    const std::vector<unsigned char> original = apptest::file_bytes("set/MAIL.DT");

    // How long a whole repair takes here: the kills fall within it.
    fs::copy("set", "timing");
    const auto start = Clock::now();
    const proctest::Result full = proctest::run({"--repair", "MAIL"}, (dir_ / "timing").string(), false,
                                                std::chrono::seconds(120));
    const int64_t fullMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ASSERT_EQ(full.status, 1) << full.out;
    fs::remove_all("timing");

    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int64_t> moment(5, std::max<int64_t>(10, fullMs * 9 / 10));
    std::vector<Trial> trials;
    for (int first = 0; first < kTrials; first += kAtOnce) {
        std::vector<std::future<Trial>> running;
        for (int i = first; i < std::min(kTrials, first + kAtOnce); ++i) {
            const fs::path dir = dir_ / ("trial" + std::to_string(i));
            fs::copy("set", dir);
            running.push_back(std::async(std::launch::async, run_trial, dir, moment(rng), std::cref(original)));
        }
        for (auto& f : running) trials.push_back(f.get());
        for (int i = first; i < std::min(kTrials, first + kAtOnce); ++i) fs::remove_all(dir_ / ("trial" + std::to_string(i)));
    }

    int landed = 0;
    std::string figures;
    for (const Trial& t : trials) {
        landed += t.landed ? 1 : 0;
        // Appended, not " " + to_string(): GCC 12's optimiser warns falsely (-Wrestrict) on that form.
        figures += ' ';
        figures += std::to_string(t.killAfterMs);
        figures += t.landed ? "ms" : "ms(ended)";
        SCOPED_TRACE("killed after " + std::to_string(t.killAfterMs) + " ms");
        EXPECT_TRUE(t.repairStatus == 0 || t.repairStatus == 1) << t.repairOut;
        EXPECT_EQ(t.checkStatus, 0) << t.checkOut;
        EXPECT_EQ(t.changedLive, 0);
    }
    std::printf("kill trials: %d of %d kills landed in a repair of %d slots taking %lld ms; killed after%s\n", landed,
                kTrials, kSlots, static_cast<long long>(fullMs), figures.c_str());
    EXPECT_GE(landed, 10);
}

}  // namespace
