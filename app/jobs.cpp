/*
 * Counts the helper threads that may run besides the caller's own: try_take never waits for units
 * but grants what is free, perhaps none, and give_back returns them.
 */
#include "app/jobs.h"

#include <algorithm>
#include <thread>

// With 4 threads, 3 units are free; with 1, none.
JobBudget::JobBudget(int threads) : threads_(std::max(threads, 1)), free_(threads_ - 1) {}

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
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min(cores, 1024u));
}
