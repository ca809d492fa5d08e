#pragma once
// The index builds of one repair side by side. Each defined index is built by a library
// instance of its own, on a thread of its own, as many at once as the run's budget of threads
// gives. What a build says is kept and told to the repair's output in index order, each index's
// messages together: the build in turn as it goes (its progress is seen), each after it once
// the one before has ended. The output is the one the builds one at a time give, and so are the
// files, byte for byte.
//
// Every output call is made on the calling thread. The builds' file calls are made on theirs,
// so a fault injected into the calling thread's file calls (the test seam) does not reach them:
// whoever wants the seam to see the builds builds one at a time. Meanwhile the calling thread
// writes the record file's dirty pages ahead (file_write_ahead): those write-backs are its own,
// seen by its seam and its hook.
#include <cstdint>
#include <string>
#include <vector>

#include "app/jobs.h"
#include "app/mailset.h"
#include "app/report.h"
#include "btree/isam.h"

struct IndexBuild {
    std::string name;  // "MAIL.nx0", in the folder of the record file
    const IndexDefinition* def;
};

enum class SideBySide {
    NotStarted,  // no helper thread, descriptor or instance could be had: nothing was written or
                 // told, and the caller builds the indexes one at a time
    Built,       // every index was built and its messages told
    Failed,      // the first build that failed, in index order, has told its messages (failed
                 // says which); the builds after it were stopped and told nothing
    Stopped,     // the output asked to stop (stop_requested, asked on the calling thread while
                 // the builds run): every build ended at its next record, its index file given
                 // back unclosed; the builds that had ended were told, the others not
};

// Builds every index of builds from the live records of the record file open as handle in db,
// whose folder is `folder`. db itself is not used while the builds run and is left as it was.
// A fatal stop of a build is thrown here after the messages of the builds before it and its own.
SideBySide build_side_by_side(isam::Isam& db, int16_t handle, const std::string& folder,
                              const std::vector<IndexBuild>& builds, RepairOutput& out, JobBudget& budget,
                              size_t& failed);
