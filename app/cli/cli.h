#pragma once
// The command line for administrators: --check, --repair (with --backup), --json and --dump,
// without a terminal. Exit statuses follow e2fsck: 0 nothing wrong, 1 damage repaired, 4 damage
// left as it was, 8 a file could not be checked or repaired, 16 a usage error; with several
// files they are combined by OR.
#include <ostream>
#include <string>
#include <vector>

// The entry from repair_main (app/program.h) for a first argument that begins with '-'.
int cli_main(int argc, char** argv);

// The same with the arguments after the program name and the streams given; progress draws
// the progress bar of a repair on err. defaultJobs is the run's threads when --jobs is not
// given, 0 for one per core (the program's default). In-process callers keep 1: everything
// then runs on the calling thread, where the file seam's faults and counts (per thread) see it.
int cli_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress,
            int defaultJobs = 1);

// The part of --help that describes the command line and its options.
const char* cli_usage();
