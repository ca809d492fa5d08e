#include "app/cli/run_progress.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/check/counts.h"
#include "app/cli/progress.h"
#include "app/core/mailset.h"
#include "btree/layout.h"
#include "platform/files/dosfile.h"
#include "platform/files/handle.h"

namespace {

// What one record costs in each scan, against the build of an index (progress.h); the checks
// before and after the repair read the records.
constexpr double kRethreadWeight = kRethreadScanWeight;
constexpr double kChecksWeight = 0.2;

// The weighted record visits of a set: its checks, its rethreading and its index builds.
double work_of(const SetWork& w) {
    return static_cast<double>(std::max<int64_t>(w.slots, 1)) * (kChecksWeight + kRethreadWeight + w.indexes);
}

}  // namespace

SetWork estimate_set_work(const std::string& base) {
    SetWork w;
    const std::string dt = base + ".DT";
    const HeaderCounts h = read_header_counts(dt);
    if (!h.read || h.recLen <= 0) return w;
    w.slots = h.slots();
    std::vector<unsigned char> rec1(static_cast<size_t>(h.recLen));
    const FileHandle fd(file_open_read(dt.c_str()));
    if (fd && w.slots >= 1 && file_pread(fd.get(), rec1.data(), h.recLen, layout::kHeaderSize) == h.recLen) {
        const DefinitionList defs = read_definitions(rec1.data(), h.recLen);
        w.indexes = static_cast<int>(defs.defined);
    }
    return w;
}

RunProgress::RunProgress(std::ostream& out, int fd, bool terminal, std::vector<SetWork> sets)
    : out_(out), fd_(fd), terminal_(terminal), start_(Clock::now()), lastDraw_(start_) {
    for (const SetWork& w : sets) {
        Set s;
        s.work = work_of(w);
        s.slots = static_cast<double>(w.slots);
        s.scanWeights = kRethreadWeight + w.indexes;
        totalWork_ += s.work;
        sets_.push_back(s);
    }
}

RunProgress::~RunProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!terminal_ && !sets_.empty()) draw_locked(true);  // the last plain line: all done
    clear_locked();
}

void RunProgress::scan(size_t i, int32_t done, int32_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (i >= sets_.size() || total <= 0) return;
    Set& s = sets_[i];
    if (s.done) return;
    if (s.scans == 0 || done < s.lastDone || total != s.lastTotal) {
        if (s.scans > 0) s.finishedWeight += s.scans == 1 ? kRethreadWeight : 1.0;
        ++s.scans;
        s.lastTotal = total;
    }
    s.lastDone = done;
    const double current = s.scans == 1 ? kRethreadWeight : 1.0;
    const double scansDone = s.finishedWeight + current * std::min(1.0, static_cast<double>(done) / total);
    // The check before has been made once a scan is under way; the one after is still to come.
    const double checks = kChecksWeight / (kChecksWeight + s.scanWeights);
    const double fraction = checks / 2 + (1 - checks) * std::min(1.0, scansDone / s.scanWeights);
    s.fraction = std::max(s.fraction, std::min(fraction, 1.0));
    draw_locked(false);
}

void RunProgress::finish(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (i >= sets_.size()) return;
    sets_[i].done = true;
    sets_[i].fraction = 1;
    draw_locked(false);
}

void RunProgress::write_through(std::ostream& to, const char* text, std::streamsize n) {
    std::lock_guard<std::mutex> lock(mutex_);
    clear_locked();
    to.write(text, n);
    to.flush();
}

std::string RunProgress::plain_line(size_t done, size_t total, double share, double rate, double secondsLeft) {
    char line[160];
    std::snprintf(line, sizeof line, "parcelon-repair: %zu of %zu set%s, %d%%", done, total, total == 1 ? "" : "s",
                  static_cast<int>(std::clamp(share, 0.0, 1.0) * 100));
    std::string s = line;
    if (rate > 0 && secondsLeft >= 0) {
        std::snprintf(line, sizeof line, ", %.0f records/s, %.1f s left", rate, secondsLeft);
        s += line;
    }
    return s;
}

void RunProgress::draw_locked(bool force) {
    const auto now = Clock::now();
    const auto every = terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    // On a terminal at once, and then every tenth of a second; plain lines every second.
    const auto since = terminal_ && !drawn_ ? std::chrono::milliseconds(0) : every;
    if (!force && now - lastDraw_ < since) return;
    lastDraw_ = now;
    double done = 0, records = 0;
    size_t finished = 0;
    for (const Set& s : sets_) {
        done += s.work * s.fraction;
        records += s.slots * s.fraction;
        finished += s.done ? 1 : 0;
    }
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double share = totalWork_ > 0 ? done / totalWork_ : 1;
    // The rate of the whole run so far, once it has run a while, gives the time the rest takes.
    const double rate = seconds >= 0.05 && done > 0 ? done / seconds : 0;
    const double left = rate > 0 ? (totalWork_ - done) / rate : -1;
    const double recordRate = seconds > 0 ? records / seconds : 0;
    const std::string sets = std::to_string(finished) + " of " + std::to_string(sets_.size()) + " sets";
    if (terminal_) {
        out_ << '\r'
             << progress_line(terminal_width(fd_), share, sets, recordRate, left >= 0 ? static_cast<long>(left + 0.5) : -1)
             << "\033[K" << std::flush;
        drawn_ = true;
    } else {
        out_ << plain_line(finished, sets_.size(), share, recordRate, left) << '\n' << std::flush;
    }
}

void RunProgress::clear_locked() {
    if (!terminal_ || !drawn_) return;
    out_ << "\r\033[K" << std::flush;
    drawn_ = false;
}
