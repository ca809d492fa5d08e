// The fault sweep: a command-line repair of a small damaged set with the n-th call of one kind
// (read, write, seek, sync, open, close, unlink, lock, and the page cache's real transfers:
// fill and write-back) failed, for every n the repair makes, with EIO and, for writes, ENOSPC
// as well. After each fault: a repair that says it completed leaves a set that checks clean; a
// record file marked closed cleanly belongs to a set that checks clean; a second repair without
// faults fixes the set; and no live record has changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/check/check.h"
#include "btree/btree.h"
#include "btree/layout.h"
#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using apptest::Files;
using apptest::files_in;

using testsupport::kHdr;
using testsupport::kOffModified;
constexpr size_t kRec = 100;

void restore(const Files& files) {
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    for (const auto& [name, bytes] : files) {
        std::ofstream out(name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
}

// Live records of the original that differ (or are gone) in the record file now.
int32_t live_records_changed(const std::vector<unsigned char>& original) {
    const std::vector<unsigned char> now = apptest::file_bytes("MAIL.DT");
    int32_t changed = 0;
    for (size_t at = kHdr; at + kRec <= original.size(); at += kRec) {
        if (layout::isDeleted(original.data() + at)) continue;
        if (now.size() < at + kRec || !std::equal(original.begin() + static_cast<long>(at),
                                                  original.begin() + static_cast<long>(at + kRec),
                                                  now.begin() + static_cast<long>(at)))
            ++changed;
    }
    return changed;
}

// The record file's header says closed cleanly while the check finds the set damaged. (The
// record file is what the mail system opens first; it refuses one not closed cleanly.)
bool clean_header_on_a_damaged_set(const BaseReport& r) {
    if (r.status() == kStatusClean) return false;
    const std::vector<unsigned char> b = apptest::file_bytes("MAIL.DT");
    return b.size() >= kHdr && apptest::le16(b, kOffModified) == 0;
}

// The library's open-file table is one per process: a run that failed may leave a slot in it,
// which the next trial must not inherit (the second repair of a trial sees it first).
void release_every_slot() {
    for (int h = 0; h < kMaxFiles; ++h) lioRelease(static_cast<int16_t>(h));
}

struct Tally {
    long faults = 0, cleanFailures = 0, tolerated = 0, wrongSuccesses = 0, recordsLost = 0, notFixed = 0;
};

const char* op_name(FileOp op) {
    switch (op) {
        case FileOp::Read: return "read";
        case FileOp::Write: return "write";
        case FileOp::Seek: return "seek";
        case FileOp::Flush: return "sync";
        case FileOp::Close: return "close";
        case FileOp::Open: return "open";
        case FileOp::Delete: return "unlink";
        case FileOp::Fill: return "fill";
        case FileOp::WriteBack: return "write-back";
        case FileOp::Lock: return "lock";
        case FileOp::Rename: return "rename";
        case FileOp::MakeFolder: return "mkdir";
        case FileOp::SyncFolder: return "folder sync";
        case FileOp::Owner: return "owner";
        case FileOp::Count: break;
    }
    return "?";
}

class FaultSweep : public apptest::InScratchDir {
protected:
    void TearDown() override {
        file_clear_faults();
        apptest::InScratchDir::TearDown();
    }
};

TEST_F(FaultSweep, EveryFailedCallOfARepairIsAFailureOrHarmlessNeverALie) {
    MailSetShape shape = testsupport::crashed_set(80, 9);
    shape.indexes = {{0, 10, 0}, {10, 4, 1}};
    shape.stale_upper_indexes = true;  // the repair deletes stale spellings: unlink calls
    ASSERT_EQ(make_mail_set(shape), "");
    const Files pristine = files_in(".");
    const std::vector<unsigned char> originalDt = pristine.at("MAIL.DT");

    // The calls a repair makes, kind by kind.
    file_reset_counts();
    ASSERT_EQ(clitest::run({"--repair", "MAIL"}).status, 1);
    const FileCounts made = file_counts();

    Tally tally;
    std::vector<std::string> wrong;
    for (int k = 0; k < static_cast<int>(FileOp::Count); ++k) {
        const auto op = static_cast<FileOp>(k);
        std::vector<int> errs = {EIO};
        if (op == FileOp::Write || op == FileOp::WriteBack) errs.push_back(ENOSPC);
        for (int err : errs) {
            for (long n = 1; n <= made[op]; ++n) {
                restore(pristine);
                file_inject_fault(op, n, err);
                const clitest::Run faulted = clitest::run({"--repair", "MAIL"});
                file_clear_faults();
                ++tally.faults;
                const std::string where = std::string(op_name(op)) + " #" + std::to_string(n) + " " +
                                          (err == EIO ? "EIO" : "ENOSPC") + ": ";
                const bool saidComplete = faulted.out.find("File rebuild complete.") != std::string::npos;

                const BaseReport after = check_base("MAIL");
                bool lie = false;
                if (saidComplete && after.status() != kStatusClean) {
                    lie = true;
                    wrong.push_back(where + "said complete, the check then finds status " +
                                    std::to_string(after.status()) + "\n" + faulted.out);
                }
                if (clean_header_on_a_damaged_set(after)) {
                    lie = true;
                    wrong.push_back(where + "MAIL.DT marked closed cleanly on a damaged set\n" + faulted.out);
                }
                if (faulted.status == 0 || faulted.status == 1) {
                    if (after.status() != kStatusClean) {
                        lie = true;
                        wrong.push_back(where + "status " + std::to_string(faulted.status) + " but the set is damaged");
                    }
                }
                const int32_t lostNow = live_records_changed(originalDt);

                const clitest::Run second = clitest::run({"--repair", "MAIL"});
                const BaseReport fixed = check_base("MAIL");
                const bool isFixed = (second.status == 0 || second.status == 1) && fixed.status() == kStatusClean;
                const int32_t lostAfter = live_records_changed(originalDt);
                release_every_slot();

                if (lostNow > 0 || lostAfter > 0) {
                    tally.recordsLost += std::max(lostNow, lostAfter);
                    wrong.push_back(where + std::to_string(std::max(lostNow, lostAfter)) + " live records changed");
                }
                if (!isFixed) {
                    ++tally.notFixed;
                    wrong.push_back(where + "a second repair without faults did not fix the set:\n" + faulted.out +
                                    "--- second:\n" + second.out);
                }
                if (lie)
                    ++tally.wrongSuccesses;
                else if (faulted.status == 0 || faulted.status == 1)
                    ++tally.tolerated;
                else
                    ++tally.cleanFailures;
            }
        }
    }
    std::printf("fault sweep: calls of one repair:");
    for (int k = 0; k < static_cast<int>(FileOp::Count); ++k)
        std::printf(" %s %ld", op_name(static_cast<FileOp>(k)), made[static_cast<FileOp>(k)]);
    std::printf("\nfault sweep: %ld faults, %ld clean failures, %ld tolerated, %ld wrong successes, %ld records lost, "
                "%ld not fixed by a second repair\n",
                tally.faults, tally.cleanFailures, tally.tolerated, tally.wrongSuccesses, tally.recordsLost,
                tally.notFixed);
    EXPECT_EQ(tally.wrongSuccesses, 0);
    EXPECT_EQ(tally.recordsLost, 0);
    EXPECT_EQ(tally.notFixed, 0);
    for (size_t i = 0; i < wrong.size() && i < 12; ++i) ADD_FAILURE() << wrong[i];
    EXPECT_GT(made[FileOp::Lock], 0) << "the sweep reaches every kind";
    EXPECT_GT(made[FileOp::Delete], 0) << "the sweep reaches every kind";
}

}  // namespace
