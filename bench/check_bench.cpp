// --check beside the repair on generated sets of 10,000 to 1,000,000 records (100-byte records,
// indexes (0, 10, 0) and (10, 4, 1), 10 % deleted, with a crash's damage): the check of the
// damaged set, the repair, and the check of the repaired set, in seconds and records per
// second. The check must never take longer than the repair of the same set.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/cli_check.h"
#include "platform/files/dosfile.h"
#include "tools/mailgen.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void run(int32_t records) {
    MailSetSpec spec;
    spec.base = "BENCH";
    spec.slots = records;
    spec.deleted_share = 0.10;
    spec.seed = 20261222;
    spec.set_modified = true;
    spec.wrong_recs_used = 1;
    spec.wrong_free_head = 2;
    spec.scramble_links = true;
    spec.stale_index_content = true;
    const std::string err = make_mail_set(spec);
    if (!err.empty()) {
        std::fprintf(stderr, "cannot make the set: %s\n", err.c_str());
        std::exit(1);
    }
    file_reset_counts();
    const auto t0 = Clock::now();
    const int damaged = check_base(spec.base).status();
    const auto t1 = Clock::now();
    const FileCounts calls = file_counts();
    std::ostringstream out, errs;
    const int repaired = cli_run({"--repair", spec.base}, out, errs, false);
    const auto t2 = Clock::now();
    const int clean = check_base(spec.base).status();
    const auto t3 = Clock::now();
    if (damaged != 4 || repaired != 1 || clean != 0) {
        std::fprintf(stderr, "unexpected statuses %d, %d, %d\n%s", damaged, repaired, clean, out.str().c_str());
        std::exit(1);
    }
    // The command-line repair checks before and after; the repair alone is what is left.
    const double repairAlone = seconds(t2 - t1) - seconds(t1 - t0) - seconds(t3 - t2);
    std::printf("%9d records: check %7.3f s (%10.0f records/s, %ld reads), repair %7.3f s, check of the result %7.3f s"
                " -> check/repair %.2f\n",
                records, seconds(t1 - t0), records / seconds(t1 - t0), calls[FileOp::Read], repairAlone,
                seconds(t3 - t2), seconds(t1 - t0) / repairAlone);
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/parcelon-check-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::filesystem::current_path(tmpl);
    std::vector<int32_t> sizes = {10000, 100000, 1000000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    }
    std::printf("--check beside the repair (100-byte records, 2 indexes, 10%% deleted, a crash's damage)\n");
    for (int32_t n : sizes) run(n);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(tmpl);
    return 0;
}
