/*
 * With --fast, a quick check that does not pass is dropped for the full check.
 */
#include "app/cli/check.h"

#include "app/check/fast.h"

BaseReport check_set(const std::string& base, const Options& opt, JobBudget* jobs) {
    BaseReport r;
    if (opt.fast && fast_check(base, r)) return r;
    return check_base(base, opt.maxFindings, jobs, opt.memory > 0 ? opt.memory : kDefaultMemoryBudget);
}
