// Speed of the index library: a million insertions of random 10-byte keys into a fresh index
// with duplicates, then 100,000 of each search and step operation. Prints nanoseconds per
// operation and the file-layer calls each insertion costs; then the same insertions into an index
// that its instance keeps in memory, as a build beside others makes them (best of three).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "btree/isam.h"
#include "platform/files/dosfile.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the clock on entry, so the call must directly follow the timed loop; n is the count of
// operations, not of rounds.
double nsPer(Clock::time_point start, long n) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
}

}  // namespace

// The exit status tells which stage failed: 1 for the set-up, 2 to 9 for the first index, 10 to 12
// for the one kept in memory.
int main() {
    constexpr long kInserts = 1000000;
    constexpr long kOps = 100000;
    constexpr int kUser = 10;
    char dir[] = "/tmp/btbenchXXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string name = std::string(dir) + "/BENCH.nx0";
    if (lioCreat(name.c_str(), kUser, 0x80, 0) != 0) return 1;
    int16_t h = lioOpen(name.c_str());
    if (h < 0) return 1;

    // The fixed seed gives the same keys in each run of the program, so its figures can be
    // compared.
    std::mt19937_64 rng(2024);
    // Keys lie 13 bytes apart, 10 for the user key and 3 more, so key(2) starts at byte 26.
    // Filling them here keeps the generator's cost out of the insertion times.
    std::vector<unsigned char> keys(static_cast<size_t>(kInserts) * (kUser + 3));
    for (auto& b : keys) b = static_cast<unsigned char>(rng());
    auto key = [&](long i) { return keys.data() + static_cast<size_t>(i) * (kUser + 3); };

    // Reset after the create and open, and read before the flush, so that the counts cover the
    // insertions alone.
    file_reset_counts();
    auto t = Clock::now();
    for (long i = 0; i < kInserts; ++i)
        if (lioInsert(h, key(i), static_cast<int32_t>(i + 1)) != i + 1) return 2;
    const double insertNs = nsPer(t, kInserts);
    const FileCounts c = file_counts();
    t = Clock::now();
    if (lioFlush(h) != 0) return 3;
    const double flushMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();

    unsigned char out[kUser];
    std::uniform_int_distribution<long> pick(0, kInserts - 1);
    t = Clock::now();
    // Each key drawn was inserted above, so a result of 0 or less ends the run. The random draw is
    // part of the time measured.
    for (long i = 0; i < kOps; ++i)
        if (lioSearch(h, key(pick(rng))) <= 0) return 4;
    const double searchNs = nsPer(t, kOps);
    t = Clock::now();
    for (long i = 0; i < kOps; ++i)
        if (lioSrPrtl(h, key(pick(rng)), out) <= 0) return 5;
    const double partialNs = nsPer(t, kOps);
    // Sets the starting place for the steps, untimed. 100,000 steps forward stay well inside the
    // million entries, and the lioPrev loop then walks the same stretch back, so it must follow
    // the lioNext loop.
    lioFirst(h, out);
    t = Clock::now();
    for (long i = 0; i < kOps; ++i)
        if (lioNext(h, out) <= 0) return 6;
    const double nextNs = nsPer(t, kOps);
    t = Clock::now();
    for (long i = 0; i < kOps; ++i)
        if (lioPrev(h, out) <= 0) return 7;
    const double prevNs = nsPer(t, kOps);
    t = Clock::now();
    for (long i = 0; i < kOps; ++i) {
        if (lioFirst(h, out) <= 0) return 8;
        if (lioLast(h, out) <= 0) return 8;
    }
    // Each round makes two calls, hence 200,000 operations.
    const double endsNs = nsPer(t, 2 * kOps);
    const IRec* f = lioIRec(h);
    // Copied out while the index is still open, since f comes from its handle.
    const int32_t nodes = f->recsUsed;
    if (lioClose(h) != 0) return 9;

    std::printf("index of %ld random %d-byte keys with duplicates: %d nodes\n", kInserts, kUser, nodes);
    std::printf("lioInsert   %9.0f ns/op   file reads/insert %.2f   writes/insert %.2f   (flush %.1f ms)\n", insertNs,
                static_cast<double>(c[FileOp::Read]) / kInserts, static_cast<double>(c[FileOp::Write]) / kInserts,
                flushMs);
    std::printf("lioSearch   %9.0f ns/op\n", searchNs);
    std::printf("lioSrPrtl   %9.0f ns/op\n", partialNs);
    std::printf("lioNext     %9.0f ns/op\n", nextNs);
    std::printf("lioPrev     %9.0f ns/op\n", prevNs);
    std::printf("lioFirst/Last %7.0f ns/op\n", endsNs);
    file_delete(name.c_str());

    double ownNs = 0;
    for (int run = 0; run < 3; ++run) {
        isam::Isam db;
        db.ownIndexes = true;
        if (lioCreatIn(db, dir, "OWN.nx0", kUser, 0, 1) != 0) return 10;
        const int16_t o = lioOpenIn(db, dir, "OWN.nx0");
        if (o < 0) return 10;
        t = Clock::now();
        for (long i = 0; i < kInserts; ++i)
            if (lioInsert(db, o, key(i), static_cast<int32_t>(i + 1)) != i + 1) return 11;
        const double ns = nsPer(t, kInserts);
        if (lioClose(db, o) != 0) return 12;
        // The first run sets the figure, as the starting 0 would win every min: 900, 850 and 870
        // give 850.
        ownNs = run == 0 ? ns : std::min(ownNs, ns);
        file_delete((std::string(dir) + "/OWN.nx0").c_str());
    }
    std::printf("lioInsert into an index kept in memory %9.0f ns/op\n", ownNs);
    rmdir(dir);
    return 0;
}
