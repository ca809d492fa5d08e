#include "app/cli/salvage.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/check/check.h"
#include "app/cli/backup.h"
#include "app/cli/cancel.h"
#include "app/cli/name_text.h"
#include "app/core/evidence.h"
#include "app/core/exit_status.h"
#include "app/core/strings.h"
#include "btree/btree.h"
#include "btree/isam.h"
#include "btree/layout.h"
#include "platform/files/dosfile.h"
#include "platform/files/folders.h"
#include "platform/files/lock.h"

namespace fs = std::filesystem;
using namespace layout;

namespace {

constexpr int32_t kLongestRecord = 32767;
constexpr size_t kSampledEntries = 1024;
constexpr int64_t kSector = 512;

// "A", "A and B", "A, B and C".
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// What the salvage has to go on.
struct Evidence {
    const RecordBytes& file;
    std::vector<IndexWitness> witnesses;
    MarkerScan markers;
    unsigned char header[kHeaderSize] = {};
};

// A witness's best geometry, and whether another record length fits it as well.
struct Solved {
    const IndexWitness* w;
    GeometryFit fit;
    bool ambiguous;
};

// The markers a record length leaves between its slots: more than a stray one or two.
bool markers_deny(const MarkerScan& m, int32_t reclen, std::string& why) {
    const int64_t all = static_cast<int64_t>(m.offsets.size());
    const int64_t off = all - m.aligned(reclen);
    if (off >= 2 && off * 10 >= all) {
        why = format("%lld of the %lld deleted-record markers lie between the slots of record length %d",
                     static_cast<long long>(off), static_cast<long long>(all), reclen);
        return true;
    }
    return false;
}

std::string aligned_markers(const MarkerScan& m, int32_t reclen) {
    const int64_t n = m.aligned(reclen);
    return format("%lld aligned deleted record%s", static_cast<long long>(n), n == 1 ? "" : "s");
}

// The record length from the index files and the markers; "" with the length in out, else
// what is lacking.
std::string solve_record_length(const Evidence& ev, std::vector<Solved>& solved, int32_t& out, std::string& from) {
    std::vector<int32_t> lengths;
    std::vector<std::string> names, ambiguous;
    int matched = 0, sampled = 0;
    for (const IndexWitness& w : ev.witnesses) {
        const int n = static_cast<int>(w.entries.size());
        if (n < 2) continue;
        const std::vector<GeometryFit> fits = solve_geometry(ev.file, w);
        if (fits.empty() || fits.front().matched * 2 < n) continue;
        const bool amb = fits.size() > 1 && fits[1].matched == fits[0].matched && fits[1].reclen != fits[0].reclen;
        solved.push_back({&w, fits.front(), amb});
        if (amb) {
            ambiguous.push_back(format("%s fits record lengths %d and %d equally", w.name.c_str(), fits[0].reclen,
                                       fits[1].reclen));
            continue;
        }
        if (std::find(lengths.begin(), lengths.end(), fits.front().reclen) == lengths.end())
            lengths.push_back(fits.front().reclen);
        names.push_back(w.name);
        matched += fits.front().matched;
        sampled += n;
    }
    if (lengths.size() > 1) {
        std::vector<std::string> each;
        for (const Solved& s : solved)
            if (!s.ambiguous) each.push_back(format("%s fits %d", s.w->name.c_str(), s.fit.reclen));
        return "the index files disagree on the record length (" + joined(each) + "); give --record-length N";
    }
    std::string why;
    if (lengths.size() == 1) {
        if (markers_deny(ev.markers, lengths[0], why))
            return "the index files give record length " + std::to_string(lengths[0]) + ", but " + why +
                   "; give --record-length N";
        out = lengths[0];
        from = format("%s (%d of %d sampled entries)", joined(names).c_str(), matched, sampled);
        if (!ev.markers.offsets.empty()) from += " and " + aligned_markers(ev.markers, out);
        return "";
    }
    if (!ambiguous.empty()) return joined(ambiguous) + "; give --record-length N or --like OTHER";
    const int64_t g = ev.markers.gcd();
    const int64_t body = ev.file.length() - kHeaderSize;
    if (ev.markers.offsets.size() >= 3 && g >= kDeletedMin && g <= kLongestRecord && body % g == 0) {
        out = static_cast<int32_t>(g);
        from = "the alignment of " + aligned_markers(ev.markers, out);
        return "";
    }
    // A header that is still a record file's, and that nothing contradicts.
    const int16_t type = get16(ev.header + kType), reclen = get16(ev.header + kRecLen);
    if (type == kRecordFileType && reclen >= kDeletedMin && !markers_deny(ev.markers, reclen, why)) {
        out = reclen;
        from = "the header, which nothing contradicts";
        return "";
    }
    return "nothing tells the record length (no index file with entries, fewer than 3 deleted records, no header "
           "to trust); give --record-length N or --like OTHER";
}

// Index k's start under reclen, from its entries; -1 when none fits half of them, -2 when two
// fit equally.
int32_t solve_start(const Evidence& ev, const IndexWitness& w, int32_t reclen, const std::vector<Solved>& solved,
                    int& matched) {
    const int n = static_cast<int>(w.entries.size());
    for (const Solved& s : solved)
        if (s.w == &w && !s.ambiguous && s.fit.reclen == reclen) {
            matched = s.fit.matched;
            return s.fit.start;
        }
    IndexWitness few = w;
    few.entries.resize(std::min<size_t>(8, w.entries.size()));
    int best = -1, bestMatched = 0, ties = 0;
    for (int32_t s = 0; s + w.keylen <= reclen; ++s) {
        if (count_fitting(ev.file, few, reclen, s) * 2 < static_cast<int>(few.entries.size())) continue;
        const int m = count_fitting(ev.file, w, reclen, s);
        if (m > bestMatched) {
            best = s;
            bestMatched = m;
            ties = 0;
        } else if (m == bestMatched && m > 0) {
            ++ties;
        }
    }
    if (best < 0 || bestMatched * 2 < n) return -1;
    matched = bestMatched;
    return ties > 0 ? -2 : best;
}

// Record 1 under reclen with defs: zeros, the count and each definition, as the generator and
// the mail system write it.
// The buffer holds all ten definitions even when the record is shorter: such a record 1 is
// then found not to hold them, and is never written.
std::vector<unsigned char> record1_of(int32_t reclen, const std::vector<IndexDefinition>& defs) {
    std::vector<unsigned char> rec(static_cast<size_t>(std::max(reclen, defsLength(kMaxIndexes))), 0);
    put16(rec.data() + kDefCount, static_cast<int16_t>(defs.size()));
    for (const IndexDefinition& d : defs)
        if (d.k >= 0 && d.k < kMaxIndexes) put_definition(rec.data(), d.k, d.start, d.keylen, d.type);
    return rec;
}

// The definitions a record 1 holds, when the rebuild can use every one of them.
bool usable(const std::vector<unsigned char>& rec, int32_t reclen, std::vector<IndexDefinition>& out, std::string& why) {
    if (reclen < 2 || rec.size() < static_cast<size_t>(reclen)) {
        why = "record 1 cannot be read";
        return false;
    }
    const DefinitionList list = read_definitions(rec.data(), static_cast<int16_t>(reclen));
    if (list.state == DefinitionsState::Unreasonable) {
        why = unreasonable_count_text(list);
        return false;
    }
    if (list.state == DefinitionsState::DoesNotFit) {
        why = does_not_fit_text(list.count, static_cast<int16_t>(reclen));
        return false;
    }
    out.clear();
    for (size_t d = 0; d < list.defined; ++d) {
        const IndexDefinition& def = list.entries[d];
        if (!def.fault.empty() || !def.creatable()) {
            why = format("index %d: %s", def.k, !def.fault.empty() ? def.fault.c_str() : not_creatable_text(def.keylen).c_str());
            return false;
        }
        out.push_back(def);
    }
    return true;
}

// Whether the index files that name one of defs fit it; what does not, in why.
bool witnesses_fit(const Evidence& ev, int32_t reclen, const std::vector<IndexDefinition>& defs, std::string& why) {
    for (const IndexWitness& w : ev.witnesses) {
        const auto d = std::find_if(defs.begin(), defs.end(), [&](const IndexDefinition& x) { return x.k == w.k; });
        if (d == defs.end()) continue;
        if (d->keylen != w.keylen || (d->type & ~0x80) != w.type) {
            why = format("%s holds keys of %d bytes of type %d, the definition %d of type %d", w.name.c_str(),
                         w.keylen, w.type, d->keylen, d->type);
            return false;
        }
        const int n = static_cast<int>(w.entries.size());
        const int m = count_fitting(ev.file, w, reclen, d->start);
        if (n >= 2 && m * 2 < n) {
            why = format("only %d of %d sampled entries of %s fit record length %d and start %d", m, n, w.name.c_str(),
                         reclen, d->start);
            return false;
        }
    }
    return true;
}

// The definitions from the index files alone; "" or what is lacking.
std::string definitions_from_indexes(const Evidence& ev, int32_t reclen, const std::vector<Solved>& solved,
                                     std::vector<IndexDefinition>& out) {
    out.clear();
    for (const IndexWitness& w : ev.witnesses) {
        if (w.k != static_cast<int>(out.size()))
            return format("index %d has no index file to tell its definition", static_cast<int>(out.size())) +
                   "; give --definitions START:LENGTH:TYPE,... or --like OTHER";
        int matched = 0;
        const int32_t start = solve_start(ev, w, reclen, solved, matched);
        if (start == -2) return "two starts fit " + w.name + " equally; give --definitions START:LENGTH:TYPE,...";
        if (start < 0)
            return "the entries of " + w.name + " fit no start under record length " + std::to_string(reclen) +
                   "; give --definitions START:LENGTH:TYPE,...";
        IndexDefinition d{w.k, static_cast<int16_t>(start), w.keylen, w.type, ""};
        out.push_back(d);
    }
    if (out.empty())
        return "record 1's definitions cannot be used and no index file tells them; give --definitions "
               "START:LENGTH:TYPE,... or --like OTHER";
    return "";
}

// The header the file library writes when it creates a record file of reclen named leaf, with
// the modified flag its first record write sets: made by the library itself, in a folder of
// its own that is removed again.
std::string created_header(const std::string& leaf, int32_t reclen, unsigned char* out) {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "parcelon-salvage-XXXXXX").string();
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (::mkdtemp(dir.data()) == nullptr) return std::string("cannot make a folder to create the header in: ") + std::strerror(errno);
    const std::string folder = dir.data();
    std::string why;
    {
        const auto db = std::make_unique<isam::Isam>();
        if (lioCreatIn(*db, folder.c_str(), leaf.c_str(), static_cast<int16_t>(reclen), kRecordFileType, 0) == -1) {
            why = "the file library would not create a record file of that length";
        } else {
            const RecordBytes made(folder + "/" + leaf);
            if (!made.read(0, out, kHeaderSize)) why = "the created header cannot be read";
        }
    }
    fs::remove_all(folder, ec);
    if (why.empty()) put16(out + kModified, 1);
    return why;
}

// Writes n bytes at offset of the record file through the file layer, synced.
std::string write_at(const std::string& path, int64_t offset, const unsigned char* bytes, int32_t n) {
    const int fd = file_open(path.c_str());
    if (fd < 0) return "cannot open " + path + " for writing: " + std::strerror(errno);
    const bool ok = file_pwrite(fd, bytes, n, offset) == n && file_sync(fd) == 0;
    const int err = errno;
    file_close(fd);
    return ok ? "" : "cannot write " + path + ": " + std::strerror(err);
}

// The records whose bytes lay in a run of zeros that took the whole header: a zeroed first
// sector or more.
void zeroed_run(const RecordBytes& file, int32_t reclen, SalvageRun& run) {
    std::vector<unsigned char> head(static_cast<size_t>(std::min<int64_t>(file.length(), 1 << 20)));
    if (head.size() < static_cast<size_t>(kHeaderSize) || !file.read(0, head.data(), head.size())) return;
    const auto nonzero = std::find_if(head.begin(), head.end(), [](unsigned char b) { return b != 0; });
    int64_t run_end = nonzero - head.begin();
    if (run_end < kHeaderSize) return;
    if (run_end >= kSector) run_end -= run_end % kSector;
    run.damagedBytes = run_end;
    for (int32_t r = 2; kHeaderSize + static_cast<int64_t>(r - 1) * reclen < run_end; ++r) run.damaged.push_back(r);
}

std::string definitions_text(const std::vector<IndexDefinition>& defs) {
    std::string out;
    for (const IndexDefinition& d : defs)
        out += format("%s%d:%d:%d", out.empty() ? "" : ",", d.start, d.keylen, d.type);
    return out;
}

}  // namespace

std::vector<std::string> salvage_lines(const std::string& base, const SalvageRun& run) {
    std::vector<std::string> out;
    out.push_back(format("%s: salvage: record length %d, from %s", base.c_str(), run.reclen, run.reclenFrom.c_str()));
    out.push_back(format("%s: salvage: %zu definition%s (%s), from %s", base.c_str(), run.definitions.size(),
                         run.definitions.size() == 1 ? "" : "s", definitions_text(run.definitions).c_str(),
                         run.definitionsFrom.c_str()));
    if (!run.damaged.empty()) {
        const std::string which = run.damaged.size() == 1
                                      ? format("record %d", run.damaged.front())
                                      : format("records %d to %d", run.damaged.front(), run.damaged.back());
        out.push_back(format("%s: salvage: %s lay in the zeroed first %lld bytes and are kept as they are now: look at "
                             "their messages",
                             base.c_str(), which.c_str(), static_cast<long long>(run.damagedBytes)));
    }
    const char* wrote = run.headerWritten && run.record1Written ? "the header and record 1 rewritten"
                        : run.headerWritten                     ? "the header rewritten, record 1 kept as it stands"
                        : run.record1Written                    ? "record 1 rewritten, the header kept as it stands"
                                                                : "the header and record 1 kept as they stand";
    out.push_back(base + ": salvage: " + wrote);
    return out;
}

SalvageRun salvage_base(const std::string& base, const Options& opt, std::ostream* lines, std::ostream& err,
                        bool progress, JobBudget& jobs) {
    SalvageRun run;
    // The set's folder is the one it was when the salvage began: one renamed, or swapped for a
    // link to another user's, while it runs does not lead its writes there.
    const FolderAnchor anchor(fs::path(base).parent_path().string());
    const std::string dtPath = base + ".DT";
    auto refuse = [&](const std::string& why) {
        run.failure = why;
        run.status = kStatusFailed;
        err << escaped(base + ": not salvaged: " + why + "; nothing was written") << '\n' << std::flush;
        return run;
    };
    if (!file_exists(dtPath.c_str())) return refuse("File doesn't exist: " + dtPath);
    // A link (under the name or another spelling of it) is no file of a set, and never written through.
    if (const std::string kind = special_file_kind(dtPath); !kind.empty()) return refuse(dtPath + " is " + kind);
    const RecordBytes file(dtPath);
    if (!file.ok()) return refuse(dtPath + " is not a regular file that can be read");
    if (file.length() < kHeaderSize) return refuse(dtPath + " is shorter than its 198-byte header");
    const std::string leaf = fs::path(dtPath).filename().string();

    // The lock of a repair, held from before the header and record 1 are written until the
    // repair after them is done: no other run gets in between.
    const int guard = file_open_read(dtPath.c_str());
    if (guard < 0) return refuse(std::string("cannot open ") + dtPath + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) file_close(fd);
        }
    } closer{guard};
    const LockResult locked = file_lock(guard, LockMode::Exclusive);
    if (locked == LockResult::InUse) return refuse("File is in use by another program.");
    // The backup is a copy of the set at one moment: without the lock another run could change it.
    if (locked == LockResult::Failed) return refuse(std::string("cannot lock ") + dtPath + ": " + std::strerror(errno));
    // The repair's check, its backup guard and the repair itself each open the file and lock it
    // again: this thread's lock is lent to them.
    const LockLoan loan(guard);

    Evidence ev{file, read_index_witnesses(base, kSampledEntries), scan_markers(file, -1), {}};
    file.read(0, ev.header, kHeaderSize);

    // The record length, in the order of trust.
    std::vector<Solved> solved;
    std::vector<IndexDefinition> likeDefs;
    std::string why;
    if (opt.recordLength > 0) {
        run.reclen = opt.recordLength;
        run.reclenFrom = "--record-length";
        if (markers_deny(ev.markers, run.reclen, why)) run.reclenFrom += " (although " + why + ")";
    } else if (!opt.like.empty()) {
        const RecordBytes other(opt.like + ".DT");
        unsigned char oh[kHeaderSize];
        if (!other.ok() || !other.read(0, oh, kHeaderSize) || get16(oh + kType) != kRecordFileType)
            return refuse(opt.like + ".DT is not a record file to take the geometry from");
        run.reclen = get16(oh + kRecLen);
        if (run.reclen < kDeletedMin) return refuse(opt.like + ".DT holds an impossible record length");
        std::vector<unsigned char> orec(static_cast<size_t>(run.reclen));
        if (!other.read(kHeaderSize, orec.data(), orec.size()) || !usable(orec, run.reclen, likeDefs, why))
            return refuse(opt.like + ".DT's record 1 cannot be used (" + why + ")");
        if (markers_deny(ev.markers, run.reclen, why)) return refuse(opt.like + ".DT does not fit this set: " + why);
        if (file.length() < kHeaderSize + run.reclen)
            return refuse(opt.like + ".DT does not fit this set: its record length is longer than the file");
        if (!witnesses_fit(ev, run.reclen, likeDefs, why)) return refuse(opt.like + ".DT does not fit this set: " + why);
        run.reclenFrom = opt.like + ".DT (--like)";
        if (!ev.markers.offsets.empty()) run.reclenFrom += ", with " + aligned_markers(ev.markers, run.reclen);
    } else {
        why = solve_record_length(ev, solved, run.reclen, run.reclenFrom);
        if (!why.empty()) return refuse(why);
    }

    // The definitions, in the same order.
    std::vector<unsigned char> rec1(static_cast<size_t>(run.reclen), 0);
    const bool rec1Read = file.read(kHeaderSize, rec1.data(), rec1.size());
    std::vector<IndexDefinition> standing;
    std::string standingWhy;
    const bool rec1Usable = rec1Read && usable(rec1, run.reclen, standing, standingWhy);
    if (opt.definitionsGiven) {
        for (size_t k = 0; k < opt.definitions.size(); ++k)
            run.definitions.push_back({static_cast<int>(k), opt.definitions[k].start, opt.definitions[k].keylen,
                                       opt.definitions[k].type, ""});
        run.definitionsFrom = "--definitions";
    } else if (!opt.like.empty()) {
        run.definitions = likeDefs;
        run.definitionsFrom = opt.like + ".DT (--like)";
    } else if (rec1Usable && witnesses_fit(ev, run.reclen, standing, why)) {
        run.definitions = standing;
        std::vector<std::string> names;
        for (const IndexWitness& w : ev.witnesses)
            if (std::any_of(standing.begin(), standing.end(), [&](const IndexDefinition& d) { return d.k == w.k; }))
                names.push_back(w.name);
        run.definitionsFrom = names.empty() ? "record 1 as it stands" : "record 1 as it stands, confirmed by " + joined(names);
    } else {
        why = definitions_from_indexes(ev, run.reclen, solved, run.definitions);
        if (!why.empty()) return refuse(why);
        run.definitionsFrom = "the index files";
    }
    // The result must be what the rebuild can use.
    const std::vector<unsigned char> wanted = record1_of(run.reclen, run.definitions);
    std::vector<IndexDefinition> check;
    if (!usable(wanted, run.reclen, check, why))
        return refuse("the definitions cannot be used with record length " + std::to_string(run.reclen) + " (" + why + ")");
    if (file.length() < kHeaderSize + run.reclen) return refuse("the file is shorter than one record of " + std::to_string(run.reclen) + " bytes");
    const bool keepRecord1 = rec1Read && rec1Usable && standing.size() == run.definitions.size() &&
                             std::equal(standing.begin(), standing.end(), run.definitions.begin(),
                                        [](const IndexDefinition& a, const IndexDefinition& b) {
                                            return a.start == b.start && a.keylen == b.keylen && a.type == b.type;
                                        });
    const bool keepHeader = get16(ev.header + kType) == kRecordFileType && get16(ev.header + kRecLen) == run.reclen &&
                            get16(ev.header + kKeyLen) == run.reclen && get16(ev.header + kOrder) == kOrderValue;
    unsigned char header[kHeaderSize];
    if (!keepHeader) {
        why = created_header(leaf, run.reclen, header);
        if (!why.empty()) return refuse(why);
    }
    zeroed_run(file, run.reclen, run);
    run.headerWritten = !keepHeader;  // as planned; put right below if a write fails
    run.record1Written = !keepRecord1;

    if (lines != nullptr)
        for (const std::string& l : salvage_lines(base, run)) *lines << escaped(l) << '\n';
    if (cli_stop_flag().load()) return refuse("stopped before the salvage");

    // Always a backup first, as --backup takes it.
    std::string folder = backup_folder_name(base, opt.backupDir);
    why = backup_base(base, folder);
    if (!why.empty()) return refuse("taking the backup: " + why);
    run.backup = folder;
    if (lines != nullptr && !opt.quiet) *lines << escaped(base + ": backup in " + folder) << '\n';

    run.headerWritten = run.record1Written = false;
    // Writes what the salvage made at offset; false (told, the run failed) when it could not.
    auto put = [&](int64_t offset, const unsigned char* bytes, int32_t n) {
        why = write_at(dtPath, offset, bytes, n);
        if (why.empty()) return true;
        run.failure = why;
        run.status = kStatusFailed;
        err << escaped(base + ": salvage failed: " + why + "; the backup in " + folder + " holds the set as it was")
            << '\n';
        return false;
    };
    if (!keepHeader) {
        if (!put(0, header, kHeaderSize)) return run;
        run.headerWritten = true;
    }
    if (!keepRecord1) {
        if (!put(kHeaderSize, wanted.data(), run.reclen)) return run;
        run.record1Written = true;
    }
    // Then the repair, as --repair --force makes it.
    Options ropt = opt;
    ropt.command = Command::Repair;
    ropt.force = true;
    ropt.backup = false;
    ropt.fast = false;
    run.repair = repair_base(base, ropt, lines, err, progress, jobs);
    run.repairRan = true;
    // The backup records the set as this salvage left it, for a restore to tell later changes.
    if (const std::string unrecorded = record_repaired_set(base, run.backup); !unrecorded.empty())
        err << escaped(base + ": the backup " + run.backup + " does not record the set as repaired: " + unrecorded)
            << '\n';
    run.status = run.repair.status;
    if (!run.repair.failure.empty()) run.failure = run.repair.failure;
    // A header or record 1 written is a repair, whatever the check before it found.
    if ((run.headerWritten || run.record1Written) && run.status == kStatusClean) run.status = kStatusRepaired;
    return run;
}
