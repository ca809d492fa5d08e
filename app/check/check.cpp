// The check: a header, one pass over the record slots in slices side by side, the free chain walked from
// its head against the markers seen in that pass, record 1's definitions, and per index its
// header, its tree and its content compared with the live records' keys.
#include "app/check/check.h"

#include <sys/stat.h>
#include <algorithm>
#include <atomic>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>

#include "app/core/evidence.h"
#include "app/core/jobs.h"
#include "app/core/mailset.h"
#include "app/core/strings.h"
#include "btree/check_content.h"
#include "btree/fingerprint.h"
#include "btree/layout.h"
#include "platform/files/dosfile.h"
#include "platform/files/handle.h"
#include "platform/files/lock.h"

using namespace layout;

namespace {

constexpr int32_t kReadChunk = 1 << 20;
constexpr int kSliceChunks = 8;  // transfers in a slice of the record file one thread reads
constexpr int kExamples = 5;     // record numbers shown in a grouped finding

// "(records 7, 9, 30, ...)" from the first numbers of a group.
std::string examples(const std::vector<int32_t>& recs, size_t total) {
    std::string s = recs.size() == 1 && total == 1 ? "(record " : "(records ";
    for (size_t i = 0; i < recs.size(); ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(recs[i]);
    }
    if (total > recs.size()) s += ", ...";
    return s + ")";
}

void add(FileReport& f, Finding finding) { f.findings.push_back(std::move(finding)); }

// An index file that cannot be read, with the system's reason err when there is one.
Finding unreadable_index(int err) {
    return err != 0 ? make_finding<FindingId::IndexUnreadableWhy>(std::strerror(err))
                    : make_finding<FindingId::IndexUnreadable>();
}

// A transfer of the record file that failed at record, with the system's reason err: the file
// could not be checked.
void add_read_failure(FileReport& dt, int32_t record, int err) {
    dt.error = true;
    add(dt, make_finding<FindingId::ReadFailed>(record, std::strerror(err)));
}

class Group {
public:
    void add(int32_t rec) {
        if (first_.size() < kExamples) first_.push_back(rec);
        ++total_;
    }
    // The records of a group of later records, as if added here one by one.
    void add(const Group& later) {
        for (size_t i = 0; i < later.first_.size() && first_.size() < kExamples; ++i) first_.push_back(later.first_[i]);
        total_ += later.total_;
    }
    // The group's finding: row one for a single record, row many for more.
    template <FindingId One, FindingId Many>
    void report(FileReport& f) const {
        if (total_ == 0) return;
        const std::string shown = examples(first_, total_);
        ::add(f, total_ == 1 ? make_finding<One>(total_, shown) : make_finding<Many>(total_, shown));
    }

private:
    std::vector<int32_t> first_;
    size_t total_ = 0;
};

// The groups of one index's differences, filled range by range in record order.
struct ContentGroups {
    Group noEntry, deleted, absent, wrongKey, extra;
    // Those of a range of later records.
    void add(const ContentGroups& later) {
        noEntry.add(later.noEntry);
        deleted.add(later.deleted);
        absent.add(later.absent);
        wrongKey.add(later.wrongKey);
        extra.add(later.extra);
    }
};
void compare_range(const RecordKeys& records, std::span<const IndexEntry> entries, bool withAbsent,
                   ContentGroups& g);
void report_groups(const ContentGroups& g, FileReport& ix);

// The transfer buffers of the slices, each handed on from a slice that ends to the next one a
// thread starts: the system fills the memory of a buffer once, not again for every slice.
class ChunkPool {
public:
    class Lease {
    public:
        Lease(ChunkPool& pool, size_t size) : pool_(pool), size_(size), bytes_(pool.take(size)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.give_back(std::move(bytes_), size_); }
        unsigned char* data() const { return bytes_.get(); }

    private:
        ChunkPool& pool_;
        size_t size_;
        std::unique_ptr<unsigned char[]> bytes_;
    };

private:
    struct Buffer {
        std::unique_ptr<unsigned char[]> bytes;
        size_t size;
    };
    std::unique_ptr<unsigned char[]> take(size_t size) {
        {
            const std::lock_guard lock(mutex_);
            for (auto b = free_.begin(); b != free_.end(); ++b) {
                if (b->size != size) continue;
                std::unique_ptr<unsigned char[]> out = std::move(b->bytes);
                free_.erase(b);
                return out;
            }
        }
        return std::unique_ptr<unsigned char[]>(new unsigned char[size]);
    }
    // Kept for the next slice; freed when there is no room to keep it.
    void give_back(std::unique_ptr<unsigned char[]> bytes, size_t size) noexcept {
        const std::lock_guard lock(mutex_);
        try {
            free_.push_back({std::move(bytes), size});
        } catch (const std::bad_alloc&) {}
    }

    std::mutex mutex_;
    std::vector<Buffer> free_;
};

// The record-file side of the check, filled by the one pass over the slots.
struct Scan {
    int32_t slots = 0;
    int32_t deleted = 0;
    // By record number, 0..slots, each written by the slice that reads the record (left
    // uninitialised until then, so that the threads touch their memory first): 0 live, 1
    // deleted, 3 deleted and found on the free chain.
    std::unique_ptr<uint8_t[]> isDeleted;
    // The link of each deleted record (live ones' are never read); not kept when it would
    // not fit in the budget: the chain's walk then reads each link from the file.
    std::unique_ptr<int32_t[]> link;
    std::vector<unsigned char> record1;
    std::vector<IndexDefinition> defs;  // the definitions that pass the rules
    std::vector<Fingerprint> prints;    // per definition: of the live records' (key, record)
    // Per definition, when kept for the entry-by-entry comparison: the key of each record
    // from 2 on, keylen bytes each by record number from keysFrom on, each written by the
    // slice that reads it.
    std::vector<std::unique_ptr<unsigned char[]>> keys;
    int32_t keysFrom = 0;
    ChunkPool chunks;
};

// The slots first..last of the pass, read by one thread: what they add to the scan.
struct Slice {
    int32_t first = 0, last = 0;
    int32_t deleted = 0;
    int32_t failedAt = 0;  // the first record of a transfer that failed, else 0
    int failedErr = 0;     // and the reason it failed
    std::vector<Fingerprint> prints;
};

// Runs task(0) .. task(count - 1), on up to jobs threads (this one among them), out of the
// units already taken for them; rethrows the first exception a task threw once all have ended.
void run_tasks(size_t count, int jobs, const std::function<void(size_t)>& task) {
    JobBudget taken(jobs);
    run_jobs(taken, count, task);
}

std::atomic<bool> alwaysDetailed{false};

// The finding of a definition the rebuild refuses, or none (id left at the first row's, with
// an empty code) for one it builds.
Finding definition_finding(const IndexDefinition& def) {
    switch (def.broken) {
        case DefinitionRule::Start: return make_finding<FindingId::BadStart>(def.k, def.fault);
        case DefinitionRule::KeyLength: return make_finding<FindingId::BadKeyLength>(def.k, def.fault);
        case DefinitionRule::Type: return make_finding<FindingId::BadType>(def.k, def.fault);
        case DefinitionRule::Sound: break;
    }
    if (!def.creatable()) return make_finding<FindingId::KeyTooLong>(def.k, def.keylen, kMaxUserKey);
    return {};
}

// Record 1's definitions against the rules the rebuild applies; the sound ones go to defs.
void check_definitions(const std::vector<unsigned char>& rec, int16_t reclen, FileReport& dt,
                       std::vector<IndexDefinition>& defs) {
    const DefinitionList list = read_definitions(rec.data(), reclen);
    if (list.state == DefinitionsState::Unreasonable) {
        add(dt, list.deleted ? make_finding<FindingId::Record1Deleted>(list.count)
                             : make_finding<FindingId::IndexCount>(list.count, kMaxIndexes));
        return;
    }
    if (list.state == DefinitionsState::DoesNotFit) {
        add(dt, make_finding<FindingId::DefinitionsOverflow>(list.count, reclen));
        return;
    }
    for (size_t d = 0; d < list.defined; ++d) {
        const IndexDefinition& def = list.entries[d];
        if (Finding bad = definition_finding(def); !bad.code.empty()) {
            add(dt, std::move(bad));
            continue;
        }
        defs.push_back(def);
    }
}

// Reads the slots of one slice in large transfers: their deleted markers and links, and the
// fingerprints of the live records' keys; the keys themselves for the definitions that keep
// them. With keysOnly, only the keys (the pass of the records read again). Stops at a
// transfer that fails.
void scan_slice(int fd, int16_t reclen, Scan& scan, Slice& slice, bool keysOnly) {
    const int32_t per = std::max<int32_t>(1, kReadChunk / reclen);
    const ChunkPool::Lease chunk(scan.chunks, static_cast<size_t>(per) * static_cast<size_t>(reclen));
    std::vector<std::pair<unsigned char*, size_t>> kept;  // (keys, index) of the keys kept
    for (size_t d = 0; d < scan.keys.size(); ++d)
        if (scan.keys[d]) kept.emplace_back(scan.keys[d].get(), d);
    if (!keysOnly) slice.prints.assign(scan.defs.size(), Fingerprint{});
    for (int32_t first = slice.first; first <= slice.last; first += per) {
        const int32_t n = std::min(per, slice.last - first + 1);
        const int32_t bytes = n * reclen;
        const int64_t at = kHeaderSize + static_cast<int64_t>(first - 1) * reclen;
        if (file_pread(fd, chunk.data(), bytes, at) != bytes) {
            slice.failedAt = first;
            slice.failedErr = errno;
            return;
        }
        for (int32_t i = 0; i < n; ++i) {
            const int32_t r = first + i;
            const unsigned char* rec = chunk.data() + static_cast<size_t>(i) * static_cast<size_t>(reclen);
            // Every record's key, deleted or not: the comparison reads those of the records
            // the first pass found live, whatever a second read finds.
            if (r >= 2)
                for (const auto& [keys, d] : kept) {
                    const auto len = static_cast<size_t>(scan.defs[d].keylen);
                    std::memcpy(keys + static_cast<size_t>(r - scan.keysFrom) * len, rec + scan.defs[d].start, len);
                }
            if (keysOnly) continue;
            const bool deleted = isDeleted(rec);
            scan.isDeleted[static_cast<size_t>(r)] = deleted ? 1 : 0;
            if (deleted) {
                if (scan.link) scan.link[static_cast<size_t>(r)] = get32(rec + kDeletedLink);
                ++slice.deleted;
                continue;
            }
            if (r < 2) continue;
            for (size_t d = 0; d < scan.defs.size(); ++d)
                slice.prints[d].add(rec + scan.defs[d].start, static_cast<size_t>(scan.defs[d].keylen), r);
        }
    }
}

// Cuts the slots from..to into slices of whole transfers, for the threads to share.
std::vector<Slice> slices_of(int32_t from, int32_t to, int16_t reclen) {
    const int32_t per = std::max<int32_t>(1, kReadChunk / reclen) * kSliceChunks;
    std::vector<Slice> out;
    for (int64_t first = from; first <= to; first += per) {
        Slice s;
        s.first = static_cast<int32_t>(first);
        s.last = static_cast<int32_t>(std::min<int64_t>(to, first + per - 1));
        out.push_back(std::move(s));
    }
    return out;
}

// Record 1, read on its own: the definitions the rest of the check follows. False after a
// read error (reported).
bool read_record1(int fd, int16_t reclen, Scan& scan, FileReport& dt, bool keepLinks) {
    scan.isDeleted.reset(new uint8_t[static_cast<size_t>(scan.slots) + 1]);
    if (keepLinks) scan.link.reset(new int32_t[static_cast<size_t>(scan.slots) + 1]);
    scan.isDeleted[0] = 0;
    if (scan.slots == 0) return true;
    scan.record1.resize(static_cast<size_t>(reclen));
    if (file_pread(fd, scan.record1.data(), reclen, kHeaderSize) != reclen) {
        add_read_failure(dt, 1, errno);
        return false;
    }
    check_definitions(scan.record1, reclen, dt, scan.defs);
    return true;
}

// Walks the chain from freeHead; any order that holds exactly the deleted records is sound.
// Each record reached is marked in isDeleted; the links not kept are read from the file. False
// after a read error (reported).
bool check_free_chain(int fd, int16_t reclen, int32_t head, Scan& scan, FileReport& dt) {
    constexpr uint8_t kOnChain = 2;
    int32_t found = 0;
    int32_t r = head, from = 0;
    auto live = [&](int32_t n) { return scan.isDeleted[static_cast<size_t>(n)] == 0; };
    auto link_of = [&](int32_t n, int32_t& to) {
        if (scan.link) {
            to = scan.link[static_cast<size_t>(n)];
            return true;
        }
        unsigned char b[4];
        if (file_pread(fd, b, 4, kHeaderSize + static_cast<int64_t>(n - 1) * reclen + kDeletedLink) != 4) {
            add_read_failure(dt, n, errno);
            return false;
        }
        to = get32(b);
        return true;
    };
    while (r != 0) {
        if (r < 1 || r > scan.slots) {
            add(dt, from == 0 ? make_finding<FindingId::ChainHeadRange>(r, scan.slots)
                              : make_finding<FindingId::ChainLinkRange>(from, r, scan.slots));
            return true;
        }
        if (live(r)) {
            add(dt, from == 0 ? make_finding<FindingId::ChainHeadLive>(r)
                              : make_finding<FindingId::ChainLinkLive>(from, r));
            return true;
        }
        if ((scan.isDeleted[static_cast<size_t>(r)] & kOnChain) != 0) {
            add(dt, make_finding<FindingId::ChainCycle>(from, r));
            return true;
        }
        scan.isDeleted[static_cast<size_t>(r)] |= kOnChain;
        ++found;
        from = r;
        if (!link_of(from, r)) return false;
    }
    if (found == scan.deleted) return true;
    std::vector<int32_t> first;
    for (int32_t n = 1; n <= scan.slots && first.size() < kExamples; ++n)
        if (!live(n) && (scan.isDeleted[static_cast<size_t>(n)] & kOnChain) == 0) first.push_back(n);
    const size_t missing = static_cast<size_t>(scan.deleted - found);
    const std::string shown = examples(first, missing);
    add(dt, missing == 1 ? make_finding<FindingId::ChainMissingOne>(missing, shown)
                         : make_finding<FindingId::ChainMissingMany>(missing, shown));
    return true;
}

// One index file: its name, header, tree and the fingerprint of its entries. The content
// is compared later, when the records' side is known.
struct IndexCheck {
    FileReport report;
    IndexContent content;
    std::string resolved;  // the file the library opens under the index's name
    bool compare = false;  // the entries can be set against the records' keys
    bool entries = false;  // content.entries were collected by the walk
};

// With entries set, the walk collects the entries too, for a comparison entry by entry.
void check_index(const std::string& base, const IndexDefinition& def, const std::vector<std::string>& names,
                 int maxFaults, bool entries, int threads, ReadBudget& room, IndexCheck& out) {
    FileReport& ix = out.report;
    const std::string path = index_file_name(base, def.k);
    const std::string leaf = std::filesystem::path(path).filename().string();
    // Every access of the system ignores letter case, so every spelling names this file.
    std::vector<std::string> spellings;
    for (const std::string& n : names)
        if (same_name_ignoring_case(n, leaf)) spellings.push_back(n);
    if (spellings.empty()) {
        add(ix, make_finding<FindingId::IndexMissing>());
        return;
    }
    if (spellings.size() > 1) {
        std::string list;
        for (const std::string& n : spellings) list += (list.empty() ? "" : ", ") + n;
        add(ix, make_finding<FindingId::Spellings>(spellings.size(), list));
    }
    // The content judged is that of the file the library opens under this name.
    char resolved[kMaxResolvedPath];
    if (!file_resolve(path.c_str(), resolved, sizeof resolved)) {
        add(ix, make_finding<FindingId::IndexMissing>());
        return;
    }
    if (const std::string kind = special_file_kind(resolved); !kind.empty()) {
        ix.error = true;
        add(ix, make_finding<FindingId::FileNotRegular>(kind));
        return;
    }
    out.resolved = resolved;
    IndexContent& content = out.content;
    errno = 0;
    out.entries = entries;
    const int rc = ndxCheckContent(resolved, content, entries, maxFaults < 0 ? INT32_MAX : maxFaults, threads, &room);
    if (rc < 0) {
        const int err = errno;
        ix.error = true;
        add(ix, unreadable_index(err));
        return;
    }
    const IRec& h = content.header;
    if (content.headerRead) {
        if (h.keyLen != def.keylen + 3) add(ix, make_finding<FindingId::DefinitionKeyLength>(h.keyLen, def.keylen));
        if (h.type != (def.type & ~0x80)) add(ix, make_finding<FindingId::DefinitionType>(h.type, def.type & ~0x80));
        if (h.dupFlag == 0) add(ix, make_finding<FindingId::DefinitionDuplicates>());
        if (h.modified != 0) add(ix, make_finding<FindingId::Modified>());
    }
    for (const IndexFault& f : content.report.faults) add(ix, index_finding(f));
    ix.omitted += content.report.dropped;
    // The repair builds such a tree with the system's own compare, which the mail system
    // searches with; it is not damage, but worth knowing.
    if (content.orderNotTotal)
        ix.notes.push_back(format("index %d: its compare is not a total order for these keys; lookups may miss entries",
                                  def.k));
    ix.counts = {{"keys", content.report.keys},
                 {"nodes", content.report.nodes},
                 {"depth", content.report.height},
                 {"free", content.report.freeRecords}};
    out.compare = content.headerRead && content.userLen == def.keylen;
}

// Walks index d again for its entries, when the first walk did not keep them, the file read
// whole when room has room for it. False when the file cannot be read (reported).
bool entries_of(IndexCheck& check, int threads, ReadBudget& room) {
    if (check.entries) return true;
    IndexContent again;
    errno = 0;
    if (ndxCheckContent(check.resolved.c_str(), again, true, 0, threads, &room) < 0) {
        const int err = errno;
        check.report.error = true;
        add(check.report, unreadable_index(err));
        return false;
    }
    check.content.entries = std::move(again.entries);
    check.entries = true;
    return true;
}

// compare_content on up to threads threads, each comparing a range of the records (all the
// entries looked at by each, those of its range compared), the ranges' groups joined in
// record order: the groups of one range over the whole file.
void compare_side_by_side(const RecordKeys& records, const std::vector<IndexEntry>& entries, int threads,
                          FileReport& ix) {
    // Few records a thread, or one thread: not worth the passes over the entries.
    constexpr int32_t kFewestARange = 1 << 16;
    const int32_t from = std::max(records.first, 2), to = std::min(records.last, records.slots);
    const int ranges = std::min(threads, std::max(1, (to - from + 1) / kFewestARange));
    if (ranges <= 1) {
        compare_content(records, entries, ix);
        return;
    }
    std::vector<ContentGroups> groups(static_cast<size_t>(ranges) + 1);
    const int64_t per = (static_cast<int64_t>(to) - from + ranges) / ranges;
    run_tasks(groups.size(), ranges, [&](size_t t) {
        RecordKeys part = records;
        if (t == 0) {
            // The entries that name no record: no record of the file is in this range.
            part.first = 1;
            part.last = 0;
            compare_range(part, entries, true, groups[0]);
            return;
        }
        const int64_t lo = from + per * static_cast<int64_t>(t - 1);
        part.first = static_cast<int32_t>(lo);
        part.last = static_cast<int32_t>(std::min<int64_t>(to, lo + per - 1));
        part.keys = records.keys + static_cast<size_t>(part.first - records.first) * records.len;
        compare_range(part, entries, false, groups[t]);
    });
    ContentGroups all;
    for (size_t t = 1; t < groups.size(); ++t) all.add(groups[t]);
    all.absent.add(groups[0].absent);
    report_groups(all, ix);
}

// Reads the keys of index d for the records from..to (at least 1) again, side by side. False
// after a read error (reported).
bool read_keys(int fd, int16_t reclen, Scan& scan, int32_t from, int32_t to, int threads, FileReport& dt) {
    std::vector<Slice> slices = slices_of(std::max(from, 1), to, reclen);
    run_tasks(slices.size(), threads, [&](size_t t) { scan_slice(fd, reclen, scan, slices[t], true); });
    for (const Slice& slice : slices) {
        if (slice.failedAt == 0) continue;
        add_read_failure(dt, slice.failedAt, slice.failedErr);
        return false;
    }
    return true;
}

// The fewest records a range of the comparison holds, however small the budget.
constexpr int64_t kFewestInRange = 1024;

// The content of the indexes whose fingerprint differs from the records' (of all, when the
// detailed comparison is asked for), entry by entry: which records and entries do not match.
// The records' keys and the entries the first pass did not keep are read again; the indexes
// are compared side by side on up to threads threads when their keys fit in room bytes (what
// the budget leaves beside the records' deleted marks), else one at a time, each in ranges of
// records whose keys fit, the record file read again for each range.
void compare_contents(int fd, int16_t reclen, Scan& scan, bool detailed, int threads, int64_t room,
                      std::vector<IndexCheck>& checks, FileReport& dt) {
    std::vector<size_t> differ;
    for (size_t d = 0; d < checks.size(); ++d) {
        if (checks[d].compare && (detailed || !(checks[d].content.fingerprint == scan.prints[d]))) {
            differ.push_back(d);
            continue;
        }
        // Kept in case they differ: not needed.
        if (d < scan.keys.size()) scan.keys[d].reset();
        std::vector<IndexEntry>().swap(checks[d].content.entries);
    }
    if (differ.empty()) return;
    scan.keys.resize(scan.defs.size());
    const auto perSlot = static_cast<int64_t>(scan.slots) + 1;
    // What keeping every differing index's keys, entries and marks at once takes.
    int64_t whole = 0;
    for (size_t d : differ) {
        whole += perSlot * (scan.defs[d].keylen + 1);
        whole += static_cast<int64_t>(sizeof(IndexEntry)) * checks[d].content.report.keys;
    }
    const size_t workers = std::min(differ.size(), static_cast<size_t>(std::max(threads, 1)));
    const int perIndex = std::max(1, threads / static_cast<int>(workers));
    if (whole <= room) {
        bool readAgain = false;
        for (size_t d : differ) {
            if (scan.keys[d]) continue;
            scan.keys[d].reset(new unsigned char[static_cast<size_t>(perSlot) * static_cast<size_t>(scan.defs[d].keylen)]);
            readAgain = true;
        }
        if (readAgain && !read_keys(fd, reclen, scan, 1, scan.slots, threads, dt)) return;
        // The index files read again for their entries share what is left beside them.
        ReadBudget left(room - whole);
        run_tasks(differ.size(), static_cast<int>(workers), [&](size_t i) {
            const size_t d = differ[i];
            IndexCheck& check = checks[d];
            if (!entries_of(check, perIndex, left)) return;
            const RecordKeys records{scan.slots, scan.isDeleted.get(), scan.keys[d].get(),
                                     static_cast<size_t>(scan.defs[d].keylen)};
            compare_side_by_side(records, check.content.entries, perIndex, check.report);
            // No longer needed: the memory given back.
            std::vector<IndexEntry>().swap(check.content.entries);
            scan.keys[d].reset();
        });
        return;
    }
    // One index at a time: those whose keys the first pass kept first, then the others in
    // ranges of records, each range's keys read again.
    std::stable_partition(differ.begin(), differ.end(), [&](size_t d) { return scan.keys[d] != nullptr; });
    for (size_t d : differ) {
        IndexCheck& check = checks[d];
        const auto len = static_cast<size_t>(scan.defs[d].keylen);
        // The file read again beside its entries, when they leave room for it.
        ReadBudget beside(room - static_cast<int64_t>(sizeof(IndexEntry)) * check.content.report.keys);
        if (!entries_of(check, threads, beside)) {
            scan.keys[d].reset();
            continue;
        }
        if (scan.keys[d]) {
            const RecordKeys records{scan.slots, scan.isDeleted.get(), scan.keys[d].get(), len};
            compare_side_by_side(records, check.content.entries, threads, check.report);
        } else {
            // The entries stay whole: when they take more than half the room, the ranges take
            // the other half all the same, rather than reading the file again for ever.
            const int64_t left = room - static_cast<int64_t>(sizeof(IndexEntry) * check.content.entries.capacity());
            const int64_t fit = std::max(left, room / 2) / static_cast<int64_t>(len + 1);
            const auto per = static_cast<int32_t>(std::max(kFewestInRange, std::min(fit, perSlot)));
            // An entry can only be the pair of the record it names: in record order, each
            // range's entries lie together, and the entries naming no record at both ends.
            std::vector<IndexEntry>& entries = check.content.entries;
            std::sort(entries.begin(), entries.end(),
                      [](const IndexEntry& a, const IndexEntry& b) { return a.rec < b.rec; });
            auto at = [&](int64_t rec) {
                return static_cast<size_t>(
                    std::lower_bound(entries.begin(), entries.end(), rec,
                                     [](const IndexEntry& e, int64_t r) { return e.rec < r; }) -
                    entries.begin());
            };
            const std::span<const IndexEntry> all(entries);
            ContentGroups groups;
            RecordKeys none{scan.slots, scan.isDeleted.get(), nullptr, len};
            none.first = 1;
            none.last = 0;
            compare_range(none, all.subspan(0, at(2)), true, groups);
            compare_range(none, all.subspan(at(int64_t{scan.slots} + 1)), true, groups);
            for (int64_t lo = 2; lo <= scan.slots; lo += per) {
                const auto first = static_cast<int32_t>(lo);
                const auto last = static_cast<int32_t>(std::min<int64_t>(scan.slots, lo + per - 1));
                scan.keys[d].reset(new unsigned char[static_cast<size_t>(last - first + 1) * len]);
                scan.keysFrom = first;
                const bool read = read_keys(fd, reclen, scan, first, last, threads, dt);
                scan.keysFrom = 0;
                if (!read) return;
                RecordKeys records{scan.slots, scan.isDeleted.get(), scan.keys[d].get(), len};
                records.first = first;
                records.last = last;
                const size_t from = at(first);
                compare_range(records, all.subspan(from, at(int64_t{last} + 1) - from), false, groups);
            }
            report_groups(groups, check.report);
        }
        std::vector<IndexEntry>().swap(check.content.entries);
        scan.keys[d].reset();
    }
}

// Findings past the cap are counted, not listed.
void apply_cap(FileReport& f, int maxFindings) {
    if (maxFindings < 0 || f.findings.size() <= static_cast<size_t>(maxFindings)) return;
    f.omitted += static_cast<int64_t>(f.findings.size() - static_cast<size_t>(maxFindings));
    f.findings.resize(static_cast<size_t>(maxFindings));
}

BaseReport check_whole(const std::string& base, int maxFindings, JobBudget* jobs, int64_t budget);

}  // namespace

int BaseReport::status() const {
    int s = kStatusClean;
    for (const FileReport& f : files) {
        if (f.error) s |= kStatusFailed;
        else if (f.total_findings() > 0) s |= kStatusDamaged;
    }
    return s;
}

namespace {

// The name the system opens for path: path itself when it exists, else the entry of its folder
// spelled the same but for letter case. What a set's name is judged by must be what is opened.
std::string opened_name(const std::string& path) {
    char resolved[kMaxResolvedPath];
    return file_resolve(path.c_str(), resolved, sizeof resolved) ? std::string(resolved) : path;
}

}  // namespace

std::string special_file_kind(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string path = opened_name(name);
    // The name itself: a link is never followed to a file elsewhere, whatever it leads to.
    const fs::file_status own = fs::symlink_status(path, ec);
    if (ec || !fs::exists(own) || fs::is_regular_file(own)) return "";
    auto kind_of = [](fs::file_type t) -> std::string {
        switch (t) {
            case fs::file_type::fifo: return "a FIFO";
            case fs::file_type::character: return "a character device";
            case fs::file_type::block: return "a block device";
            case fs::file_type::directory: return "a folder";
            case fs::file_type::socket: return "a socket";
            case fs::file_type::regular: return "a file";
            default: return "not a plain file";
        }
    };
    if (!fs::is_symlink(own)) return kind_of(own.type());
    const fs::file_status target = fs::status(path, ec);
    if (ec || !fs::exists(target)) return "a symbolic link";
    return "a symbolic link to " + kind_of(target.type());
}

std::string hard_link_kind(const std::string& name) {
    struct stat st;
    if (::lstat(opened_name(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1) return "";
    return "a file with " + std::to_string(static_cast<long>(st.st_nlink)) + " hard links";
}

std::string not_regular_finding(const std::string& kind) { return make_finding<FindingId::FileNotRegular>(kind).text; }

BaseReport check_base(const std::string& base, int maxFindings, JobBudget* jobs, int64_t memoryBudget) {
    BaseReport out = check_whole(base, maxFindings, jobs, memoryBudget);
    for (FileReport& f : out.files) apply_cap(f, maxFindings);
    return out;
}

namespace {

BaseReport check_whole(const std::string& base, int maxFindings, JobBudget* jobs, int64_t budget) {
    BaseReport out;
    out.base = base;
    out.files.push_back(FileReport{base + ".DT", {}, {}, false, {}});
    const std::string dtPath = base + ".DT";
    auto fail = [&](Finding why) {
        out.files[0].error = true;
        add(out.files[0], std::move(why));
        return out;
    };
    if (!file_exists(dtPath.c_str())) return fail(make_finding<FindingId::FileMissing>());
    if (const std::string kind = special_file_kind(dtPath); !kind.empty())
        return fail(make_finding<FindingId::FileNotRegular>(kind));
    // Another name of the record file elsewhere (perhaps another user's mail) is not worked on here.
    if (const std::string kind = hard_link_kind(dtPath); !kind.empty())
        return fail(make_finding<FindingId::FileNotRegular>(kind));
    const int fd = file_open_read(dtPath.c_str());
    if (fd < 0) return fail(make_finding<FindingId::FileUnopenable>(std::strerror(errno)));
    const FileHandle closer(fd);
    // A repair holds the exclusive lock while it rewrites the file; reading then would see it
    // half done.
    const LockResult lock = file_lock(fd, LockMode::Shared);
    if (lock == LockResult::InUse) return fail(make_finding<FindingId::FileInUse>());
    if (lock == LockResult::Failed)
        out.files[0].notes.push_back("note: the file cannot be locked; another run may change it meanwhile");
    // The check writes nothing: its reads go straight to the file, past the file layer's page
    // cache and its locks. Refused while this process holds pages of the file not yet written
    // back; the reads then go through the cache and see them.
    const int err = errno;
    file_pass_cache(fd);
    errno = err;

    unsigned char raw[kHeaderSize];
    const int32_t got = file_pread(fd, raw, kHeaderSize, 0);
    if (got < 0) return fail(make_finding<FindingId::HeaderUnreadable>(std::strerror(errno)));
    if (got < kHeaderSize) return fail(make_finding<FindingId::ShorterThanHeader>());
    const int16_t type = get16(raw + kType);
    const int16_t reclen = get16(raw + kRecLen);
    if (type != kRecordFileType) return fail(make_finding<FindingId::NotRecordFile>(type));
    if (reclen < kDeletedMin) return fail(make_finding<FindingId::RecordLength>(reclen));
    FileReport& dt = out.files[0];
    if (get16(raw + kModified) != 0) add(dt, make_finding<FindingId::Modified>());

    const int64_t length = file_length(fd);
    if (length < kHeaderSize) return fail(make_finding<FindingId::LengthUnknown>(std::strerror(errno)));
    const int64_t body = length - kHeaderSize;
    const int64_t slots = body / reclen;
    if (slots > INT32_MAX / 2) return fail(make_finding<FindingId::TooManyToCheck>(slots));
    if (body % reclen != 0)
        dt.notes.push_back(format("note: %lld bytes of a partial record after the last slot are left as they are",
                                  static_cast<long long>(body % reclen)));
    Scan scan;
    scan.slots = static_cast<int32_t>(slots);
    if (slots > static_cast<int64_t>(kMaxNodeNumber))
        add(dt, make_finding<FindingId::TooManyToIndex>(slots, kMaxNodeNumber));
    // The memory the check keeps: a mark per slot always; the deleted records' links when
    // they fit beside it, else each link is read from the file by the chain's walk.
    const auto perSlot = static_cast<int64_t>(scan.slots) + 1;
    const bool keepLinks = perSlot * 5 <= budget;
    if (!read_record1(fd, reclen, scan, dt, keepLinks)) return out;

    // The indexes and the slices of the record file, side by side; the indexes first, as each
    // is one task that cannot be cut. Each index takes an equal share of all but one of the
    // threads for its own reading and walking, the slices what is left: their work is light,
    // and their transfers go through the same file layer as the indexes'. A folder that
    // cannot be listed fails the set once the record file is checked; its indexes are not
    // looked at.
    std::optional<Finding> unlisted;
    const std::vector<std::string> names = names_in_directory(base, unlisted);
    const size_t indexTasks = !unlisted ? scan.defs.size() : 0;
    const bool detailed = alwaysDetailed;
    // A set left open (its record file marked modified) is all but sure to differ from its
    // indexes: the one pass over each file keeps the records' keys and the entries as well,
    // for the comparison entry by entry, instead of a second pass over both.
    // Only when the keys fit in the budget beside the marks and the links.
    int64_t keysBytes = 0;
    for (const IndexDefinition& def : scan.defs) keysBytes += perSlot * def.keylen;
    const bool keep =
        (detailed || get16(raw + kModified) != 0) && perSlot * (keepLinks ? 5 : 1) + keysBytes <= budget;
    if (keep && !unlisted) {
        scan.keys.resize(scan.defs.size());
        for (size_t d = 0; d < scan.defs.size(); ++d)
            scan.keys[d].reset(new unsigned char[(static_cast<size_t>(scan.slots) + 1) *
                                                 static_cast<size_t>(scan.defs[d].keylen)]);
    }
    std::vector<IndexCheck> checks(scan.defs.size());
    for (size_t d = 0; d < scan.defs.size(); ++d)
        checks[d].report = FileReport{index_file_name(base, scan.defs[d].k), {}, {}, false, {}};
    std::vector<Slice> slices = slices_of(1, scan.slots, reclen);
    // The header's geometry against the set's own evidence (the entries of its index files and
    // the places of its deleted markers): a task of its own, after the indexes.
    HeaderVerdict verdict;
    const size_t judgeTask = indexTasks;
    const size_t tasks = indexTasks + 1 + slices.size();
    // This thread, and the helpers the run's budget has free now, given back at the end.
    struct Helpers {
        JobBudget* budget;
        int count;
        ~Helpers() {
            if (budget != nullptr) budget->give_back(count);
        }
    } helpers{jobs, jobs != nullptr ? jobs->try_take(jobs->threads() - 1) : 0};
    const int threads = 1 + helpers.count;
    const int indexes = static_cast<int>(indexTasks);
    const int perIndex = std::max(1, (threads - 1) / std::max(1, indexes));
    // The index files read whole share what the budget leaves beside the marks, the links and,
    // when kept, the records' keys and (at most one a slot) the entries; a file that needs
    // more than that is read node by node.
    int64_t held = perSlot * (keepLinks ? 5 : 1);
    if (keep && !unlisted) held += keysBytes + perSlot * static_cast<int64_t>(sizeof(IndexEntry) * scan.defs.size());
    ReadBudget indexRoom(budget - held);
    run_tasks(tasks, std::max(1, threads - indexes * (perIndex - 1)), [&](size_t t) {
        if (t < indexTasks)
            check_index(base, scan.defs[t], names, maxFindings, keep, perIndex, indexRoom, checks[t]);
        else if (t == judgeTask)
            verdict = judge_header(base, reclen, scan.defs);
        else
            scan_slice(fd, reclen, scan, slices[t - judgeTask - 1], false);
    });
    if (verdict.contradicted)
        add(dt, verdict.code == "record1.start-contradicted"
                    ? make_finding<FindingId::StartContradicted>(verdict.reason)
                    : make_finding<FindingId::RecordLengthContradicted>(verdict.reason));
    scan.prints.assign(scan.defs.size(), Fingerprint{});
    for (const Slice& slice : slices) {
        if (slice.failedAt != 0) {
            add_read_failure(dt, slice.failedAt, slice.failedErr);
            return out;
        }
        scan.deleted += slice.deleted;
        for (size_t d = 0; d < scan.defs.size(); ++d) scan.prints[d].add(slice.prints[d]);
    }
    if (scan.slots == 0) add(dt, make_finding<FindingId::Record1Missing>());

    const int32_t live = scan.slots - scan.deleted;
    const int32_t recsUsed = get32(raw + kRecsUsed);
    if (recsUsed != live) add(dt, make_finding<FindingId::RecsUsed>(recsUsed, scan.slots, live, scan.deleted));
    if (!check_free_chain(fd, reclen, get32(raw + kFreeHead), scan, dt)) return out;
    scan.link.reset();
    dt.counts = {{"slots", scan.slots}, {"live", live}, {"deleted", scan.deleted}};

    if (unlisted) return fail(std::move(*unlisted));
    int64_t kept = perSlot;
    for (size_t d = 0; d < scan.keys.size(); ++d)
        if (scan.keys[d]) kept += perSlot * scan.defs[d].keylen;
    compare_contents(fd, reclen, scan, detailed, threads, budget - kept, checks, dt);
    if (dt.error) return out;
    for (IndexCheck& c : checks) out.files.push_back(std::move(c.report));
    return out;
}

// Whether the first len bytes (at most 20) of a and b are the same, in a few overlapping
// words instead of a call.
bool same_key(const unsigned char* a, const unsigned char* b, size_t len) {
    auto word = [](const unsigned char* p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    auto half = [](const unsigned char* p) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (len >= 8) {
        if (word(a) != word(b) || word(a + len - 8) != word(b + len - 8)) return false;
        return len <= 16 || word(a + 8) == word(b + 8);
    }
    if (len >= 4) return half(a) == half(b) && half(a + len - 4) == half(b + len - 4);
    for (size_t i = 0; i < len; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

namespace {

// Each live record r from 2 on gives exactly one pair, (its key, r). An entry (k, r) is that
// pair when r is such a record and k its key; the first such entry matches the pair and marks
// r, every other entry is left over. So the records not marked are the pairs without an entry
// and the entries left over those without a pair: the difference of the two multisets both
// ways, found in one pass over each side, in no order but that of the record numbers. Only the
// records of the range records gives, and the entries that name them, are compared (an
// entry names one record, and can be that record's pair alone); withAbsent adds the entries
// that name no record. Ranges compared in record order fill the groups as the whole file would.
void compare_range(const RecordKeys& records, std::span<const IndexEntry> entries, bool withAbsent,
                   ContentGroups& g) {
    const int32_t slots = records.slots;
    const int32_t lo = std::max(records.first, 0), hi = std::min(records.last, slots);
    if (hi < lo && !withAbsent) return;
    const size_t len = std::min(records.len, sizeof(IndexEntry::key));
    // By record of the range: 0 no entry yet, 1 matched by its entry, 2 claimed by an entry
    // with another key.
    std::vector<uint8_t> marks(hi >= lo ? static_cast<size_t>(hi - lo) + 1 : 0, 0);
    auto mark = [&](int32_t r) -> uint8_t& { return marks[static_cast<size_t>(r - lo)]; };
    auto in_range = [&](int32_t r) { return r >= lo && r <= hi; };
    auto live = [&](int32_t r) { return r >= 2 && r <= slots && records.deleted[static_cast<size_t>(r)] == 0; };
    auto key_of = [&](int32_t r) { return records.keys + static_cast<size_t>(r - records.first) * records.len; };
    std::vector<int32_t> leftOver;  // the record numbers of the entries without a pair
    // The entries come in key order and name records all over the file: each record's key is
    // asked for some entries ahead.
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i + kAhead < entries.size()) {
            const int32_t ahead = entries[i + kAhead].rec;
            if (in_range(ahead) && live(ahead)) __builtin_prefetch(key_of(ahead));
        }
        const IndexEntry& e = entries[i];
        if (!in_range(e.rec)) {
            if (withAbsent && (e.rec < 2 || e.rec > slots)) leftOver.push_back(e.rec);
            continue;
        }
        if (live(e.rec) && mark(e.rec) == 0 && same_key(e.key, key_of(e.rec), len))
            mark(e.rec) = 1;
        else
            leftOver.push_back(e.rec);
    }
    std::sort(leftOver.begin(), leftOver.end());
    // An entry left over that names a live record without its entry has the wrong key (the
    // first such for each record); any other for a live record is one too many.
    for (const int32_t r : leftOver) {
        if (r < 2 || r > slots) {
            g.absent.add(r);
        } else if (!live(r)) {
            g.deleted.add(r);
        } else if (mark(r) == 0) {
            mark(r) = 2;
            g.wrongKey.add(r);
        } else {
            g.extra.add(r);
        }
    }
    for (int32_t r = std::max(lo, 2); r <= hi; ++r)
        if (mark(r) == 0 && live(r)) g.noEntry.add(r);
}

void report_groups(const ContentGroups& g, FileReport& ix) {
    g.noEntry.report<FindingId::MissingEntryOne, FindingId::MissingEntryMany>(ix);
    g.wrongKey.report<FindingId::WrongKeyOne, FindingId::WrongKeyMany>(ix);
    g.extra.report<FindingId::ExtraEntryOne, FindingId::ExtraEntryMany>(ix);
    g.deleted.report<FindingId::DeletedRecordOne, FindingId::DeletedRecordMany>(ix);
    g.absent.report<FindingId::NoSuchRecordOne, FindingId::NoSuchRecordMany>(ix);
}

}  // namespace

void compare_content(const RecordKeys& records, const std::vector<IndexEntry>& entries, FileReport& ix) {
    ContentGroups g;
    compare_range(records, entries, true, g);
    report_groups(g, ix);
}

bool check_set_always_detailed(bool on) { return alwaysDetailed.exchange(on); }

std::string summary_line(const FileReport& file) {
    std::string s = file.name + ": ";
    if (file.error)
        s += "not checked";
    else if (file.total_findings() == 0)
        s += "clean";
    else
        s += format("damaged, %lld finding%s", static_cast<long long>(file.total_findings()),
                    file.total_findings() == 1 ? "" : "s");
    for (const auto& [name, value] : file.counts) s += format(", %s %lld", name.c_str(), static_cast<long long>(value));
    return s;
}

std::vector<std::string> names_in_directory(const std::string& base, std::optional<Finding>& unlisted) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(base).parent_path();
    if (dir.empty()) dir = ".";
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) unlisted = make_finding<FindingId::FolderUnlisted>(dir.string(), ec.message());
    std::sort(names.begin(), names.end());
    return names;
}
