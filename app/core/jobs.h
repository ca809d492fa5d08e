#pragma once
// The one budget of threads for a whole run (--jobs N). Every thread that does work for the run
// holds one unit of it: the run's own thread holds the first from the start, and each helper
// thread takes one before it starts and gives it back when it ends. Whatever asks for helpers
// (the index builds of a repair, and anything else of the run) draws from the same budget, so a
// run never has more than N threads at work.
//
// Units are only ever taken when free, never waited for, so nested use cannot deadlock.
#include <cstddef>
#include <functional>
#include <mutex>

class JobBudget {
public:
    // A budget of `threads` units (fewer than 1 counts as 1), one of them held by the thread
    // that makes it.
    explicit JobBudget(int threads);
    JobBudget(const JobBudget&) = delete;
    JobBudget& operator=(const JobBudget&) = delete;

    int threads() const { return threads_; }
    // Takes up to `most` of the units that are free now, without waiting; how many were taken.
    int try_take(int most);
    // Gives back n units taken with try_take.
    void give_back(int n);
    // Units free now.
    int free_units() const;

private:
    const int threads_;
    mutable std::mutex mutex_;
    int free_;
};

// The default size of the budget: the number of cores the process may run on (its CPU
// affinity), at least 1.
int default_job_threads();

// Runs work(0) .. work(count - 1), each once, and returns when all have ended. Items start in
// order. The calling thread (which holds a unit) works through them itself; before it starts
// each item, every unit the budget has free (while items are left for them) starts a helper
// thread that takes items in turn until none are left and then gives its unit back. Helpers
// may draw on the budget again (a set's index builds). An exception thrown by an item is thrown
// here once all have ended (the first one thrown); the other items still run.
void run_jobs(JobBudget& budget, size_t count, const std::function<void(size_t)>& work);
