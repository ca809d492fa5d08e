#pragma once
// The index file checker: walks an index file from its header and reports every fault it
// finds, each with the node (or record) where it lies. Nothing read from the file is trusted:
// node numbers are range-checked, counts bounded, every node visited once, and the walk stops
// at a depth limit, so a cycle is a fault rather than a hang.
#include <cstdint>
#include <string>
#include <vector>

namespace isam {
struct Isam;
}

struct CheckReport {
    std::vector<std::string> faults;  // "node 17 entry 3: keys out of order", at most maxFaults
    int32_t keys = 0;                 // entries found in the tree
    int32_t nodes = 0;                // nodes reached from the root
    int32_t freeRecords = 0;          // records on the free chain
    int32_t slots = 0;                // whole records the file holds
    int16_t height = 0;               // levels of the tree, 0 when empty
    int32_t dropped = 0;              // faults found past maxFaults, counted but not listed
    bool ok() const { return faults.empty(); }
};

// Checks the closed index file at path: header values, node counts (7 to 14 off the root),
// key order, child numbers, leaf depth, keyCount against the entries, recsUsed against the
// nodes, and that every record not in the tree is on the free chain exactly once.
// Returns 0 when the file is sound, 1 when faults were found, -1 when it cannot be read.
int ndxCheckFile(const char* path, CheckReport& report, int maxFaults = 100);

// Flushes the open index file h and checks it on disk as above.
int ndxCheck(int16_t h, CheckReport& report, int maxFaults = 100);
int ndxCheck(isam::Isam& db, int16_t h, CheckReport& report, int maxFaults = 100);
