#pragma once
// The last lines of a run over several sets: how many were checked, found clean, repaired, left
// damaged, failed, stopped or not started, and how long the run took.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

enum class Outcome {
    Clean,       // nothing wrong (a repair left the set untouched)
    Repaired,    // damage found and repaired
    Damaged,     // damage found and left as it was
    Failed,      // could not be checked or repaired
    Stopped,     // a repair stopped part way by a signal
    NotStarted,  // the run was stopped before this set's turn
};

// The outcome of one set from its exit status (0, 1, 4, 8 and 32 combined by OR).
Outcome outcome_of(int status);

// What a set is in at the end of its turn, as the lines and the JSON name it: what a script
// decides on. A set is damaged beyond a repair when its content is not one the repair can work
// from (not a record file, an impossible record length or index count, or still damaged after
// the repair), and failed when it could not be checked or repaired for another reason (missing,
// in use, not a regular file, an I/O error, no room).
enum class SetState { Clean, Repaired, Repairable, BeyondRepair, Failed, Stopped, NotStarted };

// "clean", "repaired", "damaged and repairable", "damaged beyond a repair", "failed",
// "stopped", "not started".
const char* state_name(SetState s);

struct BaseReport;
// The state of a set that a check alone has judged.
SetState check_state(const BaseReport& r);

struct RunTally {
    size_t checked = 0, clean = 0, repaired = 0, damaged = 0, failed = 0, stopped = 0, notStarted = 0;
    double seconds = 0;
    void add(Outcome o);
};

// "Summary: 3 sets checked: 1 clean, 1 repaired, 0 damaged, 1 failed, in 0.42 s", with
// ", 1 stopped, 2 not started" before the time when the run was stopped.
std::string run_summary_line(const RunTally& t);
nlohmann::json run_summary_json(const RunTally& t);
