/*
 * Turns arguments into a list of targets and runs a job for each index in parallel, with the
 * output in index order. expand_arguments lists folders and strips extensions, then passes the
 * whole list through once_each, which folds targets that reach the same inode. run_grouped gives
 * each job two ItemBuf streams that feed two Sequencers, one for out and one for err, so order is
 * kept within each stream but not between them. The jobs share the Sequencers, each guarded by its
 * own mutex, and an item's finish must come after its last emit.
 */
#include "app/cli/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <streambuf>
#include <system_error>

#include "app/cli/line_buf.h"
#include "app/core/mailset.h"
#include "platform/files/dosfile.h"

namespace fs = std::filesystem;

namespace {

bool has_record_extension(const std::string& name) {
    // A name that is just ".DT" fails the size test, so a stem is never empty.
    return name.size() > 3 && same_name_ignoring_case(name.substr(name.size() - 3), ".DT");
}

// The text of several items for one stream: the earliest unfinished one goes straight through.
class Sequencer {
public:
    Sequencer(std::ostream& to, size_t count) : to_(to), held_(count), done_(count, false) {}

    void emit(size_t i, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (i == head_) {
            to_ << text << std::flush;
        } else {
            held_[i] += text;
        }
    }

    // Moves head_ past each ended item and writes what the new head had held, even if that item is
    // still running. If item 2 ends first, its text waits; when item 0 ends, item 1's held text
    // appears and its later text goes straight through; when item 1 ends, item 2's text follows.
    void finish(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[i] = true;
        while (head_ < done_.size() && done_[head_]) {
            ++head_;
            if (head_ < done_.size() && !held_[head_].empty()) {
                to_ << held_[head_];
                // Swapping with an empty string releases the buffer, which clear() need not do.
                std::string().swap(held_[head_]);
            }
        }
        to_ << std::flush;
    }

private:
    std::ostream& to_;
    std::mutex mutex_;
    size_t head_ = 0;
    std::vector<std::string> held_;
    std::vector<bool> done_;
};

// An item's stream: whole lines (and whatever is flushed) go to the sequencer.
class ItemBuf final : public LineBuf {
public:
    ItemBuf(Sequencer& seq, size_t i) : seq_(seq), i_(i) {}
    // The push belongs here because a virtual call from the base destructor would no longer reach
    // this deliver.
    ~ItemBuf() override { push(); }

private:
    void deliver(const std::string& text) override { seq_.emit(i_, text); }

    Sequencer& seq_;
    size_t i_;
};

// The targets with each record file once: a later target whose record file (found as the file
// library opens it) is that of an earlier one is folded into the earlier one.
std::vector<BatchTarget> once_each(std::vector<BatchTarget> targets) {
    struct Seen {
        dev_t dev;
        ino_t ino;
        // An index into out, not a pointer, since out may reallocate as it grows.
        size_t at;
    };
    std::vector<Seen> seen;
    std::vector<BatchTarget> out;
    for (BatchTarget& t : targets) {
        char resolved[kMaxResolvedPath];
        struct stat st {};
        const std::string dt = t.base + ".DT";
        // A target with a problem, or whose record file cannot be found, has no inode to compare
        // and passes through unfolded.
        if (!t.problem.empty() || !file_resolve(dt.c_str(), resolved, sizeof resolved) || ::stat(resolved, &st) != 0) {
            out.push_back(std::move(t));
            continue;
        }
        const auto same = std::find_if(seen.begin(), seen.end(),
                                       [&](const Seen& s) { return s.dev == st.st_dev && s.ino == st.st_ino; });
        if (same != seen.end()) {
            out[same->at].alsoNamed.push_back(t.base);
            continue;
        }
        // out.size() is read before the push below, so it is the index this target is about to
        // take.
        seen.push_back({st.st_dev, st.st_ino, out.size()});
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

std::string base_of(const std::string& arg) {
    if (has_record_extension(arg) && arg[arg.size() - 4] != '/') return arg.substr(0, arg.size() - 3);
    return arg;
}

std::vector<BatchTarget> expand_arguments(const std::vector<std::string>& args) {
    std::vector<BatchTarget> out;
    for (const std::string& arg : args) {
        std::error_code ec;
        if (!fs::is_directory(arg, ec)) {
            // "sub/" names a folder: there is no base "sub/" + ".DT" to look for.
            if (arg.back() == '/')
                out.push_back({arg, ec ? ec.message() : "not a folder", arg, {}});
            else
                out.push_back({base_of(arg), "", arg, {}});
            continue;
        }
        std::vector<std::string> names;
        for (fs::directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // A separate error code, so that one unreadable entry is skipped without ending the
            // listing.
            std::error_code fileEc;
            if (has_record_extension(name) && it->is_regular_file(fileEc)) names.push_back(name);
        }
        // A failed increment also ends the loop, so the error is checked here and the names
        // gathered so far are dropped.
        if (ec) {
            out.push_back({arg, "cannot list the folder: " + ec.message(), arg, {}});
            continue;
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> seen;  // the stems taken, in the spelling first met
        size_t found = 0;
        for (const std::string& name : names) {
            const std::string stem = name.substr(0, name.size() - 3);
            // With "MAIL.DT" and "mail.dt" side by side, byte order puts MAIL first and mail is
            // skipped, without an entry in alsoNamed.
            if (std::any_of(seen.begin(), seen.end(),
                            [&](const std::string& s) { return same_name_ignoring_case(s, stem); }))
                continue;
            seen.push_back(stem);
            out.push_back({(fs::path(arg) / stem).string(), "", arg, {}});
            ++found;
        }
        if (found == 0) out.push_back({arg, "no record files (*.DT) in the folder", arg, {}});
    }
    return once_each(std::move(out));
}

std::string named_again_line(const BatchTarget& t) {
    if (t.alsoNamed.empty()) return "";
    std::string names;
    for (const std::string& n : t.alsoNamed) names += (names.empty() ? "" : ", ") + n;
    const size_t times = t.alsoNamed.size() + 1;
    return t.base + ": named " + (times == 2 ? std::string("twice") : std::to_string(times) + " times") +
           " in the run (also as " + names + "): worked on once";
}

void run_grouped(JobBudget& budget, size_t count, std::ostream& out, std::ostream& err,
                 const std::function<void(size_t, std::ostream&, std::ostream&)>& one) {
    Sequencer outSeq(out, count), errSeq(err, count);
    run_jobs(budget, count, [&](size_t i) {
        // The next items' lines follow even when this one ends by an exception.
        struct Finish {
            // Declared before the buffers so that it is destroyed after them: their last partial
            // lines must be emitted while the item is unfinished. Once head_ has passed i, emit
            // would only store the text and nothing would write it.
            Sequencer &o, &e;
            size_t i;
            ~Finish() {
                o.finish(i);
                e.finish(i);
            }
        } finish{outSeq, errSeq, i};
        ItemBuf outBuf(outSeq, i), errBuf(errSeq, i);
        std::ostream itemOut(&outBuf), itemErr(&errBuf);
        one(i, itemOut, itemErr);
        itemOut.flush();
        itemErr.flush();
    });
}
