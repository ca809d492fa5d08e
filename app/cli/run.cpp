// The command line's run: the sets named, worked on side by side, the JSON document or the
// lines they print, the summary of the run and the combined exit status.
#include "app/cli/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "app/check/check.h"
#include "app/check/counts.h"
#include "app/check/fast.h"
#include "app/cli/backup.h"
#include "app/cli/backup_list.h"
#include "app/cli/batch.h"
#include "app/cli/cancel.h"
#include "app/cli/check.h"
#include "app/cli/dump.h"
#include "app/cli/findings_output.h"
#include "app/cli/line_buf.h"
#include "app/cli/line_output.h"
#include "app/cli/name_text.h"
#include "app/cli/options.h"
#include "app/cli/progress.h"
#include "app/cli/repair.h"
#include "app/cli/report_file.h"
#include "app/cli/restore.h"
#include "app/cli/run_progress.h"
#include "app/cli/salvage.h"
#include "app/cli/summary.h"
#include "app/cli/wait.h"
#include "app/core/jobs.h"
#include "app/core/output.h"
#include "app/core/repair.h"
#include "btree/btree.h"
#include "btree/isam.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct SetResult {
    nlohmann::json entry;
    int status = 0;
    Outcome outcome = Outcome::NotStarted;
    SetState state = SetState::NotStarted;
    BaseReport report;  // the last check of the set
};

// Writes straight to a descriptor (-C FD).
class FdStreamBuf final : public std::streambuf {
public:
    explicit FdStreamBuf(int fd) : fd_(fd) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::streamsize put = 0;
        while (put < n) {
            const ssize_t w = ::write(fd_, s + put, static_cast<size_t>(n - put));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            put += w;
        }
        return put;
    }

private:
    int fd_;
};

// Text on its way to a stream that the run's progress line shares a terminal with: whole
// lines, each written once the line is taken away.
class ThroughProgressBuf final : public LineBuf {
public:
    ThroughProgressBuf(std::ostream& to, RunProgress* progress) : to_(to), progress_(progress) {}
    ~ThroughProgressBuf() override { push(); }

private:
    void deliver(const std::string& text) override {
        if (progress_ != nullptr)
            progress_->write_through(to_, text.data(), static_cast<std::streamsize>(text.size()));
        else
            to_.write(text.data(), static_cast<std::streamsize>(text.size())).flush();
    }

    std::ostream& to_;
    RunProgress* progress_;
};

// When the run started, as UTC in ISO 8601: "2026-12-25T02:00:00Z".
std::string iso_time(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The start of every JSON document: its schema, the program and its version, the command, when
// the run started and on which host, and the list of sets to come.
nlohmann::json document_head(const char* command,
                             std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return {{"schema", 1},
            {"program", "parcelon-repair"},
            {"version", PARCELON_VERSION},
            {"command", command},
            {"started", iso_time(startedAt)},
            {"host", host},
            {"bases", nlohmann::json::array()}};
}

// The line that told why a check could not be done, the first when several files failed; null
// when none did.
nlohmann::json check_error(const BaseReport& r) {
    for (const FileReport& f : r.files)
        if (f.error && !f.findings.empty()) return f.name + ": checking: " + f.findings.back().text;
    return nullptr;
}

// What a salvage concluded, and from what.
nlohmann::json salvage_json(const SalvageRun& run) {
    nlohmann::json defs = nlohmann::json::array();
    for (const IndexDefinition& d : run.definitions)
        defs.push_back({{"index", d.k}, {"start", d.start}, {"key_length", d.keylen}, {"type", d.type}});
    nlohmann::json j = {{"record_length", run.reclen},      {"record_length_from", run.reclenFrom},
                        {"definitions", defs},              {"definitions_from", run.definitionsFrom},
                        {"damaged_records", run.damaged},   {"header_written", run.headerWritten},
                        {"record1_written", run.record1Written}};
    if (run.reclen == 0) j = {{"concluded", false}};
    return j;
}

SetResult run_set_work(const BatchTarget& t, const Options& opt, std::ostream* lines, std::ostream& err,
                       bool progress, JobBudget& jobs, RunProgress* runProgress, size_t index);

// The check or the repair of one set, its lines written to lines (none with --json, -q or -p).
// A set whose work cannot get the memory it needs fails alone: the run goes on with the others.
SetResult run_set(const BatchTarget& t, const Options& opt, std::ostream* lines, std::ostream& err, bool progress,
                  JobBudget& jobs, RunProgress* runProgress, size_t index) {
    try {
        return run_set_work(t, opt, lines, err, progress, jobs, runProgress, index);
    } catch (const std::bad_alloc&) {
        SetResult res;
        const std::string why = "out of memory (std::bad_alloc); --memory gives the check a smaller budget";
        const std::string line = t.base + ": not " + (opt.command == Command::Check ? "checked" : "repaired") + ": " + why;
        err << escaped(line) << '\n' << std::flush;
        res.entry = {{"base", t.base}, {"status", kStatusFailed}, {"failure", why}, {"error", line}};
        res.status = kStatusFailed;
        res.state = SetState::Failed;
        res.entry["state"] = state_name(res.state);
        res.outcome = Outcome::Failed;
        return res;
    }
}

SetResult run_set_work(const BatchTarget& t, const Options& opt, std::ostream* lines, std::ostream& err,
                       bool progress, JobBudget& jobs, RunProgress* runProgress, size_t index) {
    SetResult res;
    res.entry = {{"base", t.base}};
    auto finish = [&] {
        res.entry["state"] = state_name(res.state);
        res.outcome = outcome_of(res.status);
        return res;
    };
    if (!t.alsoNamed.empty()) {
        res.entry["also_named"] = t.alsoNamed;
        if (lines != nullptr) *lines << escaped(named_again_line(t)) << '\n';
    }
    if (!t.problem.empty()) {
        err << escaped(t.argument + ": " + t.problem) << '\n';
        res.status = kStatusFailed;
        res.state = SetState::Failed;
        res.entry["status"] = res.status;
        res.entry["failure"] = t.problem;
        res.entry["error"] = t.argument + ": " + t.problem;
        res.entry["state"] = state_name(res.state);
        res.outcome = Outcome::Failed;
        return res;
    }
    // A set another run holds is waited for; if it is still held, the check says so.
    if (opt.wait != 0)
        wait_for_set(t.base + ".DT", opt.command == Command::Check ? LockMode::Shared : LockMode::Exclusive, opt.wait,
                     &cli_stop_flag());
    if (opt.command == Command::Check) {
        res.report = check_set(t.base, opt, &jobs);
        const BaseReport& r = res.report;
        print_findings(r, opt, lines, err);
        if (lines != nullptr) print_summaries(r, *lines);
        res.status = r.status();
        res.state = check_state(r);
        res.entry["status"] = res.status;
        res.entry["error"] = check_error(r);
        res.entry["files"] = files_json(r);
    } else if (opt.command == Command::Salvage) {
        const SalvageRun run = salvage_base(t.base, opt, lines, err, progress, jobs);
        res.status = run.status;
        const Outcome o = outcome_of(run.status);
        res.state = o == Outcome::Failed     ? SetState::Failed
                    : o == Outcome::Damaged  ? SetState::BeyondRepair
                    : o == Outcome::Repaired ? SetState::Repaired
                    : o == Outcome::Stopped  ? SetState::Stopped
                                             : SetState::Clean;
        res.entry["error"] = (run.status & kStatusFailed) != 0 && !run.failure.empty()
                                 ? nlohmann::json(t.base + ": " + run.failure)
                                 : nlohmann::json();
        res.entry["status"] = run.status;
        res.entry["salvage"] = salvage_json(run);
        res.entry["repaired"] = run.repairRan && run.repair.repaired;
        if (!run.backup.empty()) res.entry["backup"] = run.backup;
        if (!run.failure.empty()) res.entry["failure"] = run.failure;
        if (run.repairRan) {
            res.entry["found"] = files_json(run.repair.before);
            res.entry["messages"] = run.repair.messages;
            if (run.repair.checkedAfter) res.entry["files"] = files_json(run.repair.after);
        }
    } else {
        if (cli_stop_flag().load()) {
            if (lines != nullptr) *lines << escaped(t.base) << ": not started: the run was stopped\n";
            res.entry["status"] = 0;
            res.entry["not_started"] = true;
            res.state = SetState::NotStarted;
            res.entry["state"] = state_name(res.state);
            return res;
        }
        const RepairRun run = repair_base(t.base, opt, lines, err, progress, jobs, runProgress, index);
        res.status = run.status;
        res.state = run.state;
        res.report = run.checkedAfter ? run.after : run.before;
        res.entry["status"] = run.status;
        res.entry["found"] = files_json(run.before);
        res.entry["messages"] = run.messages;
        res.entry["repaired"] = run.repaired;
        if (run.leftAlone) res.entry["left_alone"] = true;
        if (run.stopped) res.entry["stopped"] = true;
        if (!run.backup.empty()) res.entry["backup"] = run.backup;
        if (run.dryRun && !run.refusal.empty()) {
            res.entry["dry_run"] = {{"refused", run.refusal}, {"written", false}};
        } else if (run.dryRun) {
            nlohmann::json rewritten = nlohmann::json::array();
            for (size_t i = 0; i < run.plan.linksAfter.size(); ++i)
                if (run.plan.linksAfter[i].link != run.plan.linksBefore[i].link)
                    rewritten.push_back({{"record", run.plan.linksAfter[i].record},
                                         {"before", run.plan.linksBefore[i].link},
                                         {"after", run.plan.linksAfter[i].link}});
            res.entry["dry_run"] = {
                {"counts", {{"before", set_counts_json(run.countsBefore)}, {"after", set_counts_json(run.plan.after)}}},
                {"freeHead", {{"before", run.plan.freeHeadBefore}, {"after", run.plan.freeHeadAfter}}},
                {"links_rewritten", rewritten},
                {"rebuilt", run.rebuilt},
                {"written", false}};
        }
        if (!run.failure.empty()) res.entry["failure"] = run.failure;
        res.entry["error"] = (run.status & kStatusFailed) == 0 ? nlohmann::json()
                             : !run.error.empty()             ? nlohmann::json(run.error)
                                                              : check_error(run.checkedAfter ? run.after : run.before);
        if (run.checkedAfter)
            res.entry["counts"] = {{"before", set_counts_json(run.countsBefore)},
                                   {"after", set_counts_json(run.countsAfter)}};
        res.entry["files"] = files_json(res.report);
    }
    return finish();
}

// The one line of a set under -p, as e2fsck -p prints one per file system: "MAIL: repaired,
// 347 live records, 53 deleted, 2 indexes", or its state alone when it has no counts to tell.
std::string preen_line(const BatchTarget& t, const SetResult& r) {
    std::string line = t.base + ": " + state_name(r.state);
    if (r.state != SetState::Clean && r.state != SetState::Repaired) return line;
    if (r.report.files.empty()) return line;
    const FileReport& dt = r.report.files.front();
    for (const auto& [name, value] : dt.counts)
        if (name == "live")
            line += ", " + std::to_string(value) + " live record" + (value == 1 ? "" : "s");
        else if (name == "deleted")
            line += ", " + std::to_string(value) + " deleted";
    const size_t indexes = r.report.files.size() - 1;
    return line + ", " + std::to_string(indexes) + " index" + (indexes == 1 ? "" : "es") +
           (r.state == SetState::Repaired ? " rebuilt" : "");
}

// The one line of a set that -q tells: damage left, with the files that hold it ("MAIL: damaged
// and repairable: MAIL.DT 3 findings, MAIL.nx1 1 finding"); nothing for a sound or repaired set,
// nor for a failed one (its failure is on standard error).
std::string quiet_line(const BatchTarget& t, const SetResult& r) {
    if (r.state != SetState::Repairable && r.state != SetState::BeyondRepair) return "";
    std::string files;
    for (const FileReport& f : r.report.files) {
        if (f.error || f.total_findings() == 0) continue;
        const long long n = static_cast<long long>(f.total_findings());
        files += (files.empty() ? ": " : ", ") + f.name + " " + std::to_string(n) + " finding" + (n == 1 ? "" : "s");
    }
    return t.base + ": " + state_name(r.state) + files;
}

// After a stop, on standard error: what was done, and the command that finishes the work.
void tell_stop(const std::vector<BatchTarget>& targets, const std::vector<SetResult>& results, std::ostream& out) {
    std::string rest;
    size_t done = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (results[i].outcome == Outcome::Stopped || results[i].outcome == Outcome::NotStarted)
            rest.append(" ").append(escaped(targets[i].base));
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

int cli_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress,
            int defaultJobs) {
    Options opt;
    std::string why;
    if (!parse_options(args, opt, why)) return usage_error(err, why);
    std::error_code ec;
    opt.startDir = fs::current_path(ec).string();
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
        nlohmann::json doc = document_head("dump");
        for (const BatchTarget& t : expand_arguments(opt.bases)) {
            nlohmann::json entry = {{"base", t.base}};
            int one = kStatusClean;
            if (!t.problem.empty()) {
                err << escaped(t.argument + ": " + t.problem) << '\n';
                one = kStatusFailed;
                entry["error"] = t.argument + ": " + t.problem;
                entry["files"] = nlohmann::json::array();
            } else {
                if (!t.alsoNamed.empty() && !opt.json) out << escaped(named_again_line(t)) << '\n';
                if (opt.wait != 0) wait_for_set(t.base + ".DT", LockMode::Shared, opt.wait, nullptr);
                one = dump_base(t.base, out, err, opt.json ? &entry : nullptr);
            }
            entry["status"] = one;
            status |= one;
            doc["bases"].push_back(std::move(entry));
        }
        if (opt.json) {
            doc["status"] = status;
            make_json_text_safe(doc);
            out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
        }
        return status;
    }
    // A stop asked for by Ctrl-C, SIGTERM or SIGHUP lets the repair end at a record.
    std::optional<StopOnSignals> stopOnSignals;
    if (opt.command != Command::Check) stopOnSignals.emplace();
    if (opt.command == Command::ListBackups) {
        for (const std::string& base : opt.bases) status |= list_backups(base, opt.backupDir, out, err);
        return status;
    }
    if (opt.command == Command::Restore) {
        for (const std::string& folder : opt.bases)
            status |= restore_backup(folder, out, err, &cli_stop_flag(), opt.force);
        return status;
    }
    const auto started = Clock::now();
    const auto startedAt = std::chrono::system_clock::now();
    opt.descriptorBase = file_lowest_free_descriptor();
    const std::vector<BatchTarget> targets = expand_arguments(opt.bases);
    // One budget of threads for the whole run: the sets side by side and their index builds.
    JobBudget budget(opt.jobs > 0 ? opt.jobs : defaultJobs > 0 ? defaultJobs : default_job_threads());
    // Where the progress goes: one set on a terminal has the repair's own bar; several sets,
    // or a descriptor that is not a terminal, the run's line.
    if (opt.progressFd >= 0 && ::fcntl(opt.progressFd, F_GETFD) < 0)
        return usage_error(err, "-C " + std::to_string(opt.progressFd) + ": no such open descriptor");
    std::unique_ptr<FdStreamBuf> fdBuf;
    std::unique_ptr<std::ostream> fdStream;
    std::ostream* progressOut = nullptr;
    int progressFd = STDERR_FILENO;
    bool progressTerminal = progress;
    if (opt.progressFd >= 0) {
        progressFd = opt.progressFd;
        progressTerminal = ::isatty(progressFd) == 1;
        fdBuf = std::make_unique<FdStreamBuf>(progressFd);
        fdStream = std::make_unique<std::ostream>(fdBuf.get());
        progressOut = fdStream.get();
    } else if (opt.progress == 1 || (opt.progress < 0 && progress)) {
        progressOut = &err;
    }
    const bool setBar = progressOut == &err && progressTerminal && targets.size() == 1;
    std::unique_ptr<RunProgress> runProgress;
    if (progressOut != nullptr && !setBar) {
        std::vector<SetWork> work;
        for (const BatchTarget& t : targets) work.push_back(t.problem.empty() ? estimate_set_work(t.base) : SetWork{});
        runProgress = std::make_unique<RunProgress>(*progressOut, progressFd, progressTerminal, std::move(work));
    }
    // On the terminal the line is drawn on, every other text first takes the line away.
    ThroughProgressBuf outThrough(out, runProgress.get()), errThrough(err, runProgress.get());
    std::ostream runOut(&outThrough), runErr(&errThrough);
    const bool through = runProgress != nullptr && progressTerminal;
    // The memory of the run's checks, shared by the sets worked on at once.
    const auto atOnce = static_cast<int64_t>(std::max<size_t>(1, std::min<size_t>(budget.threads(), targets.size())));
    opt.memory = std::max<int64_t>(1, (opt.memory > 0 ? opt.memory : kDefaultMemoryBudget) / atOnce);
    std::vector<SetResult> results(targets.size());
    run_grouped(budget, targets.size(), through ? runOut : out, through ? runErr : err,
                [&](size_t i, std::ostream& o, std::ostream& e) {
        // -q and -p tell a set in one line (or none) once it is done, in place of its lines.
        const bool terse = !opt.json && (opt.quiet || opt.preen);
        results[i] = run_set(targets[i], opt, opt.json || terse ? nullptr : &o, e, setBar, budget, runProgress.get(), i);
        if (runProgress) runProgress->finish(i);
        if (terse) {
            const std::string line =
                opt.quiet ? quiet_line(targets[i], results[i]) : preen_line(targets[i], results[i]);
            if (!line.empty()) o << escaped(line) << '\n';
        }
    });
    runOut.flush();
    runErr.flush();
    runProgress.reset();

    nlohmann::json doc = document_head(opt.command == Command::Check     ? "check"
                                       : opt.command == Command::Salvage ? "salvage"
                                                                         : "repair",
                                       startedAt);
    RunTally tally;
    for (SetResult& r : results) {
        status |= r.status;
        tally.add(r.outcome);
        doc["bases"].push_back(std::move(r.entry));
    }
    tally.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const bool stopped = tally.stopped + tally.notStarted > 0;
    if (stopped) status |= kStatusStopped;
    doc["summary"] = run_summary_json(tally);
    // Every name in it is valid UTF-8, its exact bytes beside it where it was not; a string
    // missed would still not stop the document.
    make_json_text_safe(doc);
    const auto text = [&doc] { return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); };
    if (!opt.jsonTo.empty()) {
        doc["status"] = status;
        if (const std::string notKept = write_report_file(opt.jsonTo, text() + "\n"); !notKept.empty()) {
            err << "parcelon-repair: the JSON document is not kept: " << notKept << '\n';
            status |= kStatusFailed;
        }
    }
    if (opt.json) {
        doc["status"] = status;
        out << text() << '\n';
    } else {
        // -q ends with the one summary line of the run, whatever the number of sets.
        if (targets.size() > 1 || stopped || opt.quiet) out << run_summary_line(tally) << '\n';
    }
    out << std::flush;
    if (stopped) tell_stop(targets, results, err);
    err << std::flush;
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
    // A reader that goes away (| head, a journal that restarts) does not end a repair part way:
    // the write fails (EPIPE), the run goes on to its end, and the output lost fails it below.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    FailureKeepingBuf outBuf(std::cout.rdbuf());
    std::ostream out(&outBuf);
    // The bar is drawn on standard error while it is a terminal, unless standard output goes
    // into a pipe (a pager such as less, which shares the terminal and would show remnants).
    struct stat st {};
    const bool piped = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
    int status = cli_run(args, out, std::cerr, ::isatty(STDERR_FILENO) == 1 && !piped, 0);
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
