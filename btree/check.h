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

// The kinds of fault the checker finds, each with the numbers that place it (a, b, c, as the
// comment gives them; the others are 0). The checker says nothing in words: the application's
// table of findings gives each kind its code and its text.
enum class IndexFaultKind : uint8_t {
    Short,             // the file is shorter than its header
    NotIndex,          // the header is a record file's
    HeaderKeyLength,   // the header's key length (a) is out of range
    HeaderNodeLength,  // the header's node length (a) is not the one of its key length (b)
    PartialRecord,     // bytes (a) after the last whole record
    TooDeep,           // node a lies deeper than b levels
    NodeRange,         // node a is outside the file's b records
    NodeTwice,         // node a is reached twice
    NodeUnreadable,    // node a cannot be read
    NodeMarker,        // node a is in the tree but carries the deleted-record marker
    CountAbove,        // node a holds b entries, above c
    CountBelow,        // node a holds b entries, below c
    ChildInLeaf,       // node a, entry b: a child in a leaf
    NoChild,           // node a, entry b: no child in an inner node
    KeyOrder,          // node a, entry b: keys out of order
    KeyBound,          // node a, entry b: the key is not below its parent's bound
    Suffix,            // node a, entry b: the duplicate suffix is above the last serial (c)
    LeafDepth,         // node a is a leaf at level b, the others at c
    KeyCount,          // the header's keyCount (a), but b entries
    RecsUsed,          // the header's recsUsed (a), but b nodes
    FreeOutside,       // record a: the free chain leads outside the file
    FreeInTree,        // record a is on the free chain and in the tree
    FreeLoops,         // record a: the free chain loops
    FreeUnreadable,    // record a on the free chain cannot be read
    FreeNoMarker,      // record a is on the free chain without the deleted-record marker
    StrayRecord,       // record a is neither in the tree nor on the free chain
    StrayRecords,      // records a and b more are neither in the tree nor on the free chain
};

struct IndexFault {
    IndexFaultKind kind;
    int64_t a = 0, b = 0, c = 0;
    bool operator==(const IndexFault&) const = default;
};

struct CheckReport {
    std::vector<IndexFault> faults;   // in the order found, at most maxFaults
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
