/*
 * Reduces the result of each set to a single value and adds those values up for the end of a run.
 * An exit status becomes an Outcome in outcome_of, RunTally::add counts it, and the tally is
 * rendered as a text line or as JSON. Apart from that path, check_state grades the report of a
 * check into a SetState, which tells repairable damage from damage beyond a repair.
 */
#include "app/cli/summary.h"

#include "app/check/check.h"
#include "app/core/strings.h"

// Status bits can be combined, so the order of the tests sets the precedence: a status with both
// the failed and the repaired bit counts as Failed.
Outcome outcome_of(int status) {
    if ((status & kStatusStopped) != 0) return Outcome::Stopped;
    if ((status & kStatusFailed) != 0) return Outcome::Failed;
    if ((status & kStatusDamaged) != 0) return Outcome::Damaged;
    if ((status & kStatusRepaired) != 0) return Outcome::Repaired;
    return Outcome::Clean;
}

const char* state_name(SetState s) {
    switch (s) {
        case SetState::Clean: return "clean";
        case SetState::Repaired: return "repaired";
        case SetState::Repairable: return "damaged and repairable";
        case SetState::BeyondRepair: return "damaged beyond a repair";
        case SetState::Failed: return "failed";
        case SetState::Stopped: return "stopped";
        case SetState::NotStarted: return "not started";
    }
    return "failed";
}

// The report must hold at least one file, the record file first, since front() is read without a
// test for empty.
SetState check_state(const BaseReport& r) {
    for (const FileReport& f : r.files) {
        if (!f.error) continue;
        // A record file whose content no repair can work from; any other file that could not
        // be checked is a failure.
        if (&f == &r.files.front() && !f.findings.empty()) {
            // Only the last finding is looked at for the cause of the error.
            const std::string& code = f.findings.back().code;
            if (code == "file.not-record-file" || code == "header.record-length" || code == "file.too-many-slots")
                return SetState::BeyondRepair;
        }
        // The first file with an error decides; later ones are not looked at.
        return SetState::Failed;
    }
    if (r.status() == kStatusClean) return SetState::Clean;
    // Record 1's definitions that the repair cannot build indexes from, and a header or record 1
    // that the set's own evidence contradicts: the repair refuses them, --salvage is the way on.
    for (const Finding& f : r.files.front().findings)
        for (const char* code :
             {"record1.index-count", "record1.definitions-overflow", "record1.bad-start", "record1.bad-key-length",
              "record1.bad-type", "record1.bad-definition", "record1.key-too-long", "record1.start-contradicted",
              "header.record-length-contradicted"})
            if (f.code == code) return SetState::BeyondRepair;
    return SetState::Repairable;
}

// A stopped set still counts as checked: 2 clean, 1 stopped and 3 not started give checked 3.
void RunTally::add(Outcome o) {
    if (o != Outcome::NotStarted) ++checked;
    switch (o) {
        case Outcome::Clean: ++clean; break;
        case Outcome::Repaired: ++repaired; break;
        case Outcome::Damaged: ++damaged; break;
        case Outcome::Failed: ++failed; break;
        case Outcome::Stopped: ++stopped; break;
        case Outcome::NotStarted: ++notStarted; break;
    }
}

std::string run_summary_line(const RunTally& t) {
    std::string s = format("Summary: %zu set%s checked: %zu clean, %zu repaired, %zu damaged, %zu failed", t.checked,
                           t.checked == 1 ? "" : "s", t.clean, t.repaired, t.damaged, t.failed);
    // Either count being nonzero prints both, so one may read 0.
    if (t.stopped + t.notStarted > 0) s += format(", %zu stopped, %zu not started", t.stopped, t.notStarted);
    return s + format(", in %.2f s", t.seconds);
}

nlohmann::json run_summary_json(const RunTally& t) {
    return {{"checked", t.checked}, {"clean", t.clean},     {"repaired", t.repaired},      {"damaged", t.damaged},
            {"failed", t.failed},   {"stopped", t.stopped}, {"not_started", t.notStarted}, {"seconds", t.seconds}};
}
