#include "app/core/jobs.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Every thread that allocates gets a malloc arena of its own by default, each holding on to what
// it once held: a run's helper threads would keep their peaks apart and the run's memory would
// grow with the threads. Two arenas serve them all: the helpers allocate little once started
// (the page cache's pages, a build's runs), so they seldom meet there.
void bound_malloc_arenas() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_ARENA_MAX, 2); });
}

}  // namespace

JobBudget::JobBudget(int threads) : threads_(std::max(threads, 1)), free_(threads_ - 1) {
    if (threads_ > 1) bound_malloc_arenas();
}

int JobBudget::try_take(int most) {
    if (most <= 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const int got = std::min(most, free_);
    free_ -= got;
    return got;
}

void JobBudget::give_back(int n) {
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    free_ = std::min(free_ + n, threads_ - 1);
}

int JobBudget::free_units() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_;
}

int default_job_threads() {
    // The cores this process may run on (taskset, a container's cpuset), not every core of the
    // machine: a thread more than those only waits for one of them.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int cores = CPU_COUNT(&set);
        if (cores > 0) return std::min(cores, 1024);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min(cores, 1024u));
}

void run_jobs(JobBudget& budget, size_t count, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::atomic<size_t> helpers{0};  // running helpers
    std::mutex failMutex;
    std::exception_ptr failure;
    auto one = [&](size_t i) {
        try {
            work(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(failMutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::jthread> started;
    // Room for every helper the budget could give, so that keeping a started thread never throws.
    started.reserve(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), budget.threads())));
    for (;;) {
        // Items not yet started beyond the one this thread takes next, and not already claimed
        // by a helper that is about to take one.
        for (;;) {
            const size_t taken = next.load();
            if (taken >= count) break;
            const size_t left = count - taken - 1;
            if (left <= helpers.load() || budget.try_take(1) != 1) break;
            helpers.fetch_add(1);
            try {
                started.emplace_back([&] {
                    for (size_t i; (i = next.fetch_add(1)) < count;) one(i);
                    helpers.fetch_sub(1);
                    budget.give_back(1);
                });
            } catch (const std::system_error&) {
                // No thread to be had: this thread carries on alone.
                helpers.fetch_sub(1);
                budget.give_back(1);
                break;
            }
        }
        const size_t i = next.fetch_add(1);
        if (i >= count) break;
        one(i);
    }
    started.clear();  // each helper joined
    if (failure) std::rethrow_exception(failure);
}
