#pragma once
// The repair of one mail set, whichever front end asks for it: the lenient open of the record
// file, the record count, the rethreading of the deleted-record chain, the index rebuild and
// the write-back of the header. Every message and step goes to the output interface
// (output.h); nothing here reads a global of the menu or changes the working directory.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/core/jobs.h"
#include "app/core/mailset.h"
#include "app/core/output.h"
#include "btree/isam.h"

// Every message of the repair is built in a buffer of this size. It is wider than the 40
// characters a message was once limited to, so that a count or a name of any size is shown whole.
constexpr int kMessageSize = 128;

struct BuildsAhead;  // app/core/builds_ahead.h

// What one repair works on. Two repairs with two library instances share nothing.
struct RepairInputs {
    isam::Isam& db;  // the file library's instance the repair opens its files in
    // The record file: "MAIL.DT", or with its folder "/srv/mail/MAILBOX-2026.DT". The header's
    // fileName and the index files' names hold the last component alone, as for a repair run
    // inside that folder; the folder is limited only by the system.
    std::string path;
    RepairOutput& report;
    // The run's threads, when the indexes may be built side by side
    // (app/core/parallel_build.h); without it they are built one at a time on the calling
    // thread, which the file seam's faults and counts (per thread) then see whole. The menu and
    // in-process callers leave it.
    JobBudget* jobs = nullptr;
    // Index builds its caller started before its check (start_builds_ahead): taken when the
    // record file is as they found it, else given up. Without them, or when they are given up,
    // the builds start after the repair's own checks, as always.
    BuildsAhead* ahead = nullptr;
};

enum class RepairStatus {
    Repaired,  // every step completed and the header was written back
    Failed,    // a step failed and said so through the report
    Fatal,     // record 1's index count is unreasonable and the report asked for the stop: the
               // program ends with status 255, the record file not closed
    Stopped,   // the report asked to stop (stop_requested) and the repair ended at a record: the
               // record file is marked as not closed cleanly, its header was not written back,
               // the index being built is left with its modified flag, and the stop was reported
};

RepairStatus repair_mail_file(const RepairInputs& in);

// What the repair of the record file at path would refuse before it writes for the set's own
// content (the evidence against its header or record 1, what the format reaches), worked out in
// db without writing or locking; the folder is not probed for room or for a file to be made in
// it. Empty when the repair would go ahead on that content, else the reason the command line
// gives.
std::string repair_refusal(isam::Isam& db, const std::string& path);

// The steps, for the tests that drive one on a record file open in db.

// The number of whole record slots after the header, or -1 when the end cannot be found, the
// record length is not positive or the slots are more than an int32_t counts.
int32_t count_records(isam::Isam& db, int16_t handle);
// A step's result when the report asked to stop (stop_requested) before one of its records.
constexpr int kRepairStopped = -3;
// Rebuilds the chain of deleted records from their markers; the number found, -1, or
// kRepairStopped.
int32_t rethread_delete_list(isam::Isam& db, int16_t handle, RepairOutput& out);
// rebuild_indexes' result when the report asked to stop at an unreasonable index count.
constexpr int kRepairFatal = -2;
// Recreates every index that record 1 defines, beside the record file and named after its
// fileName; 0, -1 after an error box, kRepairFatal, or kRepairStopped. With jobs, up to as many
// indexes are built at once as the budget has threads free; the messages and the files are the
// same, and the report's stop is asked for between the builds' records on the calling thread.
int rebuild_indexes(isam::Isam& db, int16_t handle, RepairOutput& out, JobBudget* jobs = nullptr);
// Recreates the index file `name` in `folder` ("" for the current one) from the live records;
// 0, -1 after an error box, or kRepairStopped when the report asked to stop (the index file's
// slot given back unwritten). A build beside others is given stop: once it is set, the build
// ends at the next record, as a failure without a message, its index file given back unclosed.
//
// Given madeWhen, the index is built in memory alone, the old index file left as it is: once
// every record is in, madeWhen is asked whether the file is to be made. False gives everything
// back, nothing written or told (-1); true deletes the old file, makes the new one and closes it
// as always. The instance must own its indexes and number its descriptors from a base.
int build_index(isam::Isam& db, int16_t handle, const std::string& folder, const std::string& name,
                const IndexDefinition& def, RepairOutput& out, const std::atomic<bool>* stop = nullptr,
                const std::function<bool()>* madeWhen = nullptr);
