// The one budget of threads of a run, and whole command-line runs on it: never more threads at
// work than the budget holds, nested use included; and a run over many sets side by side prints
// and writes what the same run one set at a time does. `make test-tsan` runs these under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/cli/cli.h"
#include "app/core/jobs.h"
#include "tests/app/fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;

// The budget: never more threads at work than it holds, nested use included, every item once.
TEST(JobBudget, NeverMoreThreadsThanTheBudget) {
    for (int threads : {1, 2, 5}) {
        JobBudget budget(threads);
        std::atomic<int> busy{0}, most{0};
        std::vector<std::atomic<int>> ran(40);
        auto enter = [&] {
            const int now = ++busy;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        run_jobs(budget, 8, [&](size_t file) {
            enter();
            --busy;
            // Each file builds its five indexes on whatever the budget has left.
            run_jobs(budget, 5, [&](size_t k) {
                enter();
                ++ran[file * 5 + k];
                --busy;
            });
        });
        for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
        EXPECT_LE(most.load(), threads);
        EXPECT_EQ(budget.free_units(), threads - 1) << "every unit given back";
    }
}

// Two items of a budget of two run at once: each waits (bounded) for the other to arrive.
TEST(JobBudget, ItsThreadsWorkAtOnce) {
    JobBudget budget(2);
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    run_jobs(budget, 2, [&](size_t) {
        ++arrived;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (arrived.load() == 2) ++met;
    });
    EXPECT_EQ(met.load(), 2);
}

TEST(JobBudget, AnItemsExceptionComesBackAfterTheOthersRan) {
    JobBudget budget(3);
    std::atomic<int> ran{0};
    EXPECT_THROW(run_jobs(budget, 10,
                          [&](size_t i) {
                              ++ran;
                              if (i == 2) throw std::runtime_error("item 2");
                          }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(budget.free_units(), 2);

    // Of several that throw, the first comes back (on one thread the items run in order).
    JobBudget alone(1);
    std::string what;
    try {
        run_jobs(alone, 10, [&](size_t i) {
            if (i == 2 || i == 7) throw std::runtime_error("item " + std::to_string(i));
        });
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    EXPECT_EQ(what, "item 2");
}

// Six sets checked and repaired with 1 and with 6 threads: the same lines and, but for the
// header's handle field (the descriptor of the last header write, which the threads get in
// whatever order they open their files), the same bytes.
TEST(JobsRun, ManySetsSideBySideGiveWhatOneAtATimeGives) {
    const testsupport::ScratchDir scratch("parcelon-jobs-");
    const fs::path root = scratch.path(), old = fs::current_path();
    for (const char* dir : {"one", "many"}) {
        fs::create_directories(root / dir);
        fs::current_path(root / dir);
        for (int i = 0; i < 6; ++i) {
            const int32_t slots = 80 + 70 * i;
            const auto seed = static_cast<uint32_t>(i + 1);
            MailSetShape s = i % 3 != 2 ? testsupport::crashed_set(slots, seed) : testsupport::sound_set(slots, seed);
            s.base = "SET" + std::to_string(i);
            ASSERT_EQ(make_mail_set(s), "");
        }
    }
    fs::current_path(root);
    auto run = [](std::vector<std::string> args, const std::string& from, const std::string& to) {
        std::ostringstream out, err;
        const int status = cli_run(args, out, err, false);
        std::string text = out.str();
        if (!from.empty())
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        // Without the last line: the summary, with the time taken.
        text.erase(text.rfind("Summary: "));
        return std::to_string(status) + "\n" + text + err.str();
    };
    EXPECT_EQ(run({"--check", "--jobs", "6", "many"}, "", ""), run({"--check", "--jobs", "1", "many"}, "", ""));
    EXPECT_EQ(run({"--repair", "--jobs", "6", "many"}, "", ""),
              run({"--repair", "--jobs", "1", "one"}, "one/", "many/"));
    EXPECT_TRUE(apptest::files_in_but_handles(root / "one") == apptest::files_in_but_handles(root / "many"));
    fs::current_path(old);
}

}  // namespace
