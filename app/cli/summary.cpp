#include "app/cli/summary.h"

#include "app/check/check.h"
#include "app/core/strings.h"

Outcome outcome_of(int status) {
    if ((status & kStatusStopped) != 0) return Outcome::Stopped;
    if ((status & kStatusFailed) != 0) return Outcome::Failed;
    if ((status & kStatusDamaged) != 0) return Outcome::Damaged;
    if ((status & kStatusRepaired) != 0) return Outcome::Repaired;
    return Outcome::Clean;
}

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
    if (t.stopped + t.notStarted > 0) s += format(", %zu stopped, %zu not started", t.stopped, t.notStarted);
    return s + format(", in %.2f s", t.seconds);
}

nlohmann::json run_summary_json(const RunTally& t) {
    return {{"checked", t.checked}, {"clean", t.clean},     {"repaired", t.repaired},      {"damaged", t.damaged},
            {"failed", t.failed},   {"stopped", t.stopped}, {"not_started", t.notStarted}, {"seconds", t.seconds}};
}
