#pragma once
// The index checker that also hands back what the tree holds: every entry as (user key, record
// number), with the tree's shape for a dump. It reads the file once, without write access, and
// trusts nothing in it, exactly as ndxCheckFile does; the faults it reports are the same.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "btree/btree.h"
#include "btree/check.h"
#include "btree/fingerprint.h"

// One entry of an index: the user part of its key (the duplicate suffix dropped) and the data
// record it names. Keys past the user length are zero.
struct IndexEntry {
    unsigned char key[20];
    int32_t rec;
};

struct IndexContent {
    CheckReport report;              // faults and counts, as ndxCheckFile gives them
    IRec header{};                   // the header as stored (fd and isOpen mean nothing here)
    int userLen = 0;                 // bytes of key that belong to the caller
    bool headerRead = false;         // the 198 header bytes were there
    // The key type's compare is not a total order on these keys (type 4 with a user key
    // below 4 bytes, type 3 below 2, or type 3 keys spread over more than 32,767): the tree's
    // order cannot be judged, so the faults leave it out and lookups may miss entries.
    bool orderNotTotal = false;
    // Empty unless asked for. In tree order when the tree is walked from its root (a file read
    // node by node, a small tree, or one the walk level by level finds anything in); else in
    // the order of the nodes' numbers.
    std::vector<IndexEntry> entries;
    Fingerprint fingerprint;         // of the same entries (user key, record), always taken
};

// The bytes the checks of several index files may hold at once for the files they read whole,
// shared among them: a check takes what its file needs, waiting while the others hold the
// rest, and reads its file node by node when the file alone needs more than the whole budget.
class ReadBudget {
public:
    explicit ReadBudget(int64_t bytes) : total_(bytes), free_(bytes) {}
    // False at once when bytes is more than the whole budget; else waits until it is free.
    bool take(int64_t bytes);
    void give_back(int64_t bytes);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const int64_t total_;
    int64_t free_;
};

// Checks the closed index file at path as ndxCheckFile does, takes the fingerprint of its
// entries and, when wantEntries is set, collects them. Up to threads threads (this one among
// them) read a file read whole and walk its tree level by level; the report, the fingerprint
// and the entries as a multiset are the same as the walk from the root in one thread gives.
// With a budget, a file is read whole when the budget has room for it (its bytes and 16 bytes
// a node for the level walk), else node by node. A large file with that room, whose entries are
// not asked for and whose key type's compare is an order, is first checked in transfers,
// holding a copy of its inner nodes and the first and last key of each node; it is read
// whole only when that check finds anything. Returns 0 when the file is sound, 1 when
// faults were found, -1 when it cannot be opened or read.
int ndxCheckContent(const char* path, IndexContent& out, bool wantEntries, int maxFaults = 100, int threads = 1,
                    ReadBudget* budget = nullptr);

// The checker reads an index whole when its records take at most this many bytes (unless
// set: 256 MiB without a budget, whatever the budget has room for with one), else node by
// node; both give the same report. Tests set it to run the second path on small files; a
// negative value restores the default. Returns the limit it replaces (negative: the default).
int64_t ndxSetWholeFileLimit(int64_t bytes);

// The walk level by level is tried in files read whole of at least this many nodes (4096
// unless set). Tests set it to 0 to run it on small trees, or to INT32_MAX for the walk from
// the root alone; a negative value restores the default. Returns the minimum it replaces.
int32_t ndxSetLevelWalkMinimum(int32_t nodes);
