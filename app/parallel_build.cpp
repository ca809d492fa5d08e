#include "app/parallel_build.h"

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "app/repair.h"
#include "btree/btree.h"
#include "platform/files/dosfile.h"

namespace {

// Keeps every call a build makes on its output, each with the last failure of the build's file
// calls since the call before it, so that the calls can be told later on another thread with
// the failure each one would have seen there.
class RecordedOutput final : public RepairOutput {
public:
    void message(MessageKind kind, const char* text, int32_t done, int32_t total) override {
        Call& c = add(CallKind::Message);
        c.kind = kind;
        c.text = text;
        c.done = done;
        c.total = total;
    }
    void error(int row, int count, const char* const* lines) override {
        Call& c = add(CallKind::Error);
        c.row = row;
        c.lines.assign(lines, lines + count);
    }
    void open_box(int count, const char* const* lines) override {
        Call& c = add(CallKind::OpenBox);
        c.lines.assign(lines, lines + count);
    }
    void close_box() override { add(CallKind::CloseBox); }
    void success(const char* text) override { add(CallKind::Success).text = text; }
    // A build never asks: record 1's count is read before any build starts.
    bool unreasonable_index_count() override { return false; }

    // The build has ended: a failure after its last call is told after that call.
    void finish() { trailing_ = take_failure(); }

    // Makes every call on out, on the calling thread.
    void tell(RepairOutput& out) const {
        std::vector<const char*> lines;
        for (const Call& c : calls_) {
            if (c.failure >= 0) file_restore_failure(failures_[static_cast<size_t>(c.failure)]);
            lines.clear();
            for (const std::string& l : c.lines) lines.push_back(l.c_str());
            const int count = static_cast<int>(lines.size());
            switch (c.call) {
            case CallKind::Message: out.message(c.kind, c.text.c_str(), c.done, c.total); break;
            case CallKind::Error: out.error(c.row, count, lines.data()); break;
            case CallKind::OpenBox: out.open_box(count, lines.data()); break;
            case CallKind::CloseBox: out.close_box(); break;
            case CallKind::Success: out.success(c.text.c_str()); break;
            }
        }
        if (trailing_ >= 0) file_restore_failure(failures_[static_cast<size_t>(trailing_)]);
    }

private:
    enum class CallKind { Message, Error, OpenBox, CloseBox, Success };
    struct Call {
        CallKind call;
        MessageKind kind = MessageKind::Step;
        int row = 0;
        int32_t done = 0, total = 0;
        std::string text;
        std::vector<std::string> lines;
        int failure = -1;  // into failures_, or -1 when the file calls before it did not fail
    };

    Call& add(CallKind k) {
        const int failure = take_failure();
        calls_.emplace_back();
        calls_.back().call = k;
        calls_.back().failure = failure;
        return calls_.back();
    }
    int take_failure() {
        FileFailure f = file_last_failure();
        if (f.err == 0) return -1;
        failures_.push_back(std::move(f));
        file_clear_failure();
        return static_cast<int>(failures_.size()) - 1;
    }

    std::vector<Call> calls_;
    std::vector<FileFailure> failures_;
    int trailing_ = -1;
};

// One index's build: its instance with the record file open in it, what it said, how it ended.
struct Build {
    std::unique_ptr<isam::Isam> db;
    int16_t records = -1;  // the record file's handle in db
    RecordedOutput said;
    std::atomic<bool> stop{false};  // an earlier index failed: this build is not wanted
    std::atomic<bool> done{false};
    int rc = 0;
    std::exception_ptr thrown;
};

}  // namespace

SideBySide build_side_by_side(isam::Isam& db, int16_t handle, const std::string& folder,
                              const std::vector<IndexBuild>& builds, RepairOutput& out, JobBudget& budget,
                              size_t& failed) {
    const size_t n = builds.size();
    const IRec* hdr = lioIRec(db, handle);
    if (n < 2 || hdr == nullptr) return SideBySide::NotStarted;
    const int extra = budget.try_take(static_cast<int>(n) - 1);
    if (extra == 0) return SideBySide::NotStarted;

    // The setup's file calls are not the repair's: a failure among them is not told.
    const FileFailure before = file_last_failure();
    std::vector<std::unique_ptr<Build>> jobs;
    auto give_up = [&] {
        for (const std::unique_ptr<Build>& b : jobs)
            if (b->records != -1) lioRelease(*b->db, b->records);
        budget.give_back(extra);
        file_restore_failure(before);
        return SideBySide::NotStarted;
    };
    // One at a time, each index file is opened while only the record file is open: every one
    // is given the lowest descriptor free now, and its header names that one.
    const int shown = file_lowest_free_descriptor();
    if (shown < 0) return give_up();
    try {
        for (size_t i = 0; i < n; ++i) {
            jobs.push_back(std::make_unique<Build>());
            Build& b = *jobs.back();
            b.db = std::make_unique<isam::Isam>();
            b.db->shownDescriptor = shown;
            // Each build reads the records through its own descriptor: it takes no lock (the
            // repair's exclusive lock on its descriptor stays the one) and writes nothing.
            b.records = lioBadOpenIn(*b.db, hdr->folder, hdr->fileName);
            if (b.records == -1) return give_up();
            const IRec* mine = lioIRec(*b.db, b.records);
            if (mine == nullptr || mine->recLen != hdr->recLen) return give_up();
        }
    } catch (const std::bad_alloc&) {
        return give_up();
    }
    file_restore_failure(before);

    auto run = [&](size_t i) {
        Build& b = *jobs[i];
        b.rc = -1;
        if (!b.stop.load()) {
            file_clear_failure();
            try {
                b.rc = build_index(*b.db, b.records, folder, builds[i].name, *builds[i].def, b.said, &b.stop);
            } catch (...) {
                b.thrown = std::current_exception();
                b.rc = -1;
            }
            b.said.finish();
        }
        if (b.rc == -1)
            for (size_t j = i + 1; j < n; ++j) jobs[j]->stop.store(true);
        lioRelease(*b.db, b.records);  // read only: given back without a header write
        b.records = -1;
        b.done.store(true, std::memory_order_release);
    };
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) run(i);
    };
    std::vector<std::thread> helpers;
    for (int t = 0; t < extra; ++t) {
        try {
            helpers.emplace_back([&] {
                work();
                budget.give_back(1);
            });
        } catch (const std::system_error&) {
            budget.give_back(extra - t);  // no more threads to be had: fewer builds at once
            break;
        }
    }

    // The builds are told in index order, each as soon as those before it have been.
    size_t told = 0;
    bool ended = false;  // a failed build has been told: nothing after it is
    auto tell_ready = [&] {
        while (!ended && told < n && jobs[told]->done.load(std::memory_order_acquire)) {
            const Build& b = *jobs[told];
            b.said.tell(out);
            if (b.rc == -1) {
                ended = true;
                break;
            }
            ++told;
        }
    };
    for (size_t i; (i = next.fetch_add(1)) < n;) {
        // This thread's last failure belongs to the messages told here, not to its builds.
        const FileFailure mine = file_last_failure();
        run(i);
        file_restore_failure(mine);
        tell_ready();
    }
    for (std::thread& t : helpers) t.join();
    tell_ready();
    if (!ended) return SideBySide::Built;
    failed = told;
    if (jobs[told]->thrown) std::rethrow_exception(jobs[told]->thrown);
    return SideBySide::Failed;
}
