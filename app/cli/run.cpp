// The command line: option parsing, the check and the repair of each base named, the lines or
// the JSON document they print, and the combined exit status.
#include "app/cli/cli.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "app/cli/backup.h"
#include "app/cli/batch.h"
#include "app/cli/cancel.h"
#include "app/check/check.h"
#include "app/check/counts.h"
#include "app/cli/dump.h"
#include "app/check/fast.h"
#include "app/cli/progress.h"
#include "app/cli/restore.h"
#include "app/cli/summary.h"
#include "app/core/jobs.h"
#include "app/core/repair.h"
#include "app/core/output.h"
#include "btree/btree.h"
#include "btree/isam.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

enum class Command { None, Check, Repair, Dump, Restore };

struct Options {
    Command command = Command::None;
    // The descriptor a set repaired alone would open its record file on: every set's headers
    // name the descriptors of a run alone, whichever sets run beside it.
    int descriptorBase = -1;
    bool backup = false;
    bool json = false;
    bool quiet = false;    // only failures and the summary lines
    bool verbose = false;  // every finding, no cap
    bool help = false, version = false;
    int maxFindings = kDefaultMaxFindings;  // per file; -1 lists all
    bool force = false;    // repair a set whose check is clean all the same
    bool fast = false;     // trust the headers of a set closed cleanly (cli_fast.h)
    int jobs = 0;           // threads of the run; 0 = the caller's default
    std::vector<std::string> bases;
};

// The folder the command line started in; failures name their files relative to it.
std::string g_startDir;

std::string shown_path(const std::string& path) {
    const std::string dir = g_startDir + "/";
    if (!g_startDir.empty() && path.compare(0, dir.size(), dir) == 0) return path.substr(dir.size());
    return path;
}

// The reason of the last failing file call, as "(writing MAIL.nx1: No space left on device)".
std::string system_reason() {
    const FileFailure f = file_last_failure();
    if (f.err == 0) return "(no system error: the content of the file)";
    return std::string("(") + file_op_verb(f.op) + " " + shown_path(f.path) + ": " + std::strerror(f.err) + ")";
}

// Prints the messages of a repair as lines, each after the base as given, and failures to
// standard error with the step under way and the system's reason; draws the progress bar.
class LineOutput final : public RepairOutput {
public:
    LineOutput(const std::string& base, std::ostream* out, std::ostream& err, bool progress, int64_t work)
        : base_(base), out_(out), err_(err), step_("opening " + base + ".DT") {
        if (progress) bar_ = std::make_unique<ProgressBar>(err, STDERR_FILENO, work);
        file_clear_failure();
    }

    void message(MessageKind kind, const char* text, int32_t done, int32_t total) override {
        const std::string t = text;
        if (kind == MessageKind::Progress) {
            if (t.rfind("Building index ", 0) == 0) step_ = "building " + index_name(t.substr(15, t.find(':') - 15));
            if (bar_) bar_->update(t, done, total);
            return;
        }
        if (t.rfind("Rethreading", 0) == 0) step_ = "rethreading the delete list";
        else if (t.rfind("Done.", 0) == 0) step_ = "reading the index definitions";
        else if (t.rfind("ISAM Index build", 0) == 0) step_ = "building " + base_ + ".nx0";
        else if (t.rfind("Built index ", 0) == 0) step_ = "building " + base_ + ".nx" + std::to_string(++built_);
        line(t);
    }
    void error(int, int count, const char* const* lines) override {
        std::string joined;
        for (int i = 0; i < count; ++i) {
            if (i > 0) joined += ' ';
            joined += lines[i];
        }
        // The stop asked for is no failure: its box is a line like the others.
        if (stopping_) {
            line(joined);
            return;
        }
        messages_.push_back(joined);
        if (bar_) bar_->clear();
        err_ << base_ << ": " << step_ << ": " << joined << ' ' << system_reason() << '\n' << std::flush;
    }
    void open_box(int count, const char* const* lines) override {
        step_ = "counting the records of " + base_ + ".DT";
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(lines[i], " ") == 0) continue;
            // The line names the record file with its folder, as given.
            if (std::strncmp(lines[i], "Rebuilding file:", 16) == 0) {
                messages_.push_back(lines[i]);
                print("Rebuilding file: " + base_ + ".DT");
            } else {
                line(lines[i]);
            }
        }
    }
    void close_box() override {}
    void success(const char* text) override {
        step_ = "writing the header of " + base_ + ".DT";
        line(text);
    }
    // The repair then fails with its own messages, and the run goes on with the next file.
    bool unreasonable_index_count() override { return false; }
    // Told on standard error as the other failures are, with the reason in place of the
    // system's: nothing was written.
    void refused(const char* message, const std::string& reason) override {
        messages_.push_back(message);
        refusal_ = reason;
        if (bar_) bar_->clear();
        err_ << base_ << ": checking what the repair needs: " << message << " (" << reason << ")\n" << std::flush;
    }
    // Why the repair would not start, when it refused.
    const std::string& refusal() const { return refusal_; }
    // Ctrl-C or SIGTERM (cli_cancel.h).
    bool stop_requested() override {
        if (cli_stop_flag().load(std::memory_order_relaxed)) stopping_ = true;
        return stopping_;
    }

    const std::vector<std::string>& messages() const { return messages_; }
    // What the repair was doing ("rethreading the delete list", "building MAIL.nx1").
    const std::string& step() const { return step_; }

private:
    // "MAIL.nx1" of the repair's short name, with the folder of the base as given.
    std::string index_name(const std::string& shortName) const {
        const size_t dot = shortName.rfind('.');
        return dot == std::string::npos ? shortName : base_ + shortName.substr(dot);
    }
    void line(const std::string& text) {
        messages_.push_back(text);
        print(text);
    }
    void print(const std::string& text) {
        file_clear_failure();  // a failure reported later happened after this message
        if (bar_) bar_->clear();
        if (out_ != nullptr) *out_ << base_ << ": " << text << '\n' << std::flush;
    }

    std::string base_;
    std::ostream* out_;
    std::ostream& err_;
    std::string step_;
    int built_ = 0;
    bool stopping_ = false;
    std::unique_ptr<ProgressBar> bar_;
    std::vector<std::string> messages_;
    std::string refusal_;
};

struct RepairRun {
    BaseReport before, after;
    SetCounts countsBefore, countsAfter;
    bool checkedAfter = false;
    bool leftAlone = false;  // clean, so nothing was written
    bool stopped = false;    // asked to stop before or during the repair
    std::vector<std::string> messages;
    std::string backup;   // the folder of the backup taken
    std::string failure;  // why nothing (or not all) was repaired
    bool repaired = false;
    int status = 0;
};

// Findings and notes go to standard output; a file that could not be checked is a failure,
// told on standard error with the step and its reason.
// Without out (the JSON document holds them) only the failures are printed.
void print_findings(const BaseReport& r, const Options& opt, std::ostream* lines, std::ostream& err) {
    for (const FileReport& f : r.files) {
        if (f.error) {
            for (const Finding& x : f.findings) err << f.name << ": checking: " << x.text << '\n';
            continue;
        }
        if (opt.quiet || lines == nullptr) continue;
        std::ostream& out = *lines;
        for (const Finding& x : f.findings) out << f.name << ": " << x.text << '\n';
        if (f.omitted > 0)
            out << f.name << ": " << f.omitted << " more finding" << (f.omitted == 1 ? "" : "s")
                << " not listed (--verbose lists every one)\n";
        for (const std::string& s : f.notes) out << f.name << ": " << s << '\n';
    }
    err << std::flush;
}

void print_summaries(const BaseReport& r, std::ostream& out) {
    for (const FileReport& f : r.files) out << summary_line(f) << '\n';
}

nlohmann::json files_json(const BaseReport& r) {
    nlohmann::json files = nlohmann::json::array();
    for (const FileReport& f : r.files) {
        nlohmann::json counts = nlohmann::json::object();
        for (const auto& [name, value] : f.counts) counts[name] = value;
        nlohmann::json findings = nlohmann::json::array();
        for (const Finding& x : f.findings) findings.push_back({{"code", x.code}, {"text", x.text}});
        files.push_back({{"file", f.name},
                         {"state", f.error ? "not checked" : f.total_findings() == 0 ? "clean" : "damaged"},
                         {"counts", counts},
                         {"findings", findings},
                         {"findings_omitted", f.omitted},
                         {"notes", f.notes}});
    }
    return files;
}

// The record visits of a repair: the rethreading scan and one scan per index.
int64_t repair_work(const BaseReport& r) {
    int64_t slots = 0;
    for (const auto& [name, value] : r.files.front().counts)
        if (name == "slots") slots = value;
    return slots * static_cast<int64_t>(r.files.size());
}

// The counts a repair may change, from a check's report and the headers.
SetCounts set_counts(const std::string& base, const BaseReport& r) {
    SetCounts c;
    const FileReport& dt = r.files.front();
    for (const auto& [name, value] : dt.counts) {
        if (name == "slots") c.slots = value;
        else if (name == "live") c.live = value;
        else if (name == "deleted") c.deleted = value;
    }
    c.checked = !dt.counts.empty();
    const HeaderCounts h = read_header_counts(base + ".DT");
    c.headerRead = h.read;
    c.recsUsed = h.recsUsed;
    for (size_t i = 1; i < r.files.size(); ++i) {
        const HeaderCounts ix = read_header_counts(r.files[i].name);
        c.indexes.push_back({r.files[i].name, ix.read, ix.keyCount});
    }
    return c;
}

// "MAIL: stopped part way (building MAIL.nx1); done: delete list rethreaded, MAIL.nx0 built;
// the set is marked as not closed cleanly".
std::string stopped_line(const std::string& base, const std::vector<std::string>& messages, const std::string& step) {
    std::string done;
    auto add = [&](const std::string& what) { done += (done.empty() ? "" : ", ") + what; };
    for (const std::string& m : messages) {
        if (m.rfind("Done.  ", 0) == 0) {
            add("delete list rethreaded");
        } else if (m.rfind("Built index ", 0) == 0) {
            const std::string name = m.substr(12, m.rfind(':') - 12);
            const size_t dot = name.rfind('.');
            add((dot == std::string::npos ? name : base + name.substr(dot)) + " built");
        }
    }
    return base + ": stopped part way (" + step + "); done: " + (done.empty() ? std::string("nothing") : done) +
           "; the set is marked as not closed cleanly";
}

// The full check (with the helpers jobs has free), or with --fast the quick one when the set
// passes it.
BaseReport check_set(const std::string& base, const Options& opt, JobBudget* jobs) {
    BaseReport r;
    if (opt.fast && fast_check(base, r)) return r;
    return check_base(base, opt.maxFindings, jobs);
}

// A header's fileName holds 64 characters: the base name with ".nxK" must fit in it. The folder
// has no limit but the system's.
constexpr size_t kMaxLeaf = kMaxPathChars - 4;

RepairRun repair_base(const std::string& base, const Options& opt, std::ostream* lines, std::ostream& err,
                      bool progress, JobBudget& jobs) {
    RepairRun run;
    run.before = opt.force ? check_base(base, opt.maxFindings, &jobs) : check_set(base, opt, &jobs);
    print_findings(run.before, opt, lines, err);
    // A sound set is left as it is, unless --force asks for the repair all the same.
    if (run.before.status() == kStatusClean && !opt.force) {
        run.leftAlone = true;
        if (lines != nullptr) {
            print_summaries(run.before, *lines);
            *lines << base << ": clean, nothing to repair\n";
        }
        return run;
    }
    auto give_up = [&](const std::string& step, const std::string& why) {
        run.failure = why;
        run.status = kStatusFailed;
        err << base << ".DT: not repaired: " << step << ": " << why << '\n' << std::flush;
        return run;
    };
    // An index file that cannot be read is rebuilt like any other; the record file must be sound enough.
    // A FIFO or a device under a name of the set is never opened for writing, nor replaced.
    for (const FileReport& f : run.before.files)
        if (const std::string kind = special_file_kind(f.name); !kind.empty())
            return give_up("checking", f.name + " is not a regular file (" + kind + ")");
    const FileReport& dt = run.before.files.front();
    // The check stops at the finding that made the file one it could not check: the last.
    if (dt.error)
        return give_up("checking", dt.findings.empty() ? "the file could not be checked" : dt.findings.back().text);
    const fs::path path(base);
    const std::string leaf = path.filename().string();
    if (leaf.size() > kMaxLeaf)
        return give_up("starting", "the base name is longer than the " + std::to_string(kMaxLeaf) +
                                       " characters a file header holds");

    // Held while the backup is taken, so that no other run changes the files under it.
    const std::string dtPath = base + ".DT";
    const int guard = file_open_read(dtPath.c_str());
    if (guard < 0) return give_up("opening " + dtPath, std::strerror(errno));
    const int locked = file_lock(guard, LockMode::Exclusive);
    if (locked == 1) {
        file_close(guard);
        return give_up("locking " + dtPath, "File is in use by another program.");
    }
    if (opt.backup) {
        std::string folder = backup_folder_name(base);
        const std::string why = backup_base(base, folder);
        if (!why.empty()) {
            file_close(guard);
            return give_up("taking the backup", why);
        }
        run.backup = folder;
        if (lines != nullptr && !opt.quiet) *lines << base << ": backup in " << folder << '\n';
    }
    if (cli_stop_flag().load()) {
        file_close(guard);
        run.stopped = true;
        run.status = kStatusStopped;
        if (lines != nullptr) *lines << base << ": stopped before the repair: nothing was changed\n";
        return run;
    }
    run.countsBefore = set_counts(base, run.before);
    std::vector<DeletedLink> linksBefore;
    if (opt.verbose) read_deleted_links(dtPath, linksBefore);
    file_close(guard);

    RepairStatus rc;
    std::string refusal;
    std::string step;
    {
        LineOutput output(base, lines != nullptr && !opt.quiet ? lines : nullptr, err, progress,
                          repair_work(run.before));
        // Each base is repaired in an instance of its own: nothing of one repair reaches the next.
        const auto db = std::make_unique<isam::Isam>();
        db->descriptorBase = opt.descriptorBase;
        rc = repair_mail_file({*db, dtPath, output, &jobs});
        run.messages = output.messages();
        refusal = output.refusal();
        step = output.step();
    }
    if (rc == RepairStatus::Stopped) {
        run.stopped = true;
        run.status = kStatusStopped;
        if (lines != nullptr) *lines << stopped_line(base, run.messages, step) << '\n';
        return run;
    }
    if (rc != RepairStatus::Repaired) {
        run.failure = refusal.empty() ? "the repair failed" : refusal;
        run.status = kStatusFailed;
        return run;
    }
    run.repaired = true;

    run.after = check_base(base, opt.maxFindings, &jobs);
    run.checkedAfter = true;
    run.countsAfter = set_counts(base, run.after);
    print_findings(run.after, opt, lines, err);
    if (lines != nullptr) {
        // Each file's summary, then its counts before and after the repair.
        const std::vector<std::string> changes = change_lines(dtPath, run.countsBefore, run.countsAfter);
        for (size_t i = 0; i < run.after.files.size(); ++i) {
            *lines << summary_line(run.after.files[i]) << '\n';
            if (i < changes.size() && !opt.quiet) *lines << changes[i] << '\n';
        }
        std::vector<DeletedLink> linksAfter;
        if (opt.verbose && read_deleted_links(dtPath, linksAfter))
            for (const std::string& l : rewritten_link_lines(dtPath, linksBefore, linksAfter)) *lines << l << '\n';
    }
    const bool damagedBefore = run.before.status() != kStatusClean;
    if (run.after.status() != kStatusClean)
        run.status = run.after.status();
    else
        run.status = damagedBefore ? kStatusRepaired : kStatusClean;
    return run;
}

int usage_error(std::ostream& err, const std::string& what) {
    err << "parcelon-repair: " << what << "\nTry 'parcelon-repair --help'.\n";
    return kStatusUsage;
}

std::string set_command(Options& o, Command c, const char* name) {
    if (o.command != Command::None && o.command != c)
        return std::string("only one of --check, --repair, --dump and --restore at a time (") + name + ")";
    o.command = c;
    return "";
}

// A count of 0 or more.
std::string set_max_findings(Options& o, const std::string& v) {
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        return "--max-findings needs a count of 0 or more, not '" + v + "'";
    o.maxFindings = std::stoi(v);
    return "";
}

// The most threads --jobs takes.
constexpr int kMostJobs = 1024;

// A count from 1 to kMostJobs.
std::string set_jobs(Options& o, const std::string& v) {
    if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1 ||
        std::stoi(v) > kMostJobs)
        return "--jobs takes a number from 1 to " + std::to_string(kMostJobs) + ", not '" + v + "'";
    o.jobs = std::stoi(v);
    return "";
}

// One option: its short and long forms, whether it takes a value, what it sets, and its line
// of --help. An empty string from apply accepts it; anything else is the usage error. Each
// option is one row here: the parser and --help read the table alone.
struct OptionSpec {
    char shortName;         // '\0' when it has only the long form
    const char* longName;   // without the leading "--"
    const char* valueName;  // nullptr when it takes no value
    std::string (*apply)(Options& o, const std::string& value);
    const char* help;       // its lines of --help, "\n" between them
};

std::string set_flag(bool& flag) {
    flag = true;
    return "";
}

const OptionSpec kOptions[] = {
    {'n', "check", nullptr, [](Options& o, const std::string&) { return set_command(o, Command::Check, "--check"); },
     "read-only check (see above)"},
    {'\0', "repair", nullptr, [](Options& o, const std::string&) { return set_command(o, Command::Repair, "--repair"); },
     "repair (see above)"},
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
    {'\0', "force", nullptr, [](Options& o, const std::string&) { return set_flag(o.force); },
     "repair even a set whose check is clean"},
    {'\0', "fast", nullptr, [](Options& o, const std::string&) { return set_flag(o.fast); },
     "a set whose files were all closed cleanly and whose header\n"
     "counts agree with their lengths is taken as sound without\n"
     "the full check"},
    {'\0', "json", nullptr, [](Options& o, const std::string&) { return set_flag(o.json); },
     "one JSON document on standard output instead of the lines"},
    {'q', "quiet", nullptr, [](Options& o, const std::string&) { return set_flag(o.quiet); },
     "only failures and the summary lines"},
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
    {'h', "help", nullptr, [](Options& o, const std::string&) { return set_flag(o.help); }, "this text"},
    {'V', "version", nullptr, [](Options& o, const std::string&) { return set_flag(o.version); }, "the version"},
};

// The options' part of --help, from the table: "  -q, --quiet       only failures ...".
std::string options_help() {
    constexpr size_t kColumn = 20;
    std::string out;
    for (const OptionSpec& s : kOptions) {
        std::string left = "  ";
        left += s.shortName != '\0' ? std::string("-") + s.shortName + ", " : std::string();
        left += std::string("--") + s.longName + (s.valueName != nullptr ? std::string(" ") + s.valueName : "");
        left.append(left.size() < kColumn ? kColumn - left.size() : 1, ' ');
        std::string text = s.help;
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
            text.insert(at + 1, std::string(kColumn, ' '));
        out += left + text + "\n";
    }
    return out;
}

const OptionSpec* find_long(const std::string& name) {
    for (const OptionSpec& s : kOptions)
        if (name == s.longName) return &s;
    return nullptr;
}

const OptionSpec* find_short(char c) {
    for (const OptionSpec& s : kOptions)
        if (s.shortName != '\0' && s.shortName == c) return &s;
    return nullptr;
}

// Options anywhere among the names: an argument that begins with '-' is an option (or a usage
// error) until "--", after which every argument is a name. Long options take a value as
// "--name=V" or "--name V", short ones as "-xV" or "-x V"; short options without values group
// ("-qv").
bool parse(const std::vector<std::string>& args, Options& opt, std::string& why) {
    bool names = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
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
        auto next_value = [&](const std::string& shown, std::string& value) {
            if (i + 1 >= args.size()) {
                why = shown + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        if (a.rfind("--", 0) == 0) {
            const size_t eq = a.find('=');
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const OptionSpec* spec = find_long(name);
            if (spec == nullptr) {
                why = "unknown option --" + name;
                return false;
            }
            std::string value;
            if (spec->valueName == nullptr && eq != std::string::npos) {
                why = "--" + name + " takes no value";
                return false;
            }
            if (spec->valueName != nullptr) {
                if (eq != std::string::npos) value = a.substr(eq + 1);
                else if (!next_value("--" + name, value)) return false;
            }
            why = spec->apply(opt, value);
            if (!why.empty()) return false;
            continue;
        }
        if (a.size() == 1) {
            why = "unknown option -";
            return false;
        }
        for (size_t j = 1; j < a.size(); ++j) {
            const OptionSpec* spec = find_short(a[j]);
            if (spec == nullptr) {
                why = std::string("unknown option -") + a[j];
                return false;
            }
            std::string value;
            if (spec->valueName != nullptr) {
                if (j + 1 < a.size()) value = a.substr(j + 1);
                else if (!next_value(std::string("-") + a[j], value)) return false;
                j = a.size();
            }
            why = spec->apply(opt, value);
            if (!why.empty()) return false;
        }
    }
    if (opt.help || opt.version) return true;
    const bool checks = opt.command == Command::Check || opt.command == Command::Repair;
    if (opt.command == Command::None) why = "--check, --repair, --dump or --restore is needed";
    else if (opt.bases.empty())
        why = opt.command == Command::Restore ? "no backup folder named" : "no mail file named (BASE, without .DT)";
    else if (opt.backup && opt.command != Command::Repair) why = "--backup goes with --repair";
    else if (opt.force && opt.command != Command::Repair) why = "--force goes with --repair";
    else if (opt.json && !checks) why = "--json goes with --check or --repair";
    else if (opt.fast && !checks) why = "--fast goes with --check or --repair";
    else if (opt.jobs != 0 && !checks) why = "--jobs goes with --check or --repair";
    else if (opt.quiet && opt.verbose) why = "--quiet and --verbose cannot be given together";
    if (opt.verbose) opt.maxFindings = -1;
    return why.empty();
}

}  // namespace

const char* cli_usage() {
    static const std::string text =
        std::string("Checking and repairing from the command line (no terminal needed):\n"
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
                    "  parcelon-repair --restore BACKUP_FOLDER...\n"
                    "      puts back a backup made by --backup in place of its set, under the set's\n"
                    "      exclusive lock: every file copied beside the set and synced, then renamed\n"
                    "      over it; index files the backup does not hold are removed. A folder that\n"
                    "      is not such a backup is refused\n"
                    "  parcelon-repair --dump BASE...\n"
                    "      the header fields of every file, the index definitions and the shape\n"
                    "      of each index (depth, nodes, keys, fill)\n"
                    "Options (anywhere before \"--\"; every argument after it is a name):\n") +
        options_help() +
        "BASE is the mail file's name without .DT, and may include a folder. A folder\n"
        "stands for every record file in it (*.DT, *.dt), sorted by name; with more than\n"
        "one set a last line sums up the run (checked, clean, repaired, damaged, failed,\n"
        "and the time taken).\n"
        "Ctrl-C or SIGTERM during --repair stops at the next record: the set is left\n"
        "marked as not closed cleanly, the run says what was done and what to run next,\n"
        "and the status is 32.\n"
        "Findings and results go to standard output; failures, each with its file, the\n"
        "step and the system's reason, to standard error.\n"
        "Exit status: 0 nothing wrong, 1 damage found and repaired, 4 damage found and\n"
        "left as it was, 8 a file could not be checked or repaired (missing, not a mail\n"
        "file, in use by another run, I/O error), 16 usage error, 32 stopped by a\n"
        "signal; several files combine by OR.\n"
        "A repair takes an exclusive lock on BASE.DT and a check or a dump a shared one,\n"
        "so a file that another run is repairing is refused with status 8.\n";
    return text.c_str();
}

namespace {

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

}  // namespace

namespace {

nlohmann::json set_counts_json(const SetCounts& c) {
    nlohmann::json j = nlohmann::json::object();
    if (c.checked) j.update({{"slots", c.slots}, {"live", c.live}, {"deleted", c.deleted}});
    if (c.headerRead) j["recsUsed"] = c.recsUsed;
    nlohmann::json keys = nlohmann::json::object();
    for (const SetCounts::Index& i : c.indexes)
        if (i.read) keys[i.name] = i.keyCount;
    j["keyCount"] = keys;
    return j;
}

struct SetResult {
    nlohmann::json entry;
    int status = 0;
    Outcome outcome = Outcome::NotStarted;
};

// The check or the repair of one set, its lines written to out (none with --json).
SetResult run_set(const BatchTarget& t, const Options& opt, std::ostream& out, std::ostream& err, bool progress,
                  JobBudget& jobs) {
    SetResult res;
    res.entry = {{"base", t.base}};
    if (!t.problem.empty()) {
        err << t.argument << ": " << t.problem << '\n';
        res.status = kStatusFailed;
        res.entry["status"] = res.status;
        res.entry["failure"] = t.problem;
        res.outcome = Outcome::Failed;
        return res;
    }
    if (opt.command == Command::Check) {
        const BaseReport r = check_set(t.base, opt, &jobs);
        print_findings(r, opt, opt.json ? nullptr : &out, err);
        if (!opt.json) print_summaries(r, out);
        res.status = r.status();
        res.entry["status"] = res.status;
        res.entry["files"] = files_json(r);
    } else {
        if (cli_stop_flag().load()) {
            if (!opt.json) out << t.base << ": not started: the run was stopped\n";
            res.entry["status"] = 0;
            res.entry["not_started"] = true;
            return res;
        }
        const RepairRun run = repair_base(t.base, opt, opt.json ? nullptr : &out, err, progress, jobs);
        res.status = run.status;
        res.entry["status"] = run.status;
        res.entry["found"] = files_json(run.before);
        res.entry["messages"] = run.messages;
        res.entry["repaired"] = run.repaired;
        if (run.leftAlone) res.entry["left_alone"] = true;
        if (run.stopped) res.entry["stopped"] = true;
        if (!run.backup.empty()) res.entry["backup"] = run.backup;
        if (!run.failure.empty()) res.entry["failure"] = run.failure;
        if (run.checkedAfter)
            res.entry["counts"] = {{"before", set_counts_json(run.countsBefore)},
                                   {"after", set_counts_json(run.countsAfter)}};
        res.entry["files"] = files_json(run.checkedAfter ? run.after : run.before);
    }
    res.outcome = outcome_of(res.status);
    return res;
}

// After a stop: what was done, and the command that finishes the work.
void tell_stop(const std::vector<BatchTarget>& targets, const std::vector<SetResult>& results, std::ostream& out) {
    std::string rest;
    size_t done = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (results[i].outcome == Outcome::Stopped || results[i].outcome == Outcome::NotStarted)
            rest += " " + targets[i].base;
        else
            ++done;
    }
    out << "parcelon-repair: stopped by " << cli_stop_cause() << ": " << done << " of " << targets.size() << " set"
        << (targets.size() == 1 ? "" : "s") << " done";
    if (!rest.empty())
        out << "; a set stopped part way is marked as not closed cleanly.\nTo finish, run: parcelon-repair --repair"
            << rest;
    out << '\n';
}

}  // namespace

int cli_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress, int defaultJobs) {
    Options opt;
    std::string why;
    if (!parse(args, opt, why)) return usage_error(err, why);
    std::error_code ec;
    g_startDir = fs::current_path(ec).string();
    if (opt.help) {
        out << menu_usage() << cli_usage() << std::flush;
        return kStatusClean;
    }
    if (opt.version) {
        out << "parcelon-repair " << PARCELON_VERSION << '\n' << std::flush;
        return kStatusClean;
    }
    int status = kStatusClean;
    if (opt.command == Command::Dump) {
        for (const BatchTarget& t : expand_arguments(opt.bases)) {
            if (!t.problem.empty()) {
                err << t.argument << ": " << t.problem << '\n';
                status |= kStatusFailed;
                continue;
            }
            status |= dump_base(t.base, out, err);
        }
        return status;
    }
    // A stop asked for by Ctrl-C or SIGTERM lets the repair end at a record.
    std::optional<StopOnSignals> stopOnSignals;
    if (opt.command != Command::Check) stopOnSignals.emplace();
    if (opt.command == Command::Restore) {
        for (const std::string& folder : opt.bases) status |= restore_backup(folder, out, err, &cli_stop_flag());
        return status;
    }
    const auto started = Clock::now();
    opt.descriptorBase = file_lowest_free_descriptor();
    const std::vector<BatchTarget> targets = expand_arguments(opt.bases);
    // One budget of threads for the whole run: the sets side by side and their index builds.
    JobBudget budget(opt.jobs > 0 ? opt.jobs : defaultJobs > 0 ? defaultJobs : default_job_threads());
    // The progress bar is drawn only while one set is worked on at a time.
    const bool oneAtATime = budget.threads() == 1 || targets.size() == 1;
    std::vector<SetResult> results(targets.size());
    run_grouped(budget, targets.size(), out, err, [&](size_t i, std::ostream& o, std::ostream& e) {
        results[i] = run_set(targets[i], opt, o, e, progress && oneAtATime, budget);
    });

    nlohmann::json doc = {{"schema", 1},
                          {"command", opt.command == Command::Check ? "check" : "repair"},
                          {"bases", nlohmann::json::array()}};
    RunTally tally;
    for (SetResult& r : results) {
        status |= r.status;
        tally.add(r.outcome);
        doc["bases"].push_back(std::move(r.entry));
    }
    tally.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const bool stopped = tally.stopped + tally.notStarted > 0;
    if (stopped) status |= kStatusStopped;
    if (opt.json) {
        doc["status"] = status;
        doc["summary"] = run_summary_json(tally);
        out << doc.dump(2) << '\n';
    } else {
        if (targets.size() > 1 || stopped) out << run_summary_line(tally) << '\n';
        if (stopped) tell_stop(targets, results, out);
    }
    out << std::flush;
    return status;
}

namespace {

// Passes what is written on to another stream buffer and keeps the system's reason of the
// first write that failed (errno right after it), which the stream itself forgets.
class FailureKeepingBuf final : public std::streambuf {
public:
    explicit FailureKeepingBuf(std::streambuf* to) : to_(to) {}
    int failure() const { return failure_; }
    bool failed() const { return failed_; }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        errno = 0;
        if (traits_type::eq_int_type(to_->sputc(traits_type::to_char_type(c)), traits_type::eof())) note();
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        errno = 0;
        if (to_->sputn(text, n) != n) note();
        return n;
    }
    int sync() override {
        errno = 0;
        if (to_->pubsync() != 0) note();
        return 0;
    }

private:
    void note() {
        if (!failed_) failure_ = errno;
        failed_ = true;
    }
    std::streambuf* to_;
    int failure_ = 0;
    bool failed_ = false;
};

}  // namespace

int cli_main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    FailureKeepingBuf outBuf(std::cout.rdbuf());
    std::ostream out(&outBuf);
    int status = cli_run(args, out, std::cerr, ::isatty(STDERR_FILENO) == 1, 0);
    out.flush();
    // Findings or a JSON document that never reached standard output (a full disk, a closed
    // descriptor) are no success: the run fails with the reason.
    if (outBuf.failed()) {
        std::cerr << "parcelon-repair: writing standard output: "
                  << (outBuf.failure() != 0 ? std::strerror(outBuf.failure()) : "the output was cut short") << '\n'
                  << std::flush;
        status |= kStatusFailed;
    }
    return status;
}
