// The command line: option parsing, the check and the repair of each base named, the lines or
// the JSON document they print, and the combined exit status.
#include "app/cli.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/cli_backup.h"
#include "app/cli_check.h"
#include "app/cli_dump.h"
#include "app/repair.h"
#include "app/report.h"
#include "btree/btree.h"
#include "btree/isam.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

enum class Command { None, Check, Repair, Dump };

// The bases stay as they were typed; cli_run strips the extension when it comes to each one.
struct Options {
    Command command = Command::None;
    bool backup = false;
    bool json = false;
    std::vector<std::string> bases;
};

// Prints the messages of a repair as lines, and draws the progress bar while a scan runs.
class LineOutput final : public RepairOutput {
public:
    LineOutput(std::ostream* out, std::ostream& err, bool progress) : out_(out), err_(err), progress_(progress) {}
    // A repair that ends in the middle of a scan would otherwise leave its bar on the terminal
    // row.
    ~LineOutput() override { clear_bar(); }

    void message(MessageKind kind, const char* text, int32_t done, int32_t total) override {
        // Progress is drawn and not kept in lines_, so it does not show up among the messages of
        // the JSON document.
        if (kind == MessageKind::Progress) {
            draw_bar(text, done, total);
            return;
        }
        line(text);
    }
    void error(int, int count, const char* const* lines) override {
        // The lines of one error become a single message, so it takes one line of output and one
        // entry in lines_.
        std::string joined;
        for (int i = 0; i < count; ++i) {
            if (i > 0) joined += ' ';
            joined += lines[i];
        }
        line(joined);
    }
    void open_box(int count, const char* const* lines) override {
        for (int i = 0; i < count; ++i)
            if (std::strcmp(lines[i], " ") != 0) line(lines[i]);
    }
    void close_box() override {}
    void success(const char* text) override { line(text); }
    // The repair then fails with its own messages, and the run goes on with the next file.
    bool unreasonable_index_count() override { return false; }

    const std::vector<std::string>& lines() const { return lines_; }

private:
    // The bar goes first: it sits on the current terminal row without a newline, and the text
    // would otherwise land behind or over it. The flush keeps the order right where both streams
    // reach the same terminal.
    void line(const std::string& text) {
        clear_bar();
        lines_.push_back(text);
        if (out_ != nullptr) *out_ << text << '\n' << std::flush;
    }

    void draw_bar(const char* text, int32_t done, int32_t total) {
        // Without a positive total there is no share to show, so nothing is drawn.
        if (!progress_ || total <= 0) return;
        const auto now = Clock::now();
        // A count that falls back or a new total means another scan has begun. The clock then
        // starts again, so the rate and the time left speak of the current scan alone.
        if (done < lastDone_ || total != total_) {
            phaseStart_ = now;
            total_ = total;
        }
        lastDone_ = done;
        // At most about ten redraws a second, though the first bar after a cleared one is drawn at
        // once. lastDone_ is set before this return, so a new scan is noticed even when its calls
        // are skipped.
        if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
        lastDraw_ = now;
        // A count past the total is shown as full, which keeps the bar within its 20 cells. For 50
        // of 200 after 2 seconds the share is 0.25: 5 cells, 25%, a rate of 25 a second and 150 /
        // 25 = 6 seconds left, printed as 0:06.
        const double share = done >= total ? 1.0 : static_cast<double>(done) / total;
        const double seconds = std::chrono::duration<double>(now - phaseStart_).count();
        const double rate = seconds > 0 ? done / seconds : 0;
        const long left = rate > 0 ? static_cast<long>((total - done) / rate) : 0;
        char bar[21];
        const int filled = static_cast<int>(share * 20);
        for (int i = 0; i < 20; ++i) bar[i] = i < filled ? '#' : '-';
        bar[20] = '\0';
        // The rate and the time left mean something only once the scan has run a while.
        char speed[64] = "";
        if (seconds >= 0.05 && rate > 0)
            std::snprintf(speed, sizeof speed, "  %.0f records/s  %ld:%02ld left", rate, left / 60, left % 60);
        char textLine[256];
        // The carriage return goes back to the start of the row and the escape sequence erases
        // what a longer earlier bar left behind it. snprintf cuts a long text to the buffer.
        std::snprintf(textLine, sizeof textLine, "\r[%s] %3d%%  %s%s\033[K", bar, static_cast<int>(share * 100), text,
                      speed);
        err_ << textLine << std::flush;
        drawn_ = true;
    }

    void clear_bar() {
        // With progress off no bar is ever drawn, so no escape sequence reaches the error stream.
        if (!drawn_) return;
        err_ << "\r\033[K" << std::flush;
        drawn_ = false;
    }

    // Null when the output is a JSON document: messages are then only collected.
    std::ostream* out_;
    std::ostream& err_;
    bool progress_;
    bool drawn_ = false;
    int32_t lastDone_ = 0, total_ = 0;
    Clock::time_point phaseStart_{}, lastDraw_{};
    std::vector<std::string> lines_;
};

// What one repair leaves for the caller, filled in step by step. before is set on every path,
// after only when checkedAfter is true, and failure is empty unless the run gave up.
struct RepairRun {
    BaseReport before, after;
    bool checkedAfter = false;
    std::vector<std::string> messages;
    std::string backup;   // the folder of the backup taken
    std::string failure;  // why nothing (or not all) was repaired
    bool repaired = false;
    int status = 0;
};

void print_findings(const BaseReport& r, std::ostream& out) {
    for (const FileReport& f : r.files) {
        for (const std::string& s : f.findings) out << f.name << ": " << s << '\n';
        for (const std::string& s : f.notes) out << f.name << ": " << s << '\n';
    }
}

void print_summaries(const BaseReport& r, std::ostream& out) {
    for (const FileReport& f : r.files) out << summary_line(f) << '\n';
}

// Builds the same list for a check and for both sides of a repair. An error outranks the findings:
// a file that could not be checked is "not checked" even if some findings were made before that.
nlohmann::json files_json(const BaseReport& r) {
    nlohmann::json files = nlohmann::json::array();
    for (const FileReport& f : r.files) {
        nlohmann::json counts = nlohmann::json::object();
        for (const auto& [name, value] : f.counts) counts[name] = value;
        // A braced list of pairs that each begin with a string becomes a JSON object, not an
        // array.
        files.push_back({{"file", f.name},
                         {"state", f.error ? "not checked" : f.findings.empty() ? "clean" : "damaged"},
                         {"counts", counts},
                         {"findings", f.findings},
                         {"notes", f.notes}});
    }
    return files;
}

// A header's fileName holds 64 characters: the base name with ".nxK" must fit in it. The folder
// has no limit but the system's.
constexpr size_t kMaxLeaf = kMaxPathChars - 4;

// Checks the base, takes the backup if asked for, repairs, then checks again. Each step runs only
// if the one before it succeeded. With lines null nothing is printed and the caller builds its
// output from the RepairRun alone.
RepairRun repair_base(const std::string& base, const Options& opt, std::ostream* lines, std::ostream& err,
                      bool progress) {
    RepairRun run;
    run.before = check_base(base);
    if (lines != nullptr) print_findings(run.before, *lines);
    // Returns a copy of run as filled so far, so the first report, the backup's name and the
    // messages gathered before the failure still reach the caller.
    auto give_up = [&](const std::string& why) {
        run.failure = why;
        run.status = kStatusFailed;
        if (lines != nullptr) *lines << base << ".DT: not repaired: " << why << '\n';
        return run;
    };
    // An index file that cannot be read is rebuilt like any other; the record file must be sound enough.
    if (run.before.files.front().error) return give_up("the file could not be checked");
    const fs::path path(base);
    const std::string leaf = path.filename().string();
    if (leaf.size() > kMaxLeaf)
        return give_up("the base name is longer than the " + std::to_string(kMaxLeaf) + " characters a file header holds");

    // Held while the backup is taken, so that no other run changes the files under it.
    const std::string dtPath = base + ".DT";
    // A plain descriptor that nothing closes by itself: each return between here and the close
    // below has to close it.
    const int guard = file_open_read(dtPath.c_str());
    if (guard < 0) return give_up("cannot be opened");
    const int locked = file_lock(guard, LockMode::Exclusive);
    if (locked == 1) {
        file_close(guard);
        return give_up("File is in use by another program.");
    }
    if (opt.backup) {
        const std::string folder = backup_folder_name(base);
        // An empty string means the backup was taken. Any other text is the reason it was not, and
        // the repair is then not started.
        const std::string why = backup_base(base, folder);
        if (!why.empty()) {
            file_close(guard);
            return give_up("backup failed: " + why);
        }
        run.backup = folder;
        if (lines != nullptr) *lines << base << ".DT: backup in " << folder << '\n';
    }
    file_close(guard);

    LineOutput output(lines, err, progress);
    // Each base is repaired in an instance of its own: nothing of one repair reaches the next.
    const auto db = std::make_unique<isam::Isam>();
    const RepairStatus rc = repair_mail_file({*db, dtPath, output});
    // Taken before the result is looked at, so a failed repair hands over its messages too.
    run.messages = output.lines();
    if (rc != RepairStatus::Repaired) return give_up("the repair failed");
    run.repaired = true;

    // The files are read again from the disk: success is judged by what a fresh check finds, not
    // by the repair's own word.
    run.after = check_base(base);
    run.checkedAfter = true;
    if (lines != nullptr) {
        print_findings(run.after, *lines);
        print_summaries(run.after, *lines);
    }
    // A clean result counts as repaired only if something was wrong before. In the numbers of the
    // usage text, damage before and none after gives 1, none before and after gives 0, and damage
    // that remains gives the second check's own status.
    const bool damagedBefore = run.before.status() != kStatusClean;
    if (run.after.status() != kStatusClean)
        run.status = run.after.status();
    else
        run.status = damagedBefore ? kStatusRepaired : kStatusClean;
    return run;
}

// Returns the status, so a caller can print the message and leave in one statement.
int usage_error(std::ostream& err, const std::string& what) {
    err << "parcelon-repair: " << what << "\nTry 'parcelon-repair --help'.\n";
    return kStatusUsage;
}

// Options anywhere among the names; "--" ends them.
bool parse(const std::vector<std::string>& args, Options& opt, std::string& why) {
    // Set by "--": from then on an argument that begins with two dashes is a file name as well.
    bool names = false;
    // Naming the same command twice is accepted; a second, different one is refused, with the
    // argument that clashed in the message.
    auto set = [&](Command c, const std::string& a) {
        if (opt.command != Command::None && opt.command != c) {
            why = "only one of --check, --repair and --dump at a time (" + a + ")";
            return false;
        }
        opt.command = c;
        return true;
    };
    for (const std::string& a : args) {
        // rfind from position 0 can match only at the start, so this is a prefix test. An argument
        // with a single dash, such as "-x", counts as a file name.
        if (names || a.rfind("--", 0) != 0) {
            if (a.empty()) {
                why = "an empty file name";
                return false;
            }
            opt.bases.push_back(a);
            continue;
        }
        if (a == "--") names = true;
        else if (a == "--check") { if (!set(Command::Check, a)) return false; }
        else if (a == "--repair") { if (!set(Command::Repair, a)) return false; }
        else if (a == "--dump") { if (!set(Command::Dump, a)) return false; }
        else if (a == "--backup") opt.backup = true;
        else if (a == "--json") opt.json = true;
        else {
            why = "unknown option " + a;
            return false;
        }
    }
    // These rules wait for the end of the loop because options may stand in any order: --backup
    // may come before --repair. Only the first rule broken is reported.
    if (opt.command == Command::None) why = "--check, --repair or --dump is needed";
    else if (opt.bases.empty()) why = "no mail file named (BASE, without .DT)";
    else if (opt.backup && opt.command != Command::Repair) why = "--backup goes with --repair";
    else if (opt.json && opt.command == Command::Dump) why = "--json goes with --check or --repair";
    // The text doubles as the result, so why has to be empty when parse is called.
    return why.empty();
}

// A base may be given with its record file's extension; the files are BASE.DT and BASE.nxK.
std::string base_of(const std::string& arg) {
    // Longer than three, so that a bare ".DT" is kept and does not become an empty base. "MAIL.DT"
    // gives "MAIL", and only one extension goes: "A.DT.DT" gives "A.DT".
    if (arg.size() > 3) {
        const std::string ext = arg.substr(arg.size() - 3);
        if (ext == ".DT" || ext == ".dt" || ext == ".Dt" || ext == ".dT") return arg.substr(0, arg.size() - 3);
    }
    return arg;
}

}  // namespace

// The option names and status numbers are written out by hand here, so a change in parse or in the
// status constants has to be made in this text too.
const char* cli_usage() {
    return "Checking and repairing from the command line (no terminal needed):\n"
           "  parcelon-repair --check [--json] BASE...\n"
           "      read-only: reports every fault of BASE.DT and its index files BASE.nx0 ...\n"
           "      BASE.nx9, one finding a line (\"BASE.DT: ...\", \"BASE.nxK: ...\"), then one\n"
           "      summary line per file; never writes and never sets a modified flag\n"
           "  parcelon-repair --repair [--backup] [--json] BASE...\n"
           "      repairs as the menu does (byte for byte the same files), printing each message\n"
           "      as a line and a progress bar on standard error when it is a terminal, then\n"
           "      checks the result\n"
           "  --backup   before anything is written, copies BASE.DT and every index file of the\n"
           "             base into a new folder BASE.backup-YYYYMMDD-HHMMSS beside them; if the\n"
           "             copy fails, nothing is repaired\n"
           "  --json     one JSON document on standard output instead of the lines\n"
           "  parcelon-repair --dump BASE...\n"
           "      the header fields of every file, the index definitions and the shape of each\n"
           "      index (depth, nodes, keys, fill)\n"
           "BASE is the mail file's name without .DT, and may include a folder.\n"
           "Exit status: 0 nothing wrong, 1 damage found and repaired, 4 damage found and left\n"
           "as it was, 8 a file could not be checked or repaired (missing, not a mail file, in\n"
           "use by another run, I/O error), 16 usage error; several files combine by OR.\n"
           "A repair takes an exclusive lock on BASE.DT and a check a shared one, so a file\n"
           "that another run is repairing is refused with status 8.\n";
}

// Handles the bases one after another; a failure on one does not stop the next. Their statuses are
// joined by OR, so one base repaired (1) and one that could not be checked (8) give 9.
int cli_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress) {
    Options opt;
    std::string why;
    if (!parse(args, opt, why)) return usage_error(err, why);
    int status = kStatusClean;
    if (opt.command == Command::Dump) {
        // A dump writes straight to out and returns before the JSON document is begun; parse has
        // already refused --json with it.
        for (const std::string& arg : opt.bases) status |= dump_base(base_of(arg), out);
        return status;
    }
    // Built with or without --json, but printed only with it.
    nlohmann::json doc = {{"command", opt.command == Command::Check ? "check" : "repair"},
                          {"bases", nlohmann::json::array()}};
    for (const std::string& arg : opt.bases) {
        const std::string base = base_of(arg);
        nlohmann::json entry = {{"base", base}};
        if (opt.command == Command::Check) {
            const BaseReport r = check_base(base);
            if (!opt.json) {
                print_findings(r, out);
                print_summaries(r, out);
            }
            entry["status"] = r.status();
            entry["files"] = files_json(r);
            status |= r.status();
        } else {
            // The null keeps the repair's lines off standard output in JSON mode, where they would
            // break the document. The bar is not affected, since it goes to err.
            const RepairRun run = repair_base(base, opt, opt.json ? nullptr : &out, err, progress);
            entry["status"] = run.status;
            // "found" is the state before the repair, "files" the latest one known: the second
            // check if the run got that far, otherwise the first again.
            entry["found"] = files_json(run.before);
            entry["messages"] = run.messages;
            entry["repaired"] = run.repaired;
            if (!run.backup.empty()) entry["backup"] = run.backup;
            if (!run.failure.empty()) entry["failure"] = run.failure;
            entry["files"] = files_json(run.checkedAfter ? run.after : run.before);
            status |= run.status;
        }
        doc["bases"].push_back(entry);
    }
    if (opt.json) {
        // The same number the process exits with, added once every base has had its share in it.
        doc["status"] = status;
        out << doc.dump(2) << '\n';
    }
    out << std::flush;
    return status;
}

int cli_main(int argc, char** argv) {
    // The first argument is the program's own name and is left out.
    std::vector<std::string> args(argv + 1, argv + argc);
    // The terminal test is made on standard error, where the bar is drawn, so redirecting standard
    // output does not turn the bar off.
    return cli_run(args, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
}
