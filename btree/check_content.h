#pragma once
// The index checker that also hands back what the tree holds: every entry as (user key, record
// number), with the tree's shape for a dump. It reads the file once, without write access, and
// trusts nothing in it, exactly as ndxCheckFile does; the faults it reports are the same.
#include <cstdint>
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
    // Empty unless asked for. In tree order when the tree is walked in one thread; walked
    // side by side, the top levels' entries come first, then each subtree's in turn.
    std::vector<IndexEntry> entries;
    Fingerprint fingerprint;         // of the same entries (user key, record), always taken
};

// Checks the closed index file at path as ndxCheckFile does, takes the fingerprint of its
// entries and, when wantEntries is set, collects them. Up to threads threads (this one among
// them) read a file read whole and walk its tree side by side; the report, the fingerprint and
// the entries as a multiset are the same as with one. Returns 0 when the file is sound, 1 when faults
// were found, -1 when it cannot be opened or read.
int ndxCheckContent(const char* path, IndexContent& out, bool wantEntries, int maxFaults = 100, int threads = 1);

// The checker reads an index whole when its records take at most this many bytes (256 MiB
// unless set), else node by node; both give the same report. Tests set it to run the second
// path on small files; a negative value restores the default. Returns the limit it replaces.
int64_t ndxSetWholeFileLimit(int64_t bytes);

// The walk side by side is tried in files of at least this many nodes (4096 unless set).
// Tests set it to 0 to run it on small trees; a negative value restores the default. Returns
// the minimum it replaces.
int32_t ndxSetSideBySideMinimum(int32_t nodes);
