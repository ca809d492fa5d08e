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
#include <memory>
#include <string>
#include <vector>

#include "app/core/jobs.h"
#include "app/core/mailset.h"
#include "app/core/output.h"
#include "btree/isam.h"

struct IndexBuild {
    std::string name;  // "MAIL.nx0", in the folder of the record file
    const IndexDefinition* def;
};

// The build that failed first, in index order, and the file call that failed in it last (err 0
// when none did), which its caller's error tells as the cause.
struct BuildFailure {
    size_t index = 0;
    FileFailure cause;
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

// The builds of one repair, started and then told. Started before the record file's deleted
// chain is rethreaded, they run beside it: the rethread writes nothing a build reads (only the
// links of deleted records, which a build passes over), and what the builds say is told only
// when finish is called, after what the rethread said.
class SideBySideBuilds {
public:
    SideBySideBuilds();
    SideBySideBuilds(const SideBySideBuilds&) = delete;
    SideBySideBuilds& operator=(const SideBySideBuilds&) = delete;
    // Builds still running are abandoned.
    ~SideBySideBuilds();

    // Starts building every index of builds from the live records of the record file open as
    // handle in db, whose folder is `folder`. db itself is not used while the builds run and is
    // left as it was. The definitions builds points to must outlive the builds. With
    // caller_busy the calling thread has work of its own meanwhile, so that every build thread
    // takes a unit of the budget of its own; otherwise the calling thread's unit goes to the
    // first. False, with nothing written, when no thread, descriptor or instance could be had.
    //
    // With in_memory every build keeps its index in memory, the old index file left as it is,
    // and waits once its records are in: finish makes the files (the old ones deleted first) once
    // every build has come that far, or, when one has failed, gives them all up untold for the
    // caller to build anew (NotStarted); abandon gives them up without a byte written. Each
    // needs a thread of its own at once: false when the budget has not that many free.
    bool start(isam::Isam& db, int16_t handle, const std::string& folder, const std::vector<IndexBuild>& builds,
               JobBudget& budget, bool caller_busy, bool in_memory = false);
    bool started() const;
    // Tells what the builds say as they go, in index order, and waits for them to end. A fatal
    // stop of a build is thrown here after the messages of the builds before it and its own.
    SideBySide finish(RepairOutput& out, BuildFailure& failed);
    // Stops every build at its next record and waits for them: nothing is told, and an index
    // file a build had begun is given back unclosed, marked on its disk as not closed cleanly.
    void abandon();
    // The record file's descriptor whose changed pages finish writes ahead while it waits (the
    // one of the caller's instance at start, unless the builds are kept in memory).
    void write_ahead_of(int fd);

private:
    struct State;
    // finish's wait for every build kept in memory to have its records in: Built once the gate
    // is open, NotStarted (one failed) or Stopped (the output asked to stop), all given up.
    SideBySide openGate(RepairOutput& out);
    std::unique_ptr<State> s_;
};

// Starts the builds and finishes them at once.
SideBySide build_side_by_side(isam::Isam& db, int16_t handle, const std::string& folder,
                              const std::vector<IndexBuild>& builds, RepairOutput& out, JobBudget& budget,
                              BuildFailure& failed);
