#pragma once
// The read-only check of one mail file set: the record file BASE.DT, its index definitions in
// record 1 and every index file they define. Nothing is opened for writing; the record file
// is read once and each index file once, and both again only for an index whose content
// differs from the records' in a set not marked as left open (one that is, is read once with
// everything the entry-by-entry comparison needs).
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/check/findings.h"
#include "app/core/exit_status.h"
#include "btree/check_content.h"

// What the check found in one file.
struct FileReport {
    std::string name;                // "MAIL.DT", "MAIL.nx0" (the base as given)
    std::vector<Finding> findings;   // damage, one line each, at most the cap given
    std::vector<std::string> notes;  // worth knowing, not damage
    bool error = false;              // the file could not be checked (missing, not a mail file, I/O)
    std::vector<std::pair<std::string, int64_t>> counts;  // in the order they are shown
    int64_t omitted = 0;                                  // findings past the cap, counted but not listed
    // Every finding, listed or not.
    int64_t total_findings() const { return static_cast<int64_t>(findings.size()) + omitted; }
};

class JobBudget;

struct BaseReport {
    std::string base;
    std::vector<FileReport> files;  // BASE.DT first, then the indexes in definition order
    // 0 nothing wrong, 4 damage found, 8 a file could not be checked (combined by OR).
    int status() const;
};

// Findings listed per file unless a cap is given; the rest are counted in `omitted`.
constexpr int kDefaultMaxFindings = 100;

// The memory a check keeps unless told otherwise: 1 GiB.
constexpr int64_t kDefaultMemoryBudget = int64_t{1} << 30;

// Checks the set whose record file is base + ".DT" (base may include a directory). Each name
// is found the way the file library opens it, ignoring letter case; two or more spellings of
// one index file side by side are a finding. maxFindings < 0 lists every finding. The index
// files and slices of the record file are read side by side by this thread and the helpers
// jobs has free (none without a budget: the file seam counts and faults per thread); they are
// given back at the end. Each index's content is first set against the records' keys by
// fingerprint; only an index whose fingerprint differs is compared entry by entry, for the
// findings that name them.
//
// The check keeps within memoryBudget bytes: a mark per record slot always; the links of the
// deleted records, each index's record keys and its entries when they fit, else they are read
// again (the links one by one as the chain is walked, the keys in ranges of records that fit,
// the file read once for each range). An index's entries are kept whole while it is compared.
BaseReport check_base(const std::string& base, int maxFindings = kDefaultMaxFindings, JobBudget* jobs = nullptr,
                      int64_t memoryBudget = kDefaultMemoryBudget);

// The records' side of one index's content, by record number 0..slots: whether each slot
// holds a deleted record, and the key each record from 2 on gives (len bytes at keys + r * len).
struct RecordKeys {
    int32_t slots = 0;
    const uint8_t* deleted = nullptr;
    const unsigned char* keys = nullptr;
    size_t len = 0;  // at most the 20 bytes of an entry's key
    // keys holds the records first..last alone (first at keys); all of them unless set.
    int32_t first = 0;
    int32_t last = INT32_MAX;
};

// An index's entries, in any order, set against the (key, record) pairs of the live records
// from 2 on, as multisets: the pairs without an entry and the entries without a pair go into
// ix as "content: " findings, grouped by kind, each group in record order.
void compare_content(const RecordKeys& records, const std::vector<IndexEntry>& entries, FileReport& ix);

// The test knob: with it set, every index is compared entry by entry, whatever the
// fingerprints say. Returns the setting it replaces.
bool check_set_always_detailed(bool on);

// "MAIL.DT: clean, 51 slots, 49 live, 2 deleted" and the like.
std::string summary_line(const FileReport& file);

// What name is when it exists but is not a regular file ("a FIFO", "a character device", ...,
// "a symbolic link", "a symbolic link to a character device"): a link is itself no file of a
// set; empty for a regular file or a name that does not exist. The name is the one the system
// opens: spelled in another letter case in the folder, it is that entry that is judged.
std::string special_file_kind(const std::string& name);
// "a file with 2 hard links" when name (as the system opens it) is a regular file with other
// names, else empty: a record file that is also reached by another name is refused as the
// special files are.
std::string hard_link_kind(const std::string& name);
// The finding of a file of the set that is not a regular file: "not a regular file (a FIFO): refused".
std::string not_regular_finding(const std::string& kind);

// The names in the folder of base, sorted, for the spellings of the index files. A folder that
// cannot be listed sets unlisted, its finding with the system's reason (the index files in it
// would seem missing).
std::vector<std::string> names_in_directory(const std::string& base, std::optional<Finding>& unlisted);
