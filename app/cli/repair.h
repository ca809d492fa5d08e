#pragma once
// --repair of one set: the check before, the backup, the repair under the set's lock and the
// check after, with the lines each step prints.
#include <ostream>
#include <string>
#include <vector>

#include "app/check/check.h"
#include "app/check/counts.h"
#include "app/cli/options.h"
#include "app/cli/summary.h"

class JobBudget;

struct RepairRun {
    BaseReport before, after;
    SetCounts countsBefore, countsAfter;
    bool checkedAfter = false;
    bool leftAlone = false;  // clean, so nothing was written
    bool stopped = false;    // asked to stop before or during the repair
    std::vector<std::string> messages;
    std::string backup;   // the folder of the backup taken
    std::string failure;  // why nothing (or not all) was repaired
    std::string error;    // the line that told it on standard error
    bool repaired = false;
    int status = 0;
    SetState state = SetState::Failed;
    // --dry-run: what the repair would write, and the index files it would rebuild.
    bool dryRun = false;
    RepairPlan plan;
    std::vector<std::string> rebuilt;
    // --dry-run: why the repair would refuse the set before it writes, or "" when it would not.
    std::string refusal;
};

// Repairs the set whose record file is base + ".DT": its lines go to lines (none with --json),
// its failures to err; progress draws the bar.
// runProgress, when given, hears how far the repair is as set setIndex of the run.
class RunProgress;
RepairRun repair_base(const std::string& base, const Options& opt, std::ostream* lines, std::ostream& err,
                      bool progress, JobBudget& jobs, RunProgress* runProgress = nullptr, size_t setIndex = 0);
