#pragma once
// Index builds started before the rethread of a repair, to run beside it, or earlier still,
// beside the check that comes before a repair (start_builds_ahead): what they were started from,
// for the repair to take them only when it finds the same.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/core/jobs.h"
#include "app/core/mailset.h"
#include "app/core/parallel_build.h"
#include "platform/files/dosfile.h"

struct BuildsAhead {
    std::vector<unsigned char> record1;  // record 1 as it was read when they started
    DefinitionList defs;                 // its definitions
    std::vector<IndexBuild> builds;
    SideBySideBuilds side;
    // Started before the check (kept in memory until the repair takes them): the record file
    // as it was then, the descriptor its instance showed and what new files were to be given.
    struct stat file {};
    int shown = -1;
    FileOwnership newFiles;
    bool taken = false;  // the repair took them (it found the record file as they did)
};

// Starts the builds of the set whose record file is path (BASE.DT), each kept in memory, when its
// header says it was left open: the check about to be made will find it damaged, so a repair
// (or a refusal) follows, and the builds run beside the check. Only for a plain file of one name
// whose record 1 defines two indexes or more, and when the budget has a thread for every build;
// descriptorBase is the one the repair's instance will number its files from. Nothing is
// written, and no failure of the file layer is kept. True when they started.
bool start_builds_ahead(const std::string& path, int descriptorBase, JobBudget& jobs, BuildsAhead& ahead);
