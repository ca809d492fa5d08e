#pragma once
// The command line's options: what each one sets, the one table the parser and --help read, and
// the checks of which options go together.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "app/check/check.h"

enum class Command { None, Check, Repair, Dump, Restore, ListBackups, Salvage };

struct Options {
    Command command = Command::None;
    // The descriptor a set repaired alone would open its record file on: every set's headers
    // name the descriptors of a run alone, whichever sets run beside it.
    int descriptorBase = -1;
    // The folder the run started in, set by cli_run: failures name their files relative to it.
    std::string startDir;
    bool backup = false;
    std::string backupDir;  // --backup-dir: where backups go, beside the set unless given
    int keep = -1;          // --keep: the backups of a set kept, the oldest removed beyond; -1 keeps all
    bool json = false;
    bool quiet = false;    // only failures and the summary lines
    bool verbose = false;  // every finding, no cap
    bool help = false, version = false;
    int maxFindings = kDefaultMaxFindings;  // per file; -1 lists all
    bool force = false;                     // repair a set whose check is clean all the same
    bool preen = false;                     // -p: repair without asking, one line per set
    bool forceCheck = false;
    int progressFd = -1;  // -C FD: the progress drawn on descriptor FD
    int progress = -1;  // --progress 1, --no-progress 0, -1 as standard error is a terminal or not
    std::string jsonTo;  // --json-to FILE: the JSON document kept in FILE beside the lines
    bool dryRun = false;  // --repair --dry-run: what the repair would write, and nothing written
    int wait = 0;         // seconds to wait for a lock another run holds; -1 for as long as it takes                // -f: the full check even where --fast or -p would trust a header
    bool fast = false;                      // trust the headers of a set closed cleanly (cli_fast.h)
    int jobs = 0;                           // threads of the run; 0 = the caller's default
    // Bytes of memory the checks of the run keep (--memory; 0 = kDefaultMemoryBudget), shared
    // by the sets checked at once: the run gives each set's check its share.
    int64_t memory = 0;
    std::vector<std::string> bases;
    // --salvage's evidence given by hand or by a sibling set (app/cli/salvage.h).
    int recordLength = 0;  // --record-length; 0 when not given
    struct Definition {
        int16_t start, keylen, type;
    };
    std::vector<Definition> definitions;  // --definitions START:LENGTH:TYPE[,...]
    bool definitionsGiven = false;
    std::string like;  // --like OTHER: the base of a sibling set
};

// Options anywhere among the names: an argument that begins with '-' is an option (or a usage
// error) until "--", after which every argument is a name. False with the usage error in why.
bool parse_options(const std::vector<std::string>& args, Options& opt, std::string& why);

// Writes the usage error and the hint to --help; returns the usage status.
int usage_error(std::ostream& err, const std::string& what);

// The options' part of --help, from the table: "  -q, --quiet       only failures ...".
std::string options_help();

// The part of --help that describes the menu program.
const char* menu_usage();
