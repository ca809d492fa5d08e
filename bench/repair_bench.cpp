// The repair without a terminal on generated sets of 10,000 to 1,000,000 records (100-byte
// records, indexes (0, 10, 0) and (10, 4, 1), 10 % deleted, with a crash's damage): seconds and
// records per second for each step, so that the cost per record shows as the file grows; and
// --check of the damaged and of the repaired set beside it, which must never take longer than
// the repair of the same set.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cli_check.h"
#include "app/repair.h"
#include "btree/isam.h"
#include "app/report.h"
#include "platform/files/dosfile.h"
#include "tools/mailgen.h"

namespace {

using Clock = std::chrono::steady_clock;

// Notes the time of each step's first and last message.
class StepClock final : public RepairOutput {
public:
    struct Step {
        std::string name;
        Clock::time_point start, end;
    };
    void message(MessageKind kind, const char* text, int32_t, int32_t) override {
        const auto now = Clock::now();
        if (kind == MessageKind::Progress) return;
        if (std::strncmp(text, "Rethreading", 11) == 0) begin("rethread delete list", now);
        else if (std::strncmp(text, "Done.", 5) == 0) finish(now);
        else if (std::strncmp(text, "ISAM Index build", 16) == 0) begin(index_name(0), now);
        else if (std::strncmp(text, "Built index", 11) == 0) {
            finish(now);
            begin(index_name(++index_), now);
        }
    }
    void error(int, int count, const char* const* lines) override {
        for (int i = 0; i < count; ++i) std::fprintf(stderr, "repair error: %s\n", lines[i]);
        failed_ = true;
    }
    void open_box(int, const char* const*) override { start_ = Clock::now(); }
    void close_box() override {
        // The index step opened last never got a "Built" message: it is the close.
        if (!steps_.empty() && steps_.back().end == Clock::time_point{}) steps_.back().name = "close";
    }
    void success(const char*) override {}
    bool unreasonable_index_count() override {
        failed_ = true;
        return false;
    }

    void begin(const std::string& name, Clock::time_point now) { steps_.push_back({name, now, {}}); }
    void finish(Clock::time_point now) {
        if (!steps_.empty()) steps_.back().end = now;
    }
    static std::string index_name(int k) { return "build index " + std::to_string(k); }

    std::vector<Step> steps_;
    Clock::time_point start_;
    int index_ = 0;
    bool failed_ = false;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void run(int32_t records) {
    MailSetSpec spec;
    spec.base = "BENCH";
    spec.slots = records;
    spec.deleted_share = 0.10;
    spec.seed = 20261222;
    add_crash_damage(spec);
    const std::string err = make_mail_set(spec);
    if (!err.empty()) {
        std::fprintf(stderr, "cannot make the set: %s\n", err.c_str());
        std::exit(1);
    }
    const auto c0 = Clock::now();
    const int damaged = check_base(spec.base).status();
    const auto c1 = Clock::now();

    StepClock clock;
    file_reset_counts();
    const auto t0 = Clock::now();
    const RepairStatus rc = repair_mail_file({isam::current(), spec.base + ".DT", clock});
    const auto t1 = Clock::now();
    const FileCounts calls = file_counts();
    if (rc != RepairStatus::Repaired || clock.failed_) {
        std::fprintf(stderr, "the repair failed\n");
        std::exit(1);
    }
    const auto c2 = Clock::now();
    const int clean = check_base(spec.base).status();
    const auto c3 = Clock::now();
    if (damaged != 4 || clean != 0) {
        std::fprintf(stderr, "unexpected check statuses %d before and %d after the repair\n", damaged, clean);
        std::exit(1);
    }
    std::printf("%9d records: %7.3f s in all, %10.0f records/s, %ld reads, %ld writes, %ld fsyncs\n",
                records, seconds(t1 - t0), records / seconds(t1 - t0), calls[FileOp::Read],
                calls[FileOp::Write], calls[FileOp::Flush]);
    for (auto& s : clock.steps_) {
        if (s.end == Clock::time_point{}) s.end = t1;
        std::printf("    %-22s %7.3f s %10.0f records/s\n", s.name.c_str(), seconds(s.end - s.start),
                    records / seconds(s.end - s.start));
    }
    std::printf("    %-22s %7.3f s %10.0f records/s  (%.2f of the repair)\n", "--check, damaged",
                seconds(c1 - c0), records / seconds(c1 - c0), seconds(c1 - c0) / seconds(t1 - t0));
    std::printf("    %-22s %7.3f s %10.0f records/s  (%.2f of the repair)\n", "--check, repaired",
                seconds(c3 - c2), records / seconds(c3 - c2), seconds(c3 - c2) / seconds(t1 - t0));
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/parcelon-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::filesystem::current_path(tmpl);
    std::vector<int32_t> sizes = {10000, 100000, 1000000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    }
    std::printf("repair of generated mail sets (100-byte records, 2 indexes, 10%% deleted)\n");
    for (int32_t n : sizes) run(n);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(tmpl);
    return 0;
}
