/*
 * Turns the command line into an Options and holds the help texts. parse_options walks the
 * arguments, collects the names in opt.bases and looks each option up in kOptions; the row's apply
 * function checks the value, stores it and returns an empty string, or else the error text that
 * parse_options hands back through why. Once the arguments are through, parse_options tests
 * whether the options fit the command and settles those that override each other. options_help
 * prints the same table, and cli_usage sets that list between its own paragraphs.
 */
#include "app/cli/options.h"

#include <algorithm>

#include "app/cli/cli.h"
#include "app/core/exit_status.h"

namespace {}  // namespace

// Puts the program's name before what and the hint after it, so what is a bare message without a
// newline, as parse_options leaves in why. The status comes back for the caller to return.
int usage_error(std::ostream& err, const std::string& what) {
    err << "parcelon-repair: " << what << "\nTry 'parcelon-repair --help'.\n";
    return kStatusUsage;
}

namespace {

std::string set_command(Options& o, Command c, const char* name) {
    // The same command twice passes, so -y, -p and --repair combine, as all three set
    // Command::Repair; --check with -p is refused.
    if (o.command != Command::None && o.command != c)
        return std::string("only one of --check, --repair, --salvage, --dump and --restore at a time (") + name + ")";
    o.command = c;
    return "";
}

// A count of 0 or more.
std::string set_max_findings(Options& o, const std::string& v) {
    // At most nine digits, so stoi cannot overflow: 999999999 still fits an int. The digit test
    // also refuses the sign and leading spaces that stoi would accept.
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        return "--max-findings needs a count of 0 or more, not '" + v + "'";
    o.maxFindings = std::stoi(v);
    return "";
}

// A record length from 9 (a deleted record's marker and link) to 32767.
std::string set_record_length(Options& o, const std::string& v) {
    // The tests run left to right, and stoi is reached only with one to five digits; on an empty
    // or non-numeric text it would throw.
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 9 ||
        std::stoi(v) > 32767)
        return "--record-length takes a number from 9 to 32767, not '" + v + "'";
    o.recordLength = std::stoi(v);
    return "";
}

// START:LENGTH:TYPE[,...]: one to ten definitions, the numbers as record 1 holds them.
std::string set_definitions(Options& o, const std::string& v) {
    const std::string bad = "--definitions takes START:LENGTH:TYPE[,...] (one to ten), not '" + v + "'";
    std::vector<Options::Definition> defs;
    size_t at = 0;
    // The <= gives an empty last piece its turn: in "1:2:3," the comma puts at on v.size(), the
    // piece is empty and the list is refused. Without a trailing comma, at ends one past v.size()
    // and the loop stops.
    while (at <= v.size()) {
        // Without a further comma find gives npos, which min turns into the end of the text.
        const size_t comma = std::min(v.find(',', at), v.size());
        const std::string one = v.substr(at, comma - at);
        int n[3];
        size_t from = 0;
        for (int i = 0; i < 3; ++i) {
            // The third number runs to the end of the piece, so a fourth part stays in it:
            // "1:2:3:4" leaves "3:4", which the digit test refuses.
            const size_t colon = i < 2 ? one.find(':', from) : one.size();
            if (colon == std::string::npos) return bad;
            const std::string num = one.substr(from, colon - from);
            if (num.empty() || num.size() > 5 || num.find_first_not_of("0123456789") != std::string::npos) return bad;
            n[i] = std::stoi(num);
            // Keeps the casts to int16_t below from changing the value. Zero is accepted here.
            if (n[i] > 32767) return bad;
            from = colon + 1;
        }
        defs.push_back({static_cast<int16_t>(n[0]), static_cast<int16_t>(n[1]), static_cast<int16_t>(n[2])});
        at = comma + 1;
    }
    if (defs.empty() || defs.size() > 10) return bad;
    // Stored only when the whole list has passed, so a refused list leaves o as it was; a second
    // --definitions replaces the first.
    o.definitions = defs;
    o.definitionsGiven = true;
    return "";
}

// A folder for --backup-dir: any name but an empty one.
std::string set_backup_dir(Options& o, const std::string& v) {
    if (v.empty()) return "--backup-dir needs a folder";
    // Trailing slashes go, but a lone one stays, so that "/" keeps meaning the root: "old//"
    // becomes "old" and "//" becomes "/".
    o.backupDir = v;
    while (o.backupDir.size() > 1 && o.backupDir.back() == '/') o.backupDir.pop_back();
    return "";
}

// A count of backups from 1 up.
std::string set_keep(Options& o, const std::string& v) {
    // Zero is refused, which leaves o.keep == 0 free to mean not given in parse_options.
    if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1)
        return "--keep takes a number of backups from 1 up, not '" + v + "'";
    o.keep = std::stoi(v);
    return "";
}

// The most threads --jobs takes.
constexpr int kMostJobs = 1024;

// The most --memory takes, in MiB: 1 TiB.
constexpr int64_t kMostMemory = int64_t{1} << 20;

// A count of MiB from 1 to kMostMemory.
std::string set_memory(Options& o, const std::string& v) {
    // Seven digits are enough for kMostMemory, 1048576, and keep stoll far from overflowing.
    if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos || std::stoll(v) < 1 ||
        std::stoll(v) > kMostMemory)
        return "--memory takes a number of MiB from 1 to " + std::to_string(kMostMemory) + ", not '" + v + "'";
    // From MiB to bytes: 64 becomes 67108864, and the most allowed becomes 2 to the power 40.
    o.memory = std::stoll(v) << 20;
    return "";
}

// A count from 1 to kMostJobs.
std::string set_jobs(Options& o, const std::string& v) {
    // As in set_keep, the lowest value stored is 1, so 0 stands for no --jobs given.
    if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1 ||
        std::stoi(v) > kMostJobs)
        return "--jobs takes a number from 1 to " + std::to_string(kMostJobs) + ", not '" + v + "'";
    o.jobs = std::stoi(v);
    return "";
}

// --wait alone waits as long as it takes; --wait=N at most N seconds.
std::string set_wait(Options& o, const std::string& v) {
    // An empty value comes from --wait or -w with nothing attached, and from "--wait=" too. -1
    // stands for no limit; --wait=0 stores 0, which parse_options treats as not given.
    if (v.empty()) {
        o.wait = -1;
        return "";
    }
    if (v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos)
        return "--wait takes a number of seconds, not '" + v + "'";
    o.wait = std::stoi(v);
    return "";
}

// One option: its short and long forms, whether it takes a value, what it sets, and its line
// of --help. An empty string from apply accepts it; anything else is the usage error. Each
// option is one row here: the parser and --help read the table alone.
struct OptionInfo {
    char shortName;         // '\0' when it has only the long form
    const char* longName;   // without the leading "--"
    const char* valueName;  // nullptr when it takes no value; "[=V]" when the value may be left out
    // A plain function pointer: the lambdas in the table capture nothing, and what they set goes
    // through o. value is empty for an option that takes none or whose optional value was left
    // out.
    std::string (*apply)(Options& o, const std::string& value);
    const char* help;  // its lines of --help, "\n" between them
};

// Returns the empty string of an accepted option so that a flag's row needs a single expression;
// giving the flag twice changes nothing.
std::string set_flag(bool& flag) {
    flag = true;
    return "";
}

// Rows appear in --help in this order, and a search takes the first match, so long names and short
// letters must not repeat.
const OptionInfo kOptions[] = {
    {'n', "check", nullptr, [](Options& o, const std::string&) { return set_command(o, Command::Check, "--check"); },
     "read-only check (see above)"},
    {'\0', "repair", nullptr,
     [](Options& o, const std::string&) { return set_command(o, Command::Repair, "--repair"); }, "repair (see above)"},
    {'y', "yes", nullptr, [](Options& o, const std::string&) { return set_command(o, Command::Repair, "-y"); },
     "as --repair: every repair is made without asking (fsck -y)"},
    {'p', "preen", nullptr,
     [](Options& o, const std::string&) {
         // preen is set beside Command::Repair, so -p passes the tests for --repair in
         // parse_options, which also turns on fast for it.
         o.preen = true;
         return set_command(o, Command::Repair, "-p");
     },
     "repair what is safe without asking, as fsck -p: a set\n"
     "closed cleanly is taken as sound from its header (--fast,\n"
     "unless -f), and each set is told in one line (\"MAIL:\n"
     "repaired, 347 live records, 53 deleted, 2 indexes rebuilt\")"},
    {'\0', "salvage", nullptr,
     [](Options& o, const std::string&) { return set_command(o, Command::Salvage, "--salvage"); },
     "rebuilds a header or record 1 that is wrong or gone\n"
     "from the evidence, then repairs (see above; SALVAGE in\n"
     "the manual)"},
    {'\0', "record-length", "N", set_record_length, "--salvage: the record length, given by hand"},
    {'\0', "definitions", "LIST", set_definitions,
     "--salvage: record 1's definitions by hand,\n"
     "START:LENGTH:TYPE for each index in order, separated\n"
     "by commas"},
    {'\0', "like", "OTHER",
     [](Options& o, const std::string& v) {
         // The returns are spelled as std::string because a lambda without a stated return type
         // needs the same type from each return.
         if (v.empty()) return std::string("--like needs the base of another set");
         o.like = v;
         return std::string();
     },
     "--salvage: the record length and definitions of the set\n"
     "OTHER, once they are found to fit this one"},
    {'\0', "dump", nullptr, [](Options& o, const std::string&) { return set_command(o, Command::Dump, "--dump"); },
     "header fields and the shape of each index (see above)"},
    {'\0', "restore", nullptr,
     [](Options& o, const std::string&) { return set_command(o, Command::Restore, "--restore"); },
     "puts back the backups named (see above)"},
    {'\0', "backup", nullptr, [](Options& o, const std::string&) { return set_flag(o.backup); },
     "before anything is written, copies BASE.DT and every index\n"
     "file of the base into a new folder beside them,\n"
     "BASE.backup-YYYYMMDD-HHMMSS (-2, -3 ... when taken); if the\n"
     "copy fails, nothing is repaired"},
    {'\0', "backup-dir", "DIR", set_backup_dir,
     "with --backup, the backup goes into the folder DIR instead\n"
     "of beside the set (--restore puts it back in the set)"},
    {'\0', "keep", "N", set_keep,
     "with --backup, the N newest backups of each set are kept,\n"
     "older ones removed"},
    {'\0', "list-backups", nullptr,
     [](Options& o, const std::string&) { return set_command(o, Command::ListBackups, "--list-backups"); },
     "lists the backups of each BASE named, oldest first (beside\n"
     "the set, or in --backup-dir): whole, or what is wrong"},
    {'\0', "force", nullptr, [](Options& o, const std::string&) { return set_flag(o.force); },
     "repair even a set whose check is clean; with --restore, put\n"
     "back a backup without a manifest once each file is checked\n"
     "as whole, or over a set changed since the repair"},
    {'f', "force-check", nullptr, [](Options& o, const std::string&) { return set_flag(o.forceCheck); },
     "the full check of every set, even one that --fast or -p\n"
     "would take as sound from its header (fsck -f)"},
    {'\0', "dry-run", nullptr, [](Options& o, const std::string&) { return set_flag(o.dryRun); },
     "with --repair or -p: what the repair would write (the\n"
     "counts after it, the chain links it would rewrite, the\n"
     "index files it would rebuild), and nothing is written"},
    {'w', "wait", "[=SECONDS]", set_wait,
     "wait for a set that another run holds (as long as it\n"
     "takes, or SECONDS at most) instead of failing at once"},
    {'\0', "fast", nullptr, [](Options& o, const std::string&) { return set_flag(o.fast); },
     "a set whose files were all closed cleanly and whose header\n"
     "counts agree with their lengths is taken as sound without\n"
     "the full check"},
    {'\0', "json", nullptr, [](Options& o, const std::string&) { return set_flag(o.json); },
     "one JSON document on standard output instead of the lines\n"
     "(with --check, --repair, -p or --dump)"},
    {'\0', "json-to", "FILE",
     [](Options& o, const std::string& v) {
         if (v.empty()) return std::string("--json-to needs a file name");
         o.jsonTo = v;
         return std::string();
     },
     "the JSON document written to FILE (whole, or not at all)\n"
     "while the lines go to standard output"},
    {'\0', "progress", nullptr,
     [](Options& o, const std::string&) {
         // The last of --progress, -C and --no-progress on the command line decides, since each
         // overwrites o.progress.
         o.progress = 1;
         return std::string();
     },
     "the progress line on standard error even when it is not a\n"
     "terminal (then as plain lines, one a second)"},
    {'C', "progress-fd", "FD",
     [](Options& o, const std::string& v) {
         // Four digits at most keep stoi in range; whether the descriptor is open is not tested
         // here.
         if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos)
             return "-C takes a file descriptor, not '" + v + "'";
         o.progressFd = std::stoi(v);
         // Naming a descriptor also turns the progress on, as --progress does; a later
         // --no-progress clears this but leaves progressFd set.
         o.progress = 1;
         return std::string();
     },
     "the progress drawn on descriptor FD (as e2fsck -C): in\n"
     "place on a terminal, else as plain lines"},
    {'\0', "no-progress", nullptr,
     [](Options& o, const std::string&) {
         o.progress = 0;
         return std::string();
     },
     "no progress line, even on a terminal"},
    {'q', "quiet", nullptr, [](Options& o, const std::string&) { return set_flag(o.quiet); },
     "only failures (on standard error), one line for each set\n"
     "left damaged, and one summary line for the run"},
    {'v', "verbose", nullptr, [](Options& o, const std::string&) { return set_flag(o.verbose); },
     "every finding, however many; after a repair also every\n"
     "deleted record whose chain link was rewritten"},
    {'\0', "max-findings", "N", set_max_findings,
     "list at most N findings per file (100 unless given); the\n"
     "JSON says how many were left out"},
    {'j', "jobs", "N", set_jobs,
     "up to N threads at work (one per core unless given): that\n"
     "many sets at once, and a repair's indexes side by side; the\n"
     "same files, and each set's lines together in the order\n"
     "named, as one at a time"},
    {'\0', "memory", "MiB", set_memory,
     "the memory the checks of the run keep (1024 unless given),\n"
     "shared by the sets checked at once; past it, a check\n"
     "reads the files again instead"},
    {'h', "help", nullptr, [](Options& o, const std::string&) { return set_flag(o.help); }, "this text"},
    {'V', "version", nullptr, [](Options& o, const std::string&) { return set_flag(o.version); }, "the version"},
};

}  // namespace

// The options' part of --help, from the table: "  -q, --quiet       only failures ...".
std::string options_help() {
    // The width of the left part: "  -q, --quiet" is 13 characters and gets 7 spaces, while "
    // --definitions LIST" is exactly 20, leaves no gap and so has its text start on the next line.
    constexpr size_t kColumn = 20;
    std::string out;
    for (const OptionInfo& s : kOptions) {
        std::string left = "  ";
        left += s.shortName != '\0' ? std::string("-") + s.shortName + ", " : std::string();
        // A value name beginning with '[' brings its own "=" and is joined without a space, as in
        // "--wait[=SECONDS]"; others read as "--keep N".
        if (s.valueName == nullptr)
            left += std::string("--") + s.longName;
        else
            left += std::string("--") + s.longName + (s.valueName[0] == '[' ? "" : " ") + s.valueName;
        // A form that fills the column has its text on the lines below.
        if (left.size() < kColumn)
            left.append(kColumn - left.size(), ' ');
        else
            left += "\n" + std::string(kColumn, ' ');
        // Later lines of the help text are indented to the same column; the search resumes after
        // the newline just handled, so it passes over the inserted spaces to the next one.
        std::string text = s.help;
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
            text.insert(at + 1, std::string(kColumn, ' '));
        out += left + text + "\n";
    }
    return out;
}

namespace {

// Exact match: a shortened form such as --verb is not found. The pointer leads into kOptions, so
// it stays good for the whole run; nullptr means no such option.
const OptionInfo* find_long(const std::string& name) {
    for (const OptionInfo& s : kOptions)
        if (name == s.longName) return &s;
    return nullptr;
}

const OptionInfo* find_short(char c) {
    // Rows with only a long form hold '\0', which a NUL character in an argument would otherwise
    // match.
    for (const OptionInfo& s : kOptions)
        if (s.shortName != '\0' && s.shortName == c) return &s;
    return nullptr;
}

// Options anywhere among the names: an argument that begins with '-' is an option (or a usage
// error) until "--", after which every argument is a name. Long options take a value as
// "--name=V" or "--name V", short ones as "-xV" or "-x V"; short options without values group
// ("-qv").
}  // namespace

// opt should come in with its defaults, as the tests at the end take 0 and empty strings as not
// given. On success why is empty, since an accepted option stores its empty answer there; on
// failure opt may be partly filled.
bool parse_options(const std::vector<std::string>& args, Options& opt, std::string& why) {
    bool names = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The empty test comes before a[0] is looked at. An empty name is refused even after "--".
        if (names || a.empty() || a[0] != '-') {
            if (a.empty()) {
                why = "an empty file name";
                return false;
            }
            opt.bases.push_back(a);
            continue;
        }
        if (a == "--") {
            names = true;
            continue;
        }
        // Advances i, the loop's own counter, so the argument taken as a value is not read again.
        // It is taken whatever it looks like: "--like --json" makes "--json" the value.
        auto next_value = [&](const std::string& shown, std::string& value) {
            if (i + 1 >= args.size()) {
                why = shown + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        if (a.rfind("--", 0) == 0) {
            // The first '=' ends the name, so a value may contain more of them. For "--wait=5" eq
            // is 6 and the name is the 4 characters from position 2.
            const size_t eq = a.find('=');
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const OptionInfo* info = find_long(name);
            if (info == nullptr) {
                why = "unknown option --" + name;
                return false;
            }
            std::string value;
            // Tests for the '=' rather than for a value, so "--json=" is refused as well.
            if (info->valueName == nullptr && eq != std::string::npos) {
                why = "--" + name + " takes no value";
                return false;
            }
            // An explicit "--keep=" passes an empty value on for apply to refuse. An option with
            // an optional value does not look at the next argument: in "--wait 5" the 5 is a name.
            if (info->valueName != nullptr) {
                if (eq != std::string::npos)
                    value = a.substr(eq + 1);
                else if (info->valueName[0] != '[' && !next_value("--" + name, value))
                    return false;
            }
            why = info->apply(opt, value);
            if (!why.empty()) return false;
            continue;
        }
        // Without this a lone "-" would pass unnoticed, as the loop below starts at 1 and would
        // not run.
        if (a.size() == 1) {
            why = "unknown option -";
            return false;
        }
        // "-qj4" sets quiet at j = 1, then at j = 2 finds that -j takes a value and hands it the
        // rest, "4".
        for (size_t j = 1; j < a.size(); ++j) {
            const OptionInfo* info = find_short(a[j]);
            if (info == nullptr) {
                why = std::string("unknown option -") + a[j];
                return false;
            }
            std::string value;
            if (info->valueName != nullptr) {
                if (j + 1 < a.size())
                    value = a.substr(j + 1);
                else if (info->valueName[0] != '[' && !next_value(std::string("-") + a[j], value))
                    return false;
                // Ends the loop after this option; the value's characters would otherwise be
                // looked up as options.
                j = a.size();
            }
            why = info->apply(opt, value);
            if (!why.empty()) return false;
        }
    }
    // --help and --version skip the tests below, so they work without a command or a name; an
    // error met earlier still wins.
    if (opt.help || opt.version) return true;
    // The commands that check sets; options about checking are tested against this below.
    const bool checks =
        opt.command == Command::Check || opt.command == Command::Repair || opt.command == Command::Salvage;
    // 0 can stand for no --record-length because set_record_length stores nothing below 9; the
    // definitions have a flag of their own.
    const bool salvageEvidence = opt.recordLength != 0 || opt.definitionsGiven || !opt.like.empty();
    // The first test that matches supplies the message, and the command comes first because later
    // tests compare against it. "--dump --json --fast MAIL" gets past the --json test, which
    // allows Command::Dump, and is refused for --fast.
    if (opt.command == Command::None)
        why = "--check, --repair, --salvage, --dump or --restore is needed";
    else if (opt.bases.empty())
        why = opt.command == Command::Restore ? "no backup folder named" : "no mail file named (BASE, without .DT)";
    else if (opt.backup && opt.command != Command::Repair && opt.command != Command::Salvage)
        why = "--backup goes with --repair";
    else if (salvageEvidence && opt.command != Command::Salvage)
        why = "--record-length, --definitions and --like go with --salvage";
    else if (!opt.like.empty() && (opt.recordLength != 0 || opt.definitionsGiven))
        why = "--like takes the record length and the definitions from OTHER: give it alone, or them";
    else if (!opt.backupDir.empty() && !opt.backup && opt.command != Command::ListBackups &&
             opt.command != Command::Salvage)
        why = "--backup-dir goes with --repair --backup or --list-backups";
    else if (opt.keep > 0 && !opt.backup)
        why = "--keep goes with --repair --backup";
    else if (opt.force && opt.command != Command::Repair && opt.command != Command::Restore)
        why = "--force goes with --repair or --restore";
    else if (opt.json && !checks && opt.command != Command::Dump)
        why = "--json goes with --check, --repair or --dump";
    else if (opt.fast && !checks)
        why = "--fast goes with --check or --repair";
    else if (!opt.jsonTo.empty() && !checks)
        why = "--json-to goes with --check, --repair or -p";
    else if (opt.dryRun && opt.command != Command::Repair)
        why = "--dry-run goes with --repair or -p";
    else if (opt.dryRun && opt.backup)
        why = "--dry-run writes nothing: --backup has nothing to keep";
    else if (opt.wait != 0 && !checks && opt.command != Command::Dump)
        why = "--wait goes with --check, --repair, -p or --dump";
    else if (opt.forceCheck && !checks)
        why = "-f goes with --check, --repair or -p";
    else if (opt.jobs != 0 && !checks)
        why = "--jobs goes with --check or --repair";
    else if (opt.memory != 0 && !checks)
        why = "--memory goes with --check or --repair";
    else if (opt.quiet && opt.verbose)
        why = "--quiet and --verbose cannot be given together";
    // Settled after the loop so that the order on the command line does not matter: -v lifts the
    // limit even when --max-findings 5 comes after it. -1 stands for no limit.
    if (opt.verbose) opt.maxFindings = -1;
    // -p trusts the header of a set closed cleanly, as fsck -p does; -f checks every set in full.
    if (opt.preen) opt.fast = true;
    // Has to follow the preen line: with -p -f the other order would leave fast on.
    if (opt.forceCheck) opt.fast = false;
    return why.empty();
}

const char* cli_usage() {
    // Built on the first call and kept, so the pointer returned stays good for later use and the
    // caller must not free it. The leading std::string lets + join the parts, since a literal
    // cannot be added to another literal.
    static const std::string text =
        std::string(
            "Checking and repairing from the command line (no terminal needed):\n"
            "  parcelon-repair --check [--json] BASE...\n"
            "      read-only: reports every fault of BASE.DT and its index files\n"
            "      BASE.nx0 ... BASE.nx9, one finding a line (\"BASE.DT: ...\",\n"
            "      \"BASE.nxK: ...\"), then one summary line per file; never writes and\n"
            "      never sets a modified flag\n"
            "  parcelon-repair --repair [--backup] [--force] [--json] BASE...\n"
            "      checks first and leaves a sound set untouched (\"BASE: clean, nothing to\n"
            "      repair\"); otherwise repairs as the menu does (byte for byte the same\n"
            "      files), printing each message as a line after its base, and a progress\n"
            "      bar on standard error when it is a terminal, then checks the result\n"
            "      and prints each file's counts before and after (slots, live, deleted,\n"
            "      recsUsed, keyCount)\n"
            "  parcelon-repair -p [-f] BASE...\n"
            "      repairs what is safe without asking, as e2fsck -p, one line per set:\n"
            "      clean, repaired, damaged and repairable, damaged beyond a repair or\n"
            "      failed (the state each set has in the JSON too)\n"
            "  parcelon-repair --restore [--force] BACKUP_FOLDER...\n"
            "  parcelon-repair --salvage [--record-length N] [--definitions LIST]\n"
            "                  [--like OTHER] [--json] BASE...\n"
            "      for a header or a record 1 that is wrong or gone: takes a backup,\n"
            "      rebuilds them from the best evidence (by hand, then the set OTHER, then\n"
            "      the set's own index files, then the deleted records' places), says\n"
            "      what it concluded and from what, then repairs as --repair --force\n"
            "      does; without enough evidence nothing is written and the status is 8\n"
                        "  parcelon-repair --restore [--force] BACKUP_FOLDER...\n"
            "      puts back a backup made by --backup in place of its set, under the set's\n"
            "      exclusive lock, once every file matches the backup's manifest; the set\n"
            "      as it stands is first kept as a backup of its own. Every file is copied\n"
            "      beside the set and synced, then renamed over it; index files the backup\n"
            "      does not hold are removed. A folder that is not such a backup, or one\n"
            "      cut short, is refused, and so is a set changed since the repair that\n"
            "      took the backup, unless --force is given\n"
            "  parcelon-repair --list-backups [--backup-dir DIR] BASE...\n"
            "      the backups of each set, oldest first: each folder, when it was taken,\n"
            "      its files and bytes, and whether it is whole (its manifest matches)\n"
            "  parcelon-repair --dump BASE...\n"
            "      the header fields of every file, the index definitions and the shape\n"
            "      of each index (depth, nodes, keys, fill)\n"
            "Options (anywhere before \"--\"; every argument after it is a name):\n") +
        options_help() +
        "BASE is the mail file's name without .DT, and may include a folder. A folder\n"
        "stands for every record file in it (*.DT, *.dt), sorted by name; with more than\n"
        "one set a last line sums up the run (checked, clean, repaired, damaged, failed,\n"
        "and the time taken).\n"
        "Ctrl-C, SIGTERM or SIGHUP during --repair stops at the next record: the set is\n"
        "left marked as not closed cleanly, the run says on standard error what was done\n"
        "and what to run next, and the status is 32.\n"
        "Findings and results go to standard output; failures, each as one line with\n"
        "its file and what happened to it (\"MAIL.DT: cannot be opened for writing:\n"
        "Permission denied\"), to standard error, and as the set's \"error\" in the JSON.\n"
        "Exit status: 0 nothing wrong, 1 damage found and repaired, 4 damage found and\n"
        "left as it was, 8 a file could not be checked or repaired (missing, not a mail\n"
        "file, in use by another run, I/O error), 16 usage error, 32 stopped by a\n"
        "signal; several files combine by OR.\n"
        "A repair takes an exclusive lock on BASE.DT and a check or a dump a shared one,\n"
        "so a file that another run is repairing is refused with status 8.\n";
    return text.c_str();
}

// Gives the text for the menu form of the program. It is one literal with nothing from kOptions in
// it, so unlike cli_usage it needs no static string behind the pointer.
const char* menu_usage() {
    return "Usage: parcelon-repair [DISPLAY [PICTURE]]\n"
           "       parcelon-repair OPTION... BASE...\n"
           "\n"
           "Repairs the message database of the Parcelon mail system in the current\n"
           "directory: recounts the records of BASE.DT, rethreads its chain of deleted\n"
           "records and rebuilds its index files BASE.nx0 ... BASE.nx9 from the records.\n"
           "\n"
           "  DISPLAY  first letter B: monochrome display; any other letter: colour\n"
           "           (without it, the choice stored in CONFIG.PCN is used)\n"
           "  PICTURE  first letter N: do not show the start-up picture splash.pic\n"
           "\n"
           "In the menu: R rebuilds a mail file, X leaves the program.\n"
           "\n";
}
