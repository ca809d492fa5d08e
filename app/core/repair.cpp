#include "app/core/repair.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/core/builds_ahead.h"
#include "app/core/mailset.h"
#include "app/core/parallel_build.h"
#include "app/core/strings.h"
#include "app/core/vet.h"
#include "btree/btree.h"
#include "btree/isam.h"
#include "btree/layout.h"
#include "btree/system.h"
#include "platform/files/dosfile.h"
#include "platform/files/folders.h"
#include "platform/files/lock.h"

namespace {

// The record and deleted-record layouts are the file library's (btree/layout.h).
using layout::get16;
using layout::isDeleted;
using layout::kDeletedLink;
using layout::kDeletedMin;
using layout::kHeaderSize;
using layout::put32;

constexpr int kKeyBufSize = 20;
constexpr int kProgressEvery = 25;

// The messages of one step, each built in its own buffer and handed to the report.
class Say {
public:
    explicit Say(RepairOutput& out) : out_(out) {}
    const char* format(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text_, sizeof text_, fmt, ap);
        va_end(ap);
        return text_;
    }
    // The error of a step that failed here: the last failing file call of this thread is its
    // cause.
    void error(const char* text) { error(text, file_last_failure()); }
    void error(const std::string& text) { error(text.c_str()); }
    void error(const char* text, const FileFailure& cause) { out_.error(1, &text, cause); }
    // A step's event, with the message shown beside it (a Step box unless told otherwise).
    void event(RepairStep step, StepPhase phase, int index = -1, int64_t count = 0, const char* text = nullptr,
               MessageKind kind = MessageKind::Step) {
        // A message told: a file call that failed before it is the cause of no error after it.
        if (text != nullptr && kind != MessageKind::Progress) file_clear_failure();
        out_.step({step, phase, index, count}, kind, text);
    }
    void progress(const char* text, int32_t done, int32_t total) {
        out_.message(MessageKind::Progress, text, done, total);
    }
    RepairOutput& out() { return out_; }

private:
    RepairOutput& out_;
    char text_[kMessageSize];
};

// Record buffers are never shorter than a marker and its link, so that the marker test of a
// short record reads zeros rather than past the buffer.
size_t record_buffer_size(int16_t reclen) { return static_cast<size_t>(reclen < kDeletedMin ? kDeletedMin : reclen); }

// The records of a scan, read in runs with one call of the library each, handed out one by one
// in ascending order. A run reaches from a record to the one before the next step of the
// progress (kProgressEvery): its read is made where a read of its first record alone was made,
// just after the progress message, so a failing read is told (and asked about) at the same
// point of the scan. A record that a run could not reach is not read again: the failure has
// been told, to the hook too, and the scan fails on that record.
class RecordRuns {
public:
    RecordRuns(isam::Isam& db, int16_t handle, int16_t reclen, int32_t last)
        : db_(db), handle_(handle), reclen_(reclen), last_(last),
          run_(static_cast<size_t>(kProgressEvery) * static_cast<size_t>(std::max<int16_t>(reclen, 1))),
          padded_(record_buffer_size(reclen), 0) {}

    // Record n's bytes (record_buffer_size(reclen) of them may be read), or null when it could
    // not be read.
    unsigned char* get(int32_t n) {
        if (n < first_ || n >= first_ + got_) {
            if (stopped_ && n == first_ + got_) return nullptr;
            const int32_t want = std::min<int32_t>(kProgressEvery - n % kProgressEvery, last_ - n + 1);
            if (want < 1) return nullptr;
            first_ = n;
            got_ = lioReadRun(db_, handle_, n, want, run_.data());
            stopped_ = got_ < want;
            if (got_ == 0) return nullptr;
        }
        unsigned char* at = run_.data() + static_cast<size_t>(n - first_) * static_cast<size_t>(reclen_);
        if (reclen_ >= kDeletedMin) return at;
        // A record shorter than the marker and its link is read through a buffer padded with
        // zeros, as one read alone gives it.
        std::memcpy(padded_.data(), at, static_cast<size_t>(reclen_));
        return padded_.data();
    }

private:
    isam::Isam& db_;
    int16_t handle_;
    int16_t reclen_;
    int32_t last_;
    std::vector<unsigned char> run_;
    std::vector<unsigned char> padded_;
    int32_t first_ = 0;
    int32_t got_ = 0;
    bool stopped_ = false;
};

std::string upper(const std::string& s) {
    std::string u = s;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// folder/name, or name alone for the current folder.
std::string in_folder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A repair that stops part way gives the slot back without writing the header, so that the
// flag on disk tells the next open what happened and later repairs still find a free slot.
void abandon_file(isam::Isam& db, int16_t handle) { lioRelease(db, handle); }

// The record file's name as its header stores it, which the index files are named after.
std::string stored_name(const IRec& hdr) { return std::string(hdr.fileName, strnlen(hdr.fileName, kFileNameSize - 1)); }

// The name index file `name` (named after the stored name) is created under: the record file's
// base as it is spelled in the folder, which the name typed may give in another letter case
// ("mail" for MAIL.DT: MAIL.nx0, not mail.nx0 beside it), and the extension as given. The index
// is then opened under `name`, so that the header written back holds it, as the DOS version
// stored it.
std::string spelled_like_record_file(const IRec& record, const std::string& name) {
    const std::string stored = stored_name(record);
    char found[kMaxResolvedPath];
    if (!file_resolve(in_folder(record.folder, stored).c_str(), found, sizeof found)) return name;
    std::string leaf = found;
    const size_t slash = leaf.find_last_of('/');
    if (slash != std::string::npos) leaf.erase(0, slash + 1);
    const size_t dot = leaf.find_last_of('.'), ext = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0 || ext == std::string::npos || leaf.size() != stored.size() ||
        !same_name_ignoring_case(leaf.substr(0, dot), name.substr(0, ext)))
        return name;
    return leaf.substr(0, dot) + name.substr(ext);
}

// A build for each index that defs defines, named after the stored name.
std::vector<IndexBuild> index_builds(const std::string& stored, const DefinitionList& defs) {
    std::vector<IndexBuild> builds;
    for (size_t d = 0; d < defs.defined; ++d)
        builds.push_back({index_name_from_record_file(stored, defs.entries[d].k), &defs.entries[d]});
    return builds;
}

// Bytes an index of `live` keys of keylen bytes may take: its header and nodes at the lowest
// fill the tree keeps (7 of 14 entries), with the 3-byte suffix of duplicates on each key.
int64_t index_estimate(int64_t live, int16_t keylen) {
    const int64_t node = layout::nodeLength(keylen + layout::kDupSuffix);
    const int64_t nodes = live / layout::kMinEntries + 2;
    return kHeaderSize + nodes * node;
}

struct Refusal {
    const char* message;  // the menu's box
    std::string reason;   // what the command line adds
};

// What the repair will need, checked before it writes anything: each index file of record 1
// can be created in its folder, and the folder's file system has room for them all. The
// definitions the rebuild would refuse are left to it, to fail there as always.
bool preflight(isam::Isam& db, int16_t handle, int32_t slots, Refusal& no) {
    IRec* hdr = lioIRec(db, handle);
    const int16_t reclen = hdr->recLen;
    if (reclen < 2 || slots < 1) return true;
    std::vector<unsigned char> rec(record_buffer_size(reclen), 0);
    if (lioRead(db, handle, 1, rec.data()) != reclen) return true;
    const DefinitionList defs = read_definitions(rec.data(), reclen);
    if (defs.state != DefinitionsState::Sound) return true;
    const std::string stored = stored_name(*hdr);
    const std::string folder = hdr->folder;
    const std::string shownFolder = folder.empty() ? "the current folder" : "the folder " + folder;
    int64_t needed = 0, freed = 0;
    bool any = false;
    for (size_t d = 0; d < defs.defined; ++d) {
        const IndexDefinition& def = defs.entries[d];
        if (!def.fault.empty() || !def.creatable()) continue;
        const std::string name = index_name_from_record_file(stored, def.k);
        if (name.empty()) return true;
        any = true;
        needed += index_estimate(slots, def.keylen);
        const std::string path = in_folder(folder, name);
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                no = {"Index creation failed!", name + " is not a regular file"};
                return false;
            }
            freed += static_cast<int64_t>(st.st_size);
        }
    }
    if (!any) return true;
    if (const int err = file_probe_create(folder.c_str()); err != 0) {
        no = {"Index creation failed!",
              "the index files cannot be created in " + shownFolder + ": " + std::strerror(err)};
        return false;
    }
    const int64_t room = file_free_space(folder.c_str());
    if (room >= 0 && room + freed < needed) {
        no = {"Index creation failed!", "not enough free space in " + shownFolder + " for the indexes: about " +
                                            std::to_string(needed) + " bytes needed, " +
                                            std::to_string(room + freed) + " available"};
        return false;
    }
    return true;
}

// What the format can reach, checked before anything is written: every slot must lie where a
// record's 32-bit position reaches, or the rethread fails part way; and every live record must
// have a number an index entry's 24 bits hold, or the index builds fail once the old index
// files are gone. The slots past that number are read (there are some only in a file of more
// than 16 million slots); a read failure among them is left to the rethread, which tells it.
bool within_reach(isam::Isam& db, int16_t handle, int32_t slots, Refusal& no) {
    const IRec* hdr = lioIRec(db, handle);
    const int16_t reclen = hdr->recLen;
    if (slots < 1) return true;
    const int64_t lastAt = kHeaderSize + (int64_t{slots} - 1) * reclen;
    if (lastAt > 0x7FFFFFFF) {
        no = {"File too large to rebuild.",
              format("its %ld record slots of %d bytes reach past the 2 GiB a record's position can address",
                     static_cast<long>(slots), reclen)};
        return false;
    }
    const auto highest = static_cast<int32_t>(layout::kMaxNodeNumber);
    if (slots <= highest) return true;
    RecordRuns records(db, handle, reclen, slots);
    for (int32_t n = highest + 1; n <= slots; ++n) {
        const unsigned char* rec = records.get(n);
        if (rec == nullptr) return true;
        if (isDeleted(rec)) continue;
        no = {"File too large to rebuild.",
              format("record %ld is live, and an index holds record numbers up to %ld only", static_cast<long>(n),
                     static_cast<long>(highest))};
        return false;
    }
    return true;
}

// A repair the report asked to stop: the record file is left marked as not closed cleanly (when
// nothing was written to it yet, record 1 is written back as it stands, which sets the flag on
// disk), its slot is given back without the header, and the stop is reported.
RepairStatus stop_repair(isam::Isam& db, int16_t handle, RepairOutput& out) {
    out.close_box();
    IRec* hdr = lioIRec(db, handle);
    if (hdr != nullptr && hdr->modified == 0 && hdr->recLen > 0) {
        std::vector<unsigned char> rec(record_buffer_size(hdr->recLen), 0);
        if (lioRead(db, handle, 1, rec.data()) == hdr->recLen) lioWrite(db, handle, 1, rec.data());
    }
    abandon_file(db, handle);
    const char* lines[2] = {"Repair stopped.", "Rebuild the file again to finish."};
    out.error(2, lines, file_last_failure());
    return RepairStatus::Stopped;
}

// Starts the builds of every index record 1 defines when helpers can be had for them all. The
// rethread writes only the links of deleted records, so a record 1 that is not deleted reads the
// same after it; anything unusual (a record 1 that cannot be read, is deleted, or whose
// definitions the rebuild refuses) leaves the builds to the rebuild, after the rethread.
// With in_memory the builds keep their indexes in memory (SideBySideBuilds::start).
void start_early_builds(isam::Isam& db, int16_t handle, JobBudget& jobs, BuildsAhead& early, bool in_memory = false) {
    IRec* hdr = lioIRec(db, handle);
    if (hdr == nullptr || hdr->recLen < 2) return;
    std::vector<unsigned char> rec(record_buffer_size(hdr->recLen), 0);
    bool read = false;
    {
        // The setup's file calls are not the repair's: a failure among them is the rebuild's to find.
        const FailureKept kept;
        read = lioRead(db, handle, 1, rec.data()) == hdr->recLen;
    }
    if (!read || isDeleted(rec.data())) return;
    early.defs = read_definitions(rec.data(), hdr->recLen);
    if (early.defs.state != DefinitionsState::Sound || early.defs.defined < 2) return;
    const std::string stored = stored_name(*hdr);
    if (index_name_from_record_file(stored, 0).empty()) return;
    early.builds = index_builds(stored, early.defs);
    early.record1 = std::move(rec);
    if (!early.side.start(db, handle, hdr->folder, early.builds, jobs, true, in_memory)) early.record1.clear();
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the builds started before the check may be taken by the repair of db's record file,
// open as handle under the repair's lock: the same file, not changed since they started, its
// descriptor shown as theirs assumed, and the same ownership for the new files. Record 1 is
// compared after the rethread, as for the builds started beside it (rebuild_indexes).
bool builds_ahead_hold(const BuildsAhead& ahead, isam::Isam& db, int16_t handle) {
    if (!ahead.side.started()) return false;
    const IRec* hdr = lioIRec(db, handle);
    struct stat now {};
    return hdr != nullptr && ::fstat(handle_fd(hdr), &now) == 0 && same_file(now, ahead.file) &&
           hdr->shown == ahead.shown && db.newFiles == ahead.newFiles;
}

}  // namespace

int32_t count_records(isam::Isam& db, int16_t handle) {
    IRec* hdr = lioIRec(db, handle);
    if (hdr == nullptr || hdr->recLen <= 0) return -1;
    // The end is found by seeking there, as every transfer goes through the file layer.
    int64_t length = file_seek(handle_fd(hdr), 0, SEEK_END);
    if (length < 0) return -1;
    // More slots than a count holds is no count either: cut down, it would be a small one.
    const int64_t slots = (length - kHeaderSize) / hdr->recLen;
    if (slots > INT32_MAX) return -1;
    return static_cast<int32_t>(slots);
}

int32_t rethread_delete_list(isam::Isam& db, int16_t handle, RepairOutput& out) {
    Say say(out);
    say.event(RepairStep::Rethread, StepPhase::Started, -1, 0, "Rethreading delete list.");
    auto fail = [&] {
        say.event(RepairStep::Rethread, StepPhase::Failed);
        return -1;
    };
    IRec* hdr = lioIRec(db, handle);
    // A record too short for the marker and its link cannot be part of a chain.
    if (hdr == nullptr || hdr->recLen < kDeletedMin) return fail();
    const int16_t reclen = hdr->recLen;
    RecordRuns records(db, handle, reclen, hdr->recsUsed);

    int32_t deleted = 0;
    int32_t last = 0;
    for (int32_t n = 1; n <= hdr->recsUsed; ++n) {
        if (n % kProgressEvery == 0)
            say.progress(say.format("Processing: %ld", static_cast<long>(n)), n, hdr->recsUsed);
        if (out.stop_requested()) return kRepairStopped;
        unsigned char* rec = records.get(n);
        if (rec == nullptr) return fail();
        if (!isDeleted(rec)) continue;
        put32(rec + kDeletedLink, last);
        last = n;
        ++deleted;
        if (lioWrite(db, handle, n, rec) != reclen) return fail();
    }
    hdr->freeHead = last;
    say.event(RepairStep::Rethread, StepPhase::Ended, -1, deleted,
              say.format("Done.  %ld deleted records in file.", static_cast<long>(deleted)), MessageKind::Box);
    return deleted;
}

namespace {

// The build of one index between its Started and its end: 0 once its Ended event is told, -1
// after its error boxes, or kRepairStopped.
int build_index_file(isam::Isam& db, int16_t handle, const std::string& folder, const std::string& name,
                     const IndexDefinition& def, RepairOutput& out, const std::atomic<bool>* stop,
                     const std::function<bool()>* madeWhen) {
    Say say(out);
    IRec* hdr = lioIRec(db, handle);
    if (hdr == nullptr) return -1;
    const int16_t reclen = hdr->recLen;
    if (!def.fault.empty()) {
        say.error(def.fault);
        return -1;
    }

    const std::string path = in_folder(folder, name);
    int16_t ndx = -1;
    if (madeWhen != nullptr) {
        const std::string spelled = spelled_like_record_file(*hdr, name);
        ndx = lioCreatInMemory(db, folder.c_str(), spelled.c_str(), name.c_str(), def.keylen, def.type, 1);
        if (ndx == -1) {
            say.error("Index creation failed!");
            return -1;
        }
    } else {
        if (exist(path.c_str())) file_delete(path.c_str());
        if (lioCreatIn(db, folder.c_str(), spelled_like_record_file(*hdr, name).c_str(), def.keylen, def.type, 1) ==
            -1) {
            say.error("Index creation failed!");
            return -1;
        }
        ndx = lioOpenIn(db, folder.c_str(), name.c_str());
        if (ndx == -1) {
            say.error("Index file open failed!");
            return -1;
        }
    }

    // From here a failure gives the index's slot back without writing its header: the file is
    // incomplete, and the modified flag its first node write left on disk says so.
    unsigned char key[kKeyBufSize] = {0};
    int32_t progress = 2;
    const int32_t slots = count_records(db, handle);
    // A length that cannot be found is no count: an empty index built from it would be a lie.
    if (slots < 0) {
        say.error("Record count failed.");
        lioRelease(db, ndx);
        return -1;
    }
    RecordRuns records(db, handle, reclen, slots);
    for (int32_t n = 2; n <= slots; ++n) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            lioRelease(db, ndx);
            return -1;
        }
        if (n % kProgressEvery == 0)
            say.progress(say.format("Building index %s: %ld", name.c_str(), static_cast<long>(progress)), n, slots);
        if (out.stop_requested()) {
            lioRelease(db, ndx);
            return kRepairStopped;
        }
        const unsigned char* rec = records.get(n);
        if (rec == nullptr) {
            say.error(say.format("Read failed on record #%ld", static_cast<long>(n)));
            lioRelease(db, ndx);
            return -1;
        }
        if (isDeleted(rec)) continue;
        ++progress;
        std::memcpy(key, rec + def.start, std::min<size_t>(static_cast<size_t>(def.keylen), sizeof key));
        if (lioInsert(db, ndx, key, n) == -1) {
            say.error(say.format("Insert failed on record %ld.", static_cast<long>(n)));
            lioRelease(db, ndx);
            return -1;
        }
    }
    if (madeWhen != nullptr) {
        if (!(*madeWhen)()) {
            lioRelease(db, ndx);
            return -1;
        }
        if (exist(path.c_str())) file_delete(path.c_str());
        const int16_t made = lioMakeFile(db, ndx);
        if (made != 0) {
            say.error(made == -1 ? "Index creation failed!" : "Index file open failed!");
            lioRelease(db, ndx);
            return -1;
        }
    }
    if (lioClose(db, ndx) == -1) {
        say.error("Index close failed!");
        lioRelease(db, ndx);
        return -1;
    }
    say.event(RepairStep::BuildIndex, StepPhase::Ended, def.k, progress - 2,
              say.format("Built index %s: %ld", name.c_str(), static_cast<long>(progress - 2)));
    return 0;
}

}  // namespace

int build_index(isam::Isam& db, int16_t handle, const std::string& folder, const std::string& name,
                const IndexDefinition& def, RepairOutput& out, const std::atomic<bool>* stop,
                const std::function<bool()>* madeWhen) {
    Say say(out);
    say.event(RepairStep::BuildIndex, StepPhase::Started, def.k);
    const int rc = build_index_file(db, handle, folder, name, def, out, stop, madeWhen);
    if (rc == -1) say.event(RepairStep::BuildIndex, StepPhase::Failed, def.k);
    return rc;
}

namespace {

// The rebuild, with the builds started before the rethread when there are any.
int rebuild_indexes(isam::Isam& db, int16_t handle, RepairOutput& out, JobBudget* jobs, BuildsAhead* early) {
    Say say(out);
    say.event(RepairStep::Definitions, StepPhase::Started);
    // The definitions cannot be had: the error box, then the step's end.
    auto fail = [&](const std::string& text) {
        say.error(text);
        say.event(RepairStep::Definitions, StepPhase::Failed);
        return -1;
    };
    IRec* hdr = lioIRec(db, handle);
    if (hdr == nullptr) {
        say.event(RepairStep::Definitions, StepPhase::Failed);
        return -1;
    }
    const int16_t reclen = hdr->recLen;
    if (reclen < 2) return fail("ISAM header read failed!");
    std::vector<unsigned char> rec(record_buffer_size(reclen), 0);
    if (lioRead(db, handle, 1, rec.data()) != reclen) return fail("ISAM header read failed!");
    const DefinitionList defs = read_definitions(rec.data(), reclen);
    if (defs.state == DefinitionsState::Unreasonable) {
        fail(unreasonable_count_message(defs.count));
        return out.unreasonable_index_count() ? kRepairFatal : -1;
    }
    // Definitions that do not fit in record 1 cannot be read.
    if (defs.state == DefinitionsState::DoesNotFit) return fail("ISAM header read failed!");
    // The index files lie beside the record file and are named after its fileName.
    const std::string stored = stored_name(*hdr);
    const std::string folder = hdr->folder;
    if (index_name_from_record_file(stored, 0).empty()) return fail("Root file name not ISAM file (?)");
    say.event(RepairStep::Definitions, StepPhase::Ended, -1, defs.count,
              say.format("ISAM Index build: %d indices defined.", defs.count));

    if (early != nullptr && early->side.started()) {
        // Started from this same record 1: their messages are told now, after the rethread's.
        if (rec == early->record1) {
            BuildFailure failed;
            const SideBySide done = early->side.finish(out, failed);
            if (done == SideBySide::Built) return 0;
            if (done == SideBySide::Stopped) return kRepairStopped;
            if (done == SideBySide::Failed) {
                say.error(say.format("Index build failed on index %d", early->defs.entries[failed.index].k),
                          failed.cause);
                return -1;
            }
        }
        early->side.abandon();
    }
    if (jobs != nullptr && defs.defined > 1) {
        BuildFailure failed;
        const SideBySide done = build_side_by_side(db, handle, folder, index_builds(stored, defs), out, *jobs, failed);
        if (done == SideBySide::Built) return 0;
        if (done == SideBySide::Stopped) return kRepairStopped;
        if (done == SideBySide::Failed) {
            say.error(say.format("Index build failed on index %d", defs.entries[failed.index].k), failed.cause);
            return -1;
        }
    }
    // The pages the rethreading changed are put on their way to the disk first, so that the
    // system writes them while the indexes are built and the close's sync finds them written.
    // A failure has asked the hook; its pages stay for the close to try again and report.
    if (defs.defined > 0) file_write_ahead(handle_fd(hdr), INT64_MAX);
    for (size_t d = 0; d < defs.defined; ++d) {
        const IndexDefinition& def = defs.entries[d];
        const int rc = build_index(db, handle, folder, index_name_from_record_file(stored, def.k), def, out);
        if (rc == kRepairStopped) return kRepairStopped;
        if (rc == -1) {
            say.error(say.format("Index build failed on index %d", def.k));
            return -1;
        }
    }
    return 0;
}

}  // namespace

int rebuild_indexes(isam::Isam& db, int16_t handle, RepairOutput& out, JobBudget* jobs) {
    return rebuild_indexes(db, handle, out, jobs, nullptr);
}

std::string repair_refusal(isam::Isam& db, const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const FolderAnchor anchor(folder);
    const FailureKept kept;
    const int16_t handle = lioBadOpenIn(db, folder.c_str(), leaf.c_str());
    if (handle == -1) return "";  // the repair tells it in its own words
    std::string why;
    if (const int32_t slots = count_records(db, handle); slots >= 0) {
        const size_t dot = path.find_last_of('.');
        const std::string base = dot == std::string::npos || dot <= slash + 1 ? path : path.substr(0, dot);
        WriteRefusal vetted;
        Refusal no;
        if (!vet_before_writing(db, handle, slots, base, vetted))
            why = vetted.reason.empty() ? vetted.message : vetted.reason;
        else if (!within_reach(db, handle, slots, no))
            why = no.reason.empty() ? no.message : no.reason;
    }
    lioRelease(db, handle);
    return why;
}

RepairStatus repair_mail_file(const RepairInputs& in) {
    isam::Isam& db = in.db;
    RepairOutput& out = in.report;
    Say say(out);
    const size_t slash = in.path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : in.path.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? in.path : in.path.substr(slash + 1);
    const std::string shown = upper(leaf);

    // What failed before the repair (its caller's check) is the cause of none of its errors.
    file_clear_failure();
    // The set's folder is reached through one descriptor for the whole repair.
    const FolderAnchor anchor(folder);
    if (!exist(in.path.c_str())) {
        say.error(say.format("File doesn't exist:  %s", shown.c_str()));
        return RepairStatus::Failed;
    }
    const int16_t handle = lioBadOpenIn(db, folder.c_str(), leaf.c_str());
    if (handle == -1) {
        say.error("lioBadOpen() failed badly...can't continue.");
        return RepairStatus::Failed;
    }
    // Another run repairing or checking the same file would see it half rewritten.
    IRec* hdr = lioIRec(db, handle);
    if (file_lock(handle_fd(hdr), LockMode::Exclusive) != LockResult::Taken) {
        say.error("File is in use by another program.");
        abandon_file(db, handle);
        return RepairStatus::Failed;
    }
    // A record file that another name reaches too (perhaps another user's mail elsewhere) is
    // never written, whatever was seen under its name before it was opened.
    if (struct stat st; ::fstat(handle_fd(hdr), &st) == 0 && st.st_nlink > 1) {
        out.refused("File has other names.",
                    other_names_text(shown, static_cast<long>(st.st_nlink)) + "; nothing was written");
        abandon_file(db, handle);
        return RepairStatus::Failed;
    }
    // The index files built anew take the record file's mode and, for root, its owner.
    db.newFiles = file_ownership_of(handle_fd(hdr));
    if (hdr->recLen <= 0) {
        say.error(say.format("Bad record length (%d)", hdr->recLen));
        abandon_file(db, handle);
        return RepairStatus::Failed;
    }
    say.event(RepairStep::Count, StepPhase::Started);
    const int32_t slots = count_records(db, handle);
    // A failed seek is no count: the repair stops before it writes anything.
    if (slots < 0) {
        say.event(RepairStep::Count, StepPhase::Failed);
        say.error("Record count failed.");
        abandon_file(db, handle);
        return RepairStatus::Failed;
    }
    say.event(RepairStep::Count, StepPhase::Ended, -1, slots);
    // A header or a record 1 that the set's own evidence contradicts, or that cannot be used, is
    // refused before anything is written: a repair never leaves a set worse than it found it.
    WriteRefusal vetted;
    const size_t dot = in.path.find_last_of('.');
    const std::string base = dot == std::string::npos || dot <= slash + 1 ? in.path : in.path.substr(0, dot);
    if (!vet_before_writing(db, handle, slots, base, vetted)) {
        out.refused(vetted.message.c_str(), vetted.reason);
        abandon_file(db, handle);
        // The menu ends the program after an unreasonable index count's box, as it always has.
        if (vetted.unreasonableCount && out.unreasonable_index_count()) return RepairStatus::Fatal;
        return RepairStatus::Failed;
    }
    Refusal no;
    if (!within_reach(db, handle, slots, no) || !preflight(db, handle, slots, no)) {
        out.refused(no.message, no.reason);
        abandon_file(db, handle);
        return RepairStatus::Failed;
    }
    hdr->recsUsed = slots;
    char count[kMessageSize];
    std::snprintf(count, sizeof count, "File contains %ld records.", static_cast<long>(slots));

    const char line[] = "Rebuilding file:          ";
    std::vector<char> first(sizeof line + shown.size() + 1);
    std::memcpy(first.data(), line, sizeof line);
    rtrunc(repnull(shown.c_str(), first.data(), 18));
    const char* box[3] = {first.data(), " ", count};
    file_clear_failure();
    out.open_box(3, box);

    // With helpers to be had, the index builds start now and run beside the rethread.
    // Builds started before the check are taken when the record file is as they found it; else
    // they go, and with helpers to be had the builds start now.
    BuildsAhead own;
    const bool taken = in.ahead != nullptr && builds_ahead_hold(*in.ahead, db, handle);
    if (!taken && in.ahead != nullptr) in.ahead->side.abandon();
    BuildsAhead& early = taken ? *in.ahead : own;
    if (taken) {
        early.taken = true;
        early.side.write_ahead_of(handle_fd(hdr));
    } else if (in.jobs != nullptr) {
        start_early_builds(db, handle, *in.jobs, early);
    }
    const int32_t deleted = rethread_delete_list(db, handle, out);
    if (deleted < 0) early.side.abandon();
    if (deleted == kRepairStopped) return stop_repair(db, handle, out);
    if (deleted == -1) {
        out.close_box();
        const char* lines[2] = {"Delete list rebuild failed.", "File damaged beyond recovery."};
        out.error(2, lines, file_last_failure());
        abandon_file(db, handle);
        return RepairStatus::Failed;
    }
    hdr->recsUsed = slots - deleted;
    const int built = rebuild_indexes(db, handle, out, in.jobs, &early);
    if (built == kRepairFatal) return RepairStatus::Fatal;
    if (built == kRepairStopped) return stop_repair(db, handle, out);
    if (built == -1) {
        out.close_box();
        say.error("Index rebuild failed!");
        abandon_file(db, handle);
        return RepairStatus::Failed;
    }
    out.close_box();
    // Success is told only once the header is on the disk. A close that fails gives the slot,
    // and with it the lock, back all the same, so that the next repair is not refused.
    say.event(RepairStep::Close, StepPhase::Started);
    if (lioClose(db, handle) == -1) {
        say.error("File close failed!");
        say.event(RepairStep::Close, StepPhase::Failed);
        abandon_file(db, handle);  // the slot and its lock go, or every later repair is refused
        return RepairStatus::Failed;
    }
    say.event(RepairStep::Close, StepPhase::Ended);
    file_clear_failure();
    out.success("File rebuild complete.");
    return RepairStatus::Repaired;
}

bool start_builds_ahead(const std::string& path, int descriptorBase, JobBudget& jobs, BuildsAhead& ahead) {
    if (descriptorBase < 0) return false;
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only a plain file of one name is opened: the check tells of any other, and the repair
    // refuses it.
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_nlink != 1) return false;
    // On a thread of its own, as the builds: the calling thread's file calls stay those of a
    // repair without them, for the file seam that counts and fails them thread by thread.
    auto start = [&] {
        isam::Isam db;
        db.descriptorBase = descriptorBase;
        const int16_t handle = lioBadOpenIn(db, folder.c_str(), leaf.c_str());
        if (handle == -1) return;
        const IRec* hdr = lioIRec(db, handle);
        struct stat now {};
        if (hdr != nullptr && hdr->modified != 0 && ::fstat(handle_fd(hdr), &now) == 0 && S_ISREG(now.st_mode) &&
            now.st_nlink == 1 && now.st_ino == before.st_ino && now.st_dev == before.st_dev) {
            db.newFiles = file_ownership_of(handle_fd(hdr));
            start_early_builds(db, handle, jobs, ahead, true);
            ahead.file = now;
            ahead.shown = hdr->shown;
            ahead.newFiles = db.newFiles;
        }
        lioRelease(db, handle);
    };
    try {
        std::thread([&] {
            try {
                start();
            } catch (const std::bad_alloc&) {
                ahead.side.abandon();  // not enough memory to start them: nothing was written
            }
        }).join();
    } catch (const std::system_error&) {
        return false;  // no thread to be had: the builds start after the check, as always
    }
    return ahead.side.started();
}
