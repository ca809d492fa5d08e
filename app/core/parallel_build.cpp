#include "app/core/parallel_build.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "app/core/repair.h"
#include "btree/btree.h"
#include "platform/files/dosfile.h"

namespace {

// Keeps every call a build makes on its output, each with the last failure of the build's file
// calls since the call before it, so that another thread can tell the calls, while the build
// runs or after it, with the failure each one would have seen there.
//
// A build that waits for its turn to be told keeps a progress call for every 25 records: each
// is kept in a few bytes, its text as the bytes that differ from the text of the call before it
// (a number's last digits, most often), and what few calls carry lines or a failure keep them
// beside.
class RecordedOutput final : public RepairOutput {
public:
    void message(MessageKind kind, const char* text, int32_t done, int32_t total) override {
        if (kind == MessageKind::Progress) {
            liveDone_.store(done, std::memory_order_relaxed);
            liveTotal_.store(total, std::memory_order_relaxed);
        }
        add(CallKind::Message, kind, text, done, total, 0, nullptr, nullptr);
    }
    void step(const StepEvent& e, MessageKind kind, const char* text) override {
        add(CallKind::Step, kind, text, 0, 0, 0, nullptr, &e);
    }
    void error(int count, const char* const* lines, const FileFailure& cause) override {
        add(CallKind::Error, MessageKind::Step, "", 0, 0, count, lines, nullptr, &cause);
    }
    void open_box(int count, const char* const* lines) override {
        add(CallKind::OpenBox, MessageKind::Step, "", 0, 0, count, lines, nullptr);
    }
    void close_box() override { add(CallKind::CloseBox, MessageKind::Step, "", 0, 0, 0, nullptr, nullptr); }
    void success(const char* text) override {
        add(CallKind::Success, MessageKind::Step, text, 0, 0, 0, nullptr, nullptr);
    }
    // A build never asks: record 1's count is read before any build starts.
    bool unreasonable_index_count() override { return false; }

    // The build has ended; cause is the file call that failed in it after its last call (err 0
    // when none did), kept for the error its caller tells.
    void finish(const FileFailure& cause) {
        // Every record of its scan has been visited.
        liveDone_.store(liveTotal_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        add(CallKind::End, MessageKind::Step, "", 0, 0, 0, nullptr, nullptr, &cause);
    }
    // The cause finish was given, once the build has been told to its end.
    const FileFailure& end_cause() const { return endCause_; }

    // The records the build's scan has visited, as its last progress said (any thread).
    int64_t visited() const { return liveDone_.load(std::memory_order_relaxed); }
    // Of them, those its progress told has said (the telling thread).
    int64_t untold() const { return std::max<int64_t>(visited() - toldDone_, 0); }

    // Makes the calls from the `from`th on out, on the calling thread; the number told so far.
    // Each telling goes on from where the one before ended (from is what it returned).
    // With beside >= 0 the visits the build has made beyond its progress told, and beside
    // (those of the builds after it), go to builds_ahead before each progress told.
    size_t tell(RepairOutput& out, size_t from, int64_t beside = -1) {
        const int64_t visitedNow = visited();
        std::vector<Call> calls;
        std::string bytes;
        std::vector<Extra> extras;
        size_t firstByte = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (from >= calls_.size()) return from;
            calls.assign(calls_.begin() + static_cast<std::ptrdiff_t>(from), calls_.end());
            firstByte = from == 0 ? 0 : calls_[from - 1].textEnd;
            bytes.assign(bytes_, firstByte, std::string::npos);
            for (const Call& c : calls)
                if (c.extra >= 0) extras.push_back(extras_[static_cast<size_t>(c.extra)]);
        }
        std::vector<const char*> lines;
        size_t at = 0;  // in bytes
        size_t nextExtra = 0;
        for (const Call& c : calls) {
            // The text: what it shares with the text told before it, then its own bytes.
            told_.resize(c.shared);
            const size_t end = c.textEnd - firstByte;
            told_.append(bytes, at, end - at);
            at = end;
            const Extra* x = c.extra >= 0 ? &extras[nextExtra++] : nullptr;
            lines.clear();
            if (x != nullptr)
                for (const std::string& l : x->lines) lines.push_back(l.c_str());
            const int count = static_cast<int>(lines.size());
            const auto kind = static_cast<MessageKind>(c.kind);
            switch (static_cast<CallKind>(c.call)) {
                case CallKind::Message:
                    if (kind == MessageKind::Progress) {
                        toldDone_ = c.done;
                        if (beside >= 0) out.builds_ahead(beside + std::max<int64_t>(visitedNow - c.done, 0));
                    }
                    out.message(kind, told_.c_str(), c.done, c.total);
                    break;
                case CallKind::Step: out.step(x->event, kind, x->hasText ? told_.c_str() : nullptr); break;
                case CallKind::Error: out.error(count, lines.data(), x->failure); break;
                case CallKind::OpenBox: out.open_box(count, lines.data()); break;
                case CallKind::CloseBox: out.close_box(); break;
                case CallKind::Success: out.success(told_.c_str()); break;
                case CallKind::End: endCause_ = x != nullptr ? x->failure : FileFailure{}; break;
            }
        }
        return from + calls.size();
    }

private:
    enum class CallKind : uint8_t { Message, Step, Error, OpenBox, CloseBox, Success, End };
    struct Call {
        uint8_t call;
        uint8_t kind;
        int32_t done, total;
        size_t textEnd;   // where its own bytes of text end in bytes_
        uint32_t shared;  // the bytes its text shares with the text of the call before it
        int32_t extra;    // its lines, event and failure in extras_, or -1
    };
    struct Extra {
        std::vector<std::string> lines;
        StepEvent event{RepairStep::BuildIndex, StepPhase::Started};
        bool hasText = false;  // a step's text, null or not
        bool failed = false;   // an error or the end, with the file call that failed as failure
        FileFailure failure;
    };

    void add(CallKind k, MessageKind kind, const char* text, int32_t done, int32_t total, int count,
             const char* const* lines, const StepEvent* event, const FileFailure* cause = nullptr) {
        Extra x;
        if (cause != nullptr && cause->err != 0) {
            x.failure = *cause;
            x.failed = true;
        }
        if (lines != nullptr) x.lines.assign(lines, lines + count);
        if (event != nullptr) {
            x.event = *event;
            x.hasText = text != nullptr;
        }
        if (text == nullptr) text = "";
        const size_t len = std::strlen(text);
        size_t shared = 0;
        while (shared < len && shared < last_.size() && last_[shared] == text[shared]) ++shared;
        std::lock_guard<std::mutex> lock(mutex_);
        Call c{static_cast<uint8_t>(k), static_cast<uint8_t>(kind), done, total, 0, static_cast<uint32_t>(shared), -1};
        if (x.failed || lines != nullptr || event != nullptr) {
            c.extra = static_cast<int32_t>(extras_.size());
            extras_.push_back(std::move(x));
        }
        bytes_.append(text + shared, len - shared);
        c.textEnd = bytes_.size();
        calls_.push_back(c);
        last_.assign(text, len);
    }

    std::mutex mutex_;
    std::vector<Call> calls_;
    std::string bytes_;  // the calls' own bytes of text, one after another
    std::vector<Extra> extras_;
    std::string last_;  // the text of the last call kept (the build's thread)
    std::string told_;  // the text of the last call told (the telling thread)
    FileFailure endCause_;                             // what finish was given, once told (the telling thread)
    std::atomic<int32_t> liveDone_{0}, liveTotal_{0};  // the scan's last progress
    int64_t toldDone_ = 0;                             // the last progress told (the telling thread)
};

// One index's build: its instance with the record file open in it, what it said, how it ended.
struct Build {
    std::unique_ptr<isam::Isam> db;
    int16_t records = -1;  // the record file's handle in db
    RecordedOutput said;
    std::atomic<bool> stop{false};  // an earlier index failed: this build is not wanted
    std::atomic<bool> done{false};
    std::atomic<bool> atGate{false};  // built in memory, waiting to be told to make its file
    int rc = 0;
    std::exception_ptr thrown;
};

// How often the calling thread tells what the build in turn has said, while it runs.
constexpr std::chrono::milliseconds kTellEvery{20};
// The records a build reads in one run.
constexpr int32_t kRecordRunBytes = int32_t{4} << 20;
// What the calling thread writes ahead of the record file's pages between two tellings.
constexpr int64_t kWriteAheadBytes = int64_t{4} << 20;

}  // namespace

struct SideBySideBuilds::State {
    std::string folder;
    std::vector<IndexBuild> builds;
    JobBudget* budget = nullptr;
    int recordFd = -1;  // the record file's descriptor in the caller's instance, for the write-ahead
    std::vector<std::unique_ptr<Build>> jobs;
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    std::atomic<size_t> next{0};
    std::vector<std::jthread> helpers;
    // Builds kept in memory until the gate opens (start's in_memory): each waits there with
    // every record in, and makes its file once it is open, or gives everything back when shut.
    enum class Gate { Closed, Open, Shut };
    bool inMemory = false;
    std::mutex gateMutex;
    std::condition_variable gateSignal;
    Gate gate = Gate::Closed;

    void setGate(Gate g) {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gate = g;
        }
        gateSignal.notify_all();
    }

    // What a build kept in memory asks once its records are in: whether to make its file.
    bool waitAtGate(Build& b) {
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            b.atGate.store(true, std::memory_order_release);
        }
        doneSignal.notify_all();
        std::unique_lock<std::mutex> lock(gateMutex);
        gateSignal.wait(lock, [&] { return gate != Gate::Closed || b.stop.load(); });
        return gate == Gate::Open && !b.stop.load();
    }

    void run(size_t i) {
        const size_t n = jobs.size();
        Build& b = *jobs[i];
        b.rc = -1;
        if (!b.stop.load()) {
            file_clear_failure();
            try {
                const std::function<bool()> madeWhen = [this, &b] { return waitAtGate(b); };
                b.rc = build_index(*b.db, b.records, folder, builds[i].name, *builds[i].def, b.said, &b.stop,
                                   inMemory ? &madeWhen : nullptr);
            } catch (...) {
                b.thrown = std::current_exception();
                b.rc = -1;
                // A fatal stop leaves the index file open in the build's instance: it goes back
                // unclosed, what the build kept of it in memory written out as the page cache's
                // pages are at a fatal stop, and its descriptor closed.
                for (int16_t h = 0; h < kMaxFiles; ++h)
                    if (h != b.records && lioIRec(*b.db, h) != nullptr) lioRelease(*b.db, h);
            }
            b.said.finish(file_last_failure());
        }
        if (b.rc == -1)
            for (size_t j = i + 1; j < n; ++j) jobs[j]->stop.store(true);
        lioRelease(*b.db, b.records);  // read only: given back without a header write
        b.records = -1;
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            b.done.store(true, std::memory_order_release);
        }
        doneSignal.notify_all();
    }

    // Threads started and not yet at their first build: each will take one.
    std::atomic<size_t> starting{0};
    bool lent = false;  // the calling thread's unit has gone to a build thread

    // Starts a thread that builds the indexes not yet taken, in turn, until none are left;
    // with own_unit it gives its unit of the budget back when it ends. False when no thread
    // could be had (nothing changed).
    bool spawn(bool own_unit) {
        starting.fetch_add(1);
        try {
            helpers.emplace_back([this, own_unit] {
                bool first = true;
                for (size_t i;;) {
                    i = next.fetch_add(1);
                    if (first) starting.fetch_sub(1);
                    first = false;
                    if (i >= jobs.size()) break;
                    run(i);
                }
                if (own_unit) budget->give_back(1);
            });
        } catch (const std::system_error&) {
            starting.fetch_sub(1);
            return false;
        }
        return true;
    }

    // Builds not yet taken by a thread nor about to be.
    size_t waiting() const {
        const size_t taken = next.load() + starting.load();
        return taken >= jobs.size() ? 0 : jobs.size() - taken;
    }

    // Builds start as threads can be had for them: the calling thread's own unit once it has
    // nothing else to do (lend), and every unit the budget has free, one thread for each build
    // still waiting.
    void grow(bool lend) {
        if (lend && !lent && waiting() > 0) lent = spawn(false);
        while (waiting() > 0 && budget->try_take(1) == 1) {
            if (!spawn(true)) {
                budget->give_back(1);
                break;
            }
        }
    }

    // What the calling thread does between two tellings: writes the next part of the record
    // file's changed pages ahead while there are any (ahead, false once none are left or a
    // write-back failed), else waits for a build to say something, or until done() holds, at
    // most kTellEvery.
    template <typename Done>
    void pause(bool& ahead, Done done) {
        if (ahead) {
            ahead = file_write_ahead(recordFd, kWriteAheadBytes) == 1;
            if (ahead) return;
        }
        std::unique_lock<std::mutex> lock(doneMutex);
        doneSignal.wait_for(lock, kTellEvery, done);
    }

    void join() {
        helpers.clear();  // each joined
        // Builds no thread took (a stop before their turn) give their record file back.
        for (const std::unique_ptr<Build>& b : jobs) {
            if (b->records != -1) {
                lioRelease(*b->db, b->records);
                b->records = -1;
            }
        }
    }
};

SideBySideBuilds::SideBySideBuilds() = default;

SideBySideBuilds::~SideBySideBuilds() { abandon(); }

bool SideBySideBuilds::started() const { return s_ != nullptr; }

bool SideBySideBuilds::start(isam::Isam& db, int16_t handle, const std::string& folder,
                             const std::vector<IndexBuild>& builds, JobBudget& budget, bool caller_busy,
                             bool in_memory) {
    abandon();
    const size_t n = builds.size();
    const IRec* hdr = lioIRec(db, handle);
    if (n < 2 || hdr == nullptr) return false;
    // A build thread is started for each unit of the budget free now, up to one for each build;
    // a calling thread without work of its own lends its unit to one more. Builds beyond them
    // wait for a thread: one that ends takes the next, and finish starts more as units come
    // free (the calling thread's own once its work is done). Without a unit free for even one
    // thread, nothing starts: the indexes are built one at a time on the calling thread.
    const int extra = budget.try_take(static_cast<int>(n));
    if (extra == 0) return false;
    auto s = std::make_unique<State>();
    s->folder = folder;
    s->builds = builds;
    s->budget = &budget;
    s->inMemory = in_memory;
    s->recordFd = in_memory ? -1 : handle_fd(hdr);

    // The setup's file calls are not the repair's: a failure among them is not told.
    const FailureKept kept;
    auto give_up = [&] {
        for (const std::unique_ptr<Build>& b : s->jobs)
            if (b->records != -1) lioRelease(*b->db, b->records);
        budget.give_back(extra);
        return false;
    };
    // One at a time, each index file is opened while only the record file is open: every build
    // numbers its files from the record file's descriptor, so its record file shows that one
    // and its index file the next, as a build alone is given.
    const int shown = hdr->shown;
    if (shown < 0) return give_up();
    try {
        for (size_t i = 0; i < n; ++i) {
            s->jobs.push_back(std::make_unique<Build>());
            Build& b = *s->jobs.back();
            b.db = std::make_unique<isam::Isam>();
            b.db->descriptorBase = shown;
            // The index file is this build's alone: it is kept in memory while it is built,
            // and the records are read in long runs, so that the builds and the rethread
            // beside them meet at no lock but once a run.
            b.db->ownIndexes = true;
            b.db->recordAhead = kRecordRunBytes;
            b.db->newFiles = db.newFiles;
            // Each build reads the records through its own descriptor: it takes no lock (the
            // repair's exclusive lock on its descriptor stays the one) and writes nothing.
            b.records = lioBadOpenIn(*b.db, hdr->folder, hdr->fileName);
            if (b.records == -1) return give_up();
            const IRec* mine = lioIRec(*b.db, b.records);
            if (mine == nullptr || mine->recLen != hdr->recLen) return give_up();
            // Started before the rethread, while no page of the record file is waiting to be
            // written back, the build reads the records past the page cache: the rethread
            // changes only links of deleted records, which no build reads, so the builds and
            // the rethread share no lock. After it (or with pages waiting), through the cache.
            file_pass_cache(handle_fd(mine));
        }
    } catch (const std::bad_alloc&) {
        return give_up();
    }

    State* st = s.get();
    // Builds kept in memory all wait at the gate together: each needs a thread of its own.
    if (in_memory && extra < static_cast<int>(n)) return give_up();
    for (int t = 0; t < extra; ++t) {
        if (!st->spawn(true)) {
            if (in_memory) {
                // Fewer threads than builds: those started are stopped, and every unit given back.
                for (const std::unique_ptr<Build>& b : st->jobs) b->stop.store(true);
                st->setGate(State::Gate::Shut);
                st->join();
                budget.give_back(extra - t);
                return false;
            }
            // No more threads to be had: fewer builds at once. The units of the threads that
            // were not started go back now.
            budget.give_back(extra - t);
            break;
        }
    }
    if (!caller_busy) st->grow(true);
    if (st->helpers.empty()) {
        // Not one thread: the units are back, and every record file the builds opened goes.
        for (const std::unique_ptr<Build>& b : s->jobs)
            if (b->records != -1) lioRelease(*b->db, b->records);
        return false;
    }
    s_ = std::move(s);
    return true;
}

void SideBySideBuilds::abandon() {
    if (s_ == nullptr) return;
    for (const std::unique_ptr<Build>& j : s_->jobs) j->stop.store(true);
    s_->setGate(State::Gate::Shut);
    s_->join();
    s_.reset();
}

void SideBySideBuilds::write_ahead_of(int fd) {
    if (s_ != nullptr) s_->recordFd = fd;
}

SideBySide SideBySideBuilds::openGate(RepairOutput& out) {
    State& st = *s_;
    bool ahead = st.recordFd >= 0;
    int64_t aheadSaid = -1;
    for (;;) {
        bool all = true, failed = false;
        int64_t visited = 0;
        for (const std::unique_ptr<Build>& b : st.jobs) {
            // A build ends before the gate only by failing.
            if (b->done.load(std::memory_order_acquire)) failed = true;
            if (!b->atGate.load(std::memory_order_acquire)) all = false;
            visited += b->said.visited();
        }
        if (failed || out.stop_requested()) {
            // Nothing of them is told, nor was anything written: the caller builds anew, or stops.
            if (aheadSaid >= 0) out.builds_ahead(0);
            abandon();
            return failed ? SideBySide::NotStarted : SideBySide::Stopped;
        }
        if (all) {
            st.setGate(State::Gate::Open);
            return SideBySide::Built;
        }
        if (visited != aheadSaid) out.builds_ahead(visited);
        aheadSaid = visited;
        // Woken when one has failed or all have come to the gate.
        st.pause(ahead, [&] {
            const auto& jobs = st.jobs;
            return std::any_of(jobs.begin(), jobs.end(), [](const auto& b) { return b->done.load(); }) ||
                   std::all_of(jobs.begin(), jobs.end(), [](const auto& b) { return b->atGate.load(); });
        });
    }
}

SideBySide SideBySideBuilds::finish(RepairOutput& out, BuildFailure& failed) {
    if (s_ == nullptr) return SideBySide::NotStarted;
    if (s_->inMemory)
        if (const SideBySide gate = openGate(out); gate != SideBySide::Built) return gate;
    State& st = *s_;
    const size_t n = st.jobs.size();
    // The builds are told in index order: the one in turn as it goes, each after it as soon as
    // the one before has ended, so the output reads as the builds one at a time.
    size_t told = 0;
    bool ended = false;    // a failed build has been told: nothing after it is
    bool stopped = false;  // the output asked to stop: every build ends at its next record
    // Meanwhile the calling thread puts the pages the rethreading changed on their way to the
    // disk, so that the close of the record file finds them written (it still syncs them
    // before its header calls them clean). A failed write-back has asked the hook and leaves
    // its pages to the close, to fail there; a fatal stop abandons every build (the destructor).
    bool ahead = st.recordFd >= 0;
    // What the builds after the one in turn have visited goes to the output as they run, so
    // that a progress bar moves with them and does not leap once they are told.
    int64_t aheadSaid = -1;
    for (size_t from = 0; told < n;) {
        // The calling thread has nothing to do but tell: its unit goes to a build waiting for
        // a thread, and so does every unit that has come free.
        st.grow(true);
        Build& b = *st.jobs[told];
        int64_t beside = -1;
        if (!stopped) {
            beside = 0;
            for (size_t j = told + 1; j < n; ++j) beside += st.jobs[j]->said.visited();
            const int64_t visited = beside + b.said.untold();
            if (visited != aheadSaid) out.builds_ahead(visited);
            aheadSaid = visited;
        }
        if (!stopped && out.stop_requested()) {
            stopped = true;
            for (const std::unique_ptr<Build>& j : st.jobs) j->stop.store(true);
        }
        const bool finished = b.done.load(std::memory_order_acquire);
        // A build the stop ended says nothing more: its failure is the stop's.
        if (!(stopped && finished && b.rc == -1)) from = b.said.tell(out, from, beside);
        if (finished) {
            if (b.rc == -1) {
                ended = true;
                break;
            }
            ++told;
            from = 0;
            continue;
        }
        st.pause(ahead, [&] { return b.done.load(std::memory_order_acquire); });
    }
    if (aheadSaid >= 0) out.builds_ahead(0);
    st.join();
    const std::unique_ptr<State> done = std::move(s_);
    if (stopped && ended) return SideBySide::Stopped;
    if (!ended) return SideBySide::Built;
    failed.index = told;
    failed.cause = done->jobs[told]->said.end_cause();
    // A build after the failed one that ended before it was told to stop has left a finished
    // index file: it goes, so that no index looks built beside a failed repair.
    for (size_t j = told + 1; j < n; ++j) {
        if (done->jobs[j]->rc != 0) continue;
        const std::string& name = done->builds[j].name;
        const std::string path = done->folder.empty() ? name : done->folder + "/" + name;
        file_delete(path.c_str());
    }
    if (done->jobs[told]->thrown) std::rethrow_exception(done->jobs[told]->thrown);
    return SideBySide::Failed;
}

SideBySide build_side_by_side(isam::Isam& db, int16_t handle, const std::string& folder,
                              const std::vector<IndexBuild>& builds, RepairOutput& out, JobBudget& budget,
                              BuildFailure& failed) {
    SideBySideBuilds side;
    if (!side.start(db, handle, folder, builds, budget, false)) return SideBySide::NotStarted;
    return side.finish(out, failed);
}
