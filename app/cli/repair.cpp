#include "app/cli/repair.h"

#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>

#include "app/cli/backup.h"
#include "app/cli/backup_list.h"
#include "app/cli/cancel.h"
#include "app/cli/check.h"
#include "app/cli/findings_output.h"
#include "app/cli/line_output.h"
#include "app/cli/name_text.h"
#include "app/core/builds_ahead.h"
#include "app/core/jobs.h"
#include "app/core/repair.h"
#include "btree/isam.h"
#include "platform/files/dosfile.h"
#include "platform/files/folders.h"
#include "platform/files/handle.h"
#include "platform/files/lock.h"

namespace fs = std::filesystem;

namespace {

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
        if (name == "slots")
            c.slots = value;
        else if (name == "live")
            c.live = value;
        else if (name == "deleted")
            c.deleted = value;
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
std::string stopped_line(const std::string& base, const std::vector<std::string>& ended, const std::string& step) {
    std::string done;
    for (const std::string& what : ended) done += (done.empty() ? "" : ", ") + what;
    return base + ": stopped part way (" + step + "); done: " + (done.empty() ? std::string("nothing") : done) +
           "; the set is marked as not closed cleanly";
}

std::string record_file(const std::string& base) { return base + ".DT"; }

// What --dry-run tells: the check's summaries, the counts the repair would leave, the chain
// links it would rewrite (each one with --verbose), the index files it would rebuild, and that
// nothing was written.
void print_plan(const std::string& base, const RepairRun& run, const Options& opt, std::ostream& out) {
    print_summaries(run.before, out);
    const std::string dt = record_file(base);
    for (std::string line : change_lines(dt, run.countsBefore, run.plan.after)) {
        const std::string from = ": before -> after: ";
        if (const size_t at = line.find(from); at != std::string::npos)
            line.replace(at, from.size(), ": now -> after a repair: ");
        out << escaped(line) << '\n';
    }
    const std::vector<std::string> links = rewritten_link_lines(dt, run.plan.linksBefore, run.plan.linksAfter);
    out << escaped(dt) << ": the repair would rewrite " << links.size() << " deleted-chain link"
        << (links.size() == 1 ? "" : "s") << ", freeHead " << run.plan.freeHeadBefore << " -> "
        << run.plan.freeHeadAfter << '\n';
    if (opt.verbose)
        for (std::string l : links) {
            const std::string from = " rewritten: ";
            if (const size_t at = l.find(from); at != std::string::npos) l.replace(at, from.size(), " would be rewritten: ");
            out << escaped(l) << '\n';
        }
    std::string names;
    for (const std::string& n : run.rebuilt) names += (names.empty() ? "" : ", ") + n;
    if (!names.empty()) out << escaped(base + ": the repair would delete and rebuild " + names) << '\n';
    out << escaped(base) << ": dry run: nothing was written\n";
}

// A header's fileName holds 64 characters: the base name with ".nxK" must fit in it. The folder
// has no limit but the system's.
constexpr size_t kMaxLeaf = kMaxPathChars - 4;

}  // namespace

RepairRun repair_base(const std::string& base, const Options& opt, std::ostream* lines, std::ostream& err,
                      bool progress, JobBudget& jobs, RunProgress* runProgress, size_t setIndex) {
    RepairRun run;
    // The set's folder, opened once: the check, the backup and the repair work in that folder
    // even when its name is made to lead elsewhere meanwhile.
    const FolderAnchor anchor(fs::path(base).parent_path().string());
    // A set left open is damaged whatever the check finds besides: its indexes are built in
    // memory beside the check, for the repair to take (nothing is written before it does).
    BuildsAhead ahead;
    if (!opt.dryRun) start_builds_ahead(base + ".DT", opt.descriptorBase, jobs, ahead);
    run.before = opt.force ? check_base(base, opt.maxFindings, &jobs, opt.memory > 0 ? opt.memory : kDefaultMemoryBudget) : check_set(base, opt, &jobs);
    // What the check kept (the keys and entries of a set left open) goes back to the system
    // before the repair takes its own memory, so the two never add up.
    malloc_trim(0);
    if (!run.before.files.empty() && run.before.files.front().error) {
        // The record file could not be checked: the line that says it is not repaired tells why.
        BaseReport rest = run.before;
        rest.files.erase(rest.files.begin());
        print_findings(rest, opt, lines, err);
    } else {
        print_findings(run.before, opt, lines, err);
    }
    // A sound set is left as it is, unless --force asks for the repair all the same.
    if (run.before.status() == kStatusClean && !opt.force) {
        run.leftAlone = true;
        run.state = SetState::Clean;
        if (lines != nullptr) {
            print_summaries(run.before, *lines);
            *lines << escaped(base) << ": clean, nothing to repair\n";
        }
        return run;
    }
    auto give_up = [&](const std::string& step, const std::string& why) {
        run.failure = why;
        run.error = base + ".DT: not repaired: " + (step.empty() ? "" : step + ": ") + why;
        run.status = kStatusFailed;
        err << escaped(run.error) << '\n' << std::flush;
        return run;
    };
    // An index file that cannot be read is rebuilt like any other; the record file must be sound enough.
    // A FIFO or a device under a name of the set is never opened for writing, nor replaced.
    for (const FileReport& f : run.before.files)
        if (const std::string kind = special_file_kind(f.name); !kind.empty())
            return give_up("checking", f.name + " is not a regular file (" + kind + ")");
    const FileReport& dt = run.before.files.front();
    // The check stops at the finding that made the file one it could not check: the last.
    if (dt.error) {
        run.state = check_state(run.before);
        return give_up("checking", dt.findings.empty() ? "the file could not be checked" : dt.findings.back().text);
    }
    const fs::path path(base);
    const std::string leaf = path.filename().string();
    if (leaf.size() > kMaxLeaf)
        return give_up("starting", "the base name is longer than the " + std::to_string(kMaxLeaf) +
                                       " characters a file header holds");

    if (opt.dryRun) {
        run.countsBefore = set_counts(base, run.before);
        // A set the repair would refuse is told so: it would write nothing, no plan.
        const auto db = std::make_unique<isam::Isam>();
        run.refusal = repair_refusal(*db, record_file(base));
        if (!run.refusal.empty()) {
            run.dryRun = true;
            run.status = kStatusDamaged;
            run.state = check_state(run.before);
            if (lines != nullptr) {
                print_summaries(run.before, *lines);
                *lines << escaped(base + ": the repair would refuse the set: " + run.refusal) << '\n';
                *lines << escaped(base) << ": dry run: nothing was written\n";
            }
            return run;
        }
        if (!plan_repair(record_file(base), run.countsBefore, run.plan))
            return give_up("working out the repair", "the record file cannot be read whole");
        run.dryRun = true;
        for (size_t i = 1; i < run.before.files.size(); ++i) run.rebuilt.push_back(run.before.files[i].name);
        run.status = kStatusDamaged;
        run.state = check_state(run.before);
        if (lines != nullptr) print_plan(base, run, opt, *lines);
        return run;
    }

    // Held while the backup is taken, so that no other run changes the files under it.
    const std::string dtPath = base + ".DT";
    FileHandle guard(file_open_read(dtPath.c_str()));
    if (!guard) return give_up("", std::string("cannot be opened: ") + std::strerror(errno));
    const LockResult locked = file_lock(guard.get(), LockMode::Exclusive);
    if (locked == LockResult::InUse) return give_up("", "in use by another program (another run holds its lock)");
    // A backup is a copy of the set at one moment: without the lock another run could change
    // the files while they are copied.
    if (locked == LockResult::Failed && opt.backup)
        return give_up("", std::string("cannot lock the file for the backup: ") + std::strerror(errno));
    if (opt.backup) {
        std::string folder = backup_folder_name(base, opt.backupDir);
        const std::string why = backup_base(base, folder);
        if (!why.empty()) return give_up("taking the backup", why);
        run.backup = folder;
        if (lines != nullptr && !opt.quiet) *lines << escaped(base + ": backup in " + folder) << '\n';
        if (opt.keep > 0)
            if (const std::string failed = prune_backups(base, folder, opt.keep, opt.quiet ? nullptr : lines);
                !failed.empty())
                err << escaped(base + ": " + failed) << '\n';
    }
    if (cli_stop_flag().load()) {
        run.stopped = true;
        run.status = kStatusStopped;
        run.state = SetState::Stopped;
        if (lines != nullptr) *lines << escaped(base) << ": stopped before the repair: nothing was changed\n";
        return run;
    }
    run.countsBefore = set_counts(base, run.before);
    std::vector<DeletedLink> linksBefore;
    if (opt.verbose) read_deleted_links(dtPath, linksBefore);
    // A lock taken stays held through the repair, lent to the repair's own open of the file, so
    // that no other run gets in between the backup and the repair; without one the repair tries
    // its own.
    std::optional<LockLoan> loan;
    if (locked == LockResult::Taken)
        loan.emplace(guard.get());
    else
        guard.reset();

    RepairStatus rc;
    std::string refusal, error;
    bool onContent = false;
    std::string step;
    std::vector<std::string> ended;
    {
        LineOutput output(base, lines != nullptr && !opt.quiet ? lines : nullptr, err, progress,
                          repair_work(run.before), opt.startDir);
        output.report_to(runProgress, setIndex);
        // Each base is repaired in an instance of its own: nothing of one repair reaches the next.
        const auto db = std::make_unique<isam::Isam>();
        db->descriptorBase = opt.descriptorBase;
        try {
            rc = repair_mail_file({*db, dtPath, output, &jobs, &ahead});
        } catch (const std::bad_alloc&) {
            // The files are given back as they stand, nothing more written: the record file
            // keeps the modified flag the repair left on it, for the next repair to see.
            for (int16_t h = 0; h < kMaxFiles; ++h) lioRelease(*db, h);
            run.messages = output.messages();
            return give_up(output.step(), "out of memory (std::bad_alloc); the repair stopped part way");
        }
        run.messages = output.messages();
        refusal = output.refusal();
        error = output.failure();
        onContent = output.failed_on_content();
        step = output.step();
        ended = output.done();
    }
    // The backup learns the set as this run left it, so that a restore can tell what changed since.
    if (!run.backup.empty())
        if (const std::string why = record_repaired_set(base, run.backup); !why.empty())
            err << escaped(base + ": the backup " + run.backup + " does not record the set as repaired: " + why) << '\n';
    if (rc == RepairStatus::Stopped) {
        run.stopped = true;
        run.status = kStatusStopped;
        run.state = SetState::Stopped;
        if (lines != nullptr) *lines << escaped(stopped_line(base, ended, step)) << '\n';
        return run;
    }
    if (rc != RepairStatus::Repaired) {
        run.failure = refusal.empty() ? "the repair failed" : refusal;
        run.error = error.empty() ? base + ": the repair failed" : error;
        run.status = kStatusFailed;
        // The content is the cause when no call of the system failed, or when the check before
        // found what no repair can work from (a refusal before anything was written).
        run.state = onContent || check_state(run.before) == SetState::BeyondRepair ? SetState::BeyondRepair
                                                                                   : SetState::Failed;
        return run;
    }
    run.repaired = true;

    run.after = check_base(base, opt.maxFindings, &jobs, opt.memory > 0 ? opt.memory : kDefaultMemoryBudget);
    run.checkedAfter = true;
    run.countsAfter = set_counts(base, run.after);
    print_findings(run.after, opt, lines, err);
    if (lines != nullptr) {
        // Each file's summary, then its counts before and after the repair.
        const std::vector<std::string> changes = change_lines(dtPath, run.countsBefore, run.countsAfter);
        for (size_t i = 0; i < run.after.files.size(); ++i) {
            *lines << escaped(summary_line(run.after.files[i])) << '\n';
            if (i < changes.size() && !opt.quiet) *lines << escaped(changes[i]) << '\n';
        }
        std::vector<DeletedLink> linksAfter;
        if (opt.verbose && read_deleted_links(dtPath, linksAfter))
            for (const std::string& l : rewritten_link_lines(dtPath, linksBefore, linksAfter))
                *lines << escaped(l) << '\n';
    }
    const bool damagedBefore = run.before.status() != kStatusClean;
    if (run.after.status() != kStatusClean) {
        run.status = run.after.status();
        run.state = SetState::BeyondRepair;  // still damaged after its repair
    } else {
        run.status = damagedBefore ? kStatusRepaired : kStatusClean;
        run.state = damagedBefore ? SetState::Repaired : SetState::Clean;
    }
    return run;
}
