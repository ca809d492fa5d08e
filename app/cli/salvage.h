#pragma once
// --salvage of one set: a record file whose header or record 1 is wrong or gone gets both back
// from the best evidence there is, then the repair runs as --repair --force runs it. The order
// of trust: the record length and the definitions given by hand (--record-length,
// --definitions); those of a sibling set (--like), once they fit this one; the set's own index
// files (key length, type and duplicates from each header, the position from the name, the
// start and the record length solved from the entries); the alignment of the deleted markers,
// which confirms the record length or, alone, chooses it. A backup is taken first, as --backup
// takes it; missing, ambiguous or contradictory evidence leaves the set as it was.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli/options.h"
#include "app/cli/repair.h"
#include "app/core/mailset.h"

class JobBudget;

struct SalvageRun {
    // What was concluded, and from what.
    int32_t reclen = 0;
    std::string reclenFrom;   // "MAIL.nx0 and MAIL.nx1 (512 of 512 sampled entries) and ..."
    std::vector<IndexDefinition> definitions;
    std::string definitionsFrom;  // "the index files", "record 1 as it stands", "--definitions" ...
    std::vector<int32_t> damaged;  // records whose bytes lay in a zeroed run at the start
    int64_t damagedBytes = 0;      // the length of that run
    bool headerWritten = false, record1Written = false;
    std::string backup;   // the folder of the backup taken
    std::string failure;  // why nothing was salvaged
    bool repairRan = false;
    RepairRun repair;  // the repair that followed
    int status = 0;
};

// Salvages the set whose record file is base + ".DT": its lines go to lines (none with --json),
// its failures to err; progress draws the repair's bar.
SalvageRun salvage_base(const std::string& base, const Options& opt, std::ostream* lines, std::ostream& err,
                        bool progress, JobBudget& jobs);

// The lines that tell what a salvage concluded ("MAIL: salvage: record length 60, from ...").
std::vector<std::string> salvage_lines(const std::string& base, const SalvageRun& run);
