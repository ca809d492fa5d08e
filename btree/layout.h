#pragma once
// On-disk layouts of the file library, written down once. Every field is encoded and decoded
// through these tables; nothing casts a struct over file bytes.
//
// THE HEADER (198 bytes at offset 0 of every record and index file; little-endian)
//
//   Offset Width Field      Meaning
//   0      2     keyLen     index: stored key length (user + 3 with duplicates, <= 20);
//                           record file: the record length
//   2      2     type       6 = record file; else the index key type
//   4      2     order      7; written at creation, never read back
//   6      2     recLen     record length; index: 14 * keyLen + 89 (the node length)
//   8      2     handle     whatever the slot held at the last header write; ignored on read
//   10     2     modified   1 from the first record write after an open or flush, else 0
//   12     4     recsUsed   records (nodes) in use
//   16     4     keyCount   index: keys in the tree; record file: 0
//   20     4     freeHead   most recently freed record, 0 = none
//   24     4     root       index: root node, 0 = empty
//   28     2     depth      cursor: valid entries of path
//   30     40    path       cursor: 10 node numbers, int32 each, root first
//   70     21    curKey     cursor: the current stored key, zero-padded
//   91     2     dupFlag    nonzero = duplicates allowed
//   93     4     dupSerial  last serial given to a duplicate suffix
//   97     65    fileName   NUL-terminated path; bytes after the terminator mean nothing
//   162    32    reserved   zero at creation
//   194    2     openCount  successful opens
//   196    2     reserved   zero at creation
//
// A RECORD n (n >= 1) lies at 198 + (n - 1) * recLen. A freed record of either kind holds:
//   0      5     marker     1B 64 65 6C 1B (ESC "del" ESC)
//   5      4     link       int32 little-endian, the next free record, 0 ends the chain
//   9      rest  zero
//
// A NODE (a record of an index file), k = keyLen; numbers are 3 bytes, big-endian:
//   0                    1  count      entries in use, 0 to 14
//   1                    3  leftChild  node of the keys before entry 0; 0 in a leaf
//   4 + (k + 6) * i      k  key i
//   4 + (k + 6) * i + k  3  child i    node of the keys between entry i and i + 1; 0 in a leaf
//   ... + k + 3          3  rec i      the data record of key i
//   the rest (up to recLen = 14 * k + 89) means nothing.
//
// RECORD 1 OF A RECORD FILE, the index definitions (int16 little-endian; kept to itself below):
//   0       2  count     definitions that follow, 1 to 10
//   2 + 6k  2  start     offset of index k's key in a record; -1 ends the list early
//   4 + 6k  2  keyLen    length of index k's key (the stored key adds 3 for duplicates)
//   6 + 6k  2  type      key type of index k (6, a record file, is refused)
//   bytes after the last definition mean nothing. Index k lives in the file BASE.nxk.
#include <cstdint>
#include <cstring>

namespace layout {

constexpr int kHeaderSize = 198;

// Header field offsets.
constexpr int kKeyLen = 0;
constexpr int kType = 2;
constexpr int kOrder = 4;
constexpr int kRecLen = 6;
constexpr int kHandle = 8;
constexpr int kModified = 10;
constexpr int kRecsUsed = 12;
constexpr int kKeyCount = 16;
constexpr int kFreeHead = 20;
constexpr int kRoot = 24;
constexpr int kDepth = 28;
constexpr int kPath = 30;
constexpr int kPathEntries = 10;
constexpr int kCurKey = 70;
constexpr int kCurKeySize = 21;
constexpr int kDupFlag = 91;
constexpr int kDupSerial = 93;
constexpr int kFileName = 97;
constexpr int kFileNameField = 65;
constexpr int kReserved1 = 162;
constexpr int kReserved1Size = 32;
constexpr int kOpenCount = 194;
constexpr int kReserved2 = 196;
constexpr int kReserved2Size = 2;
static_assert(kReserved2 + kReserved2Size == kHeaderSize);

// The deleted-record format.
constexpr unsigned char kDeletedMarker[5] = {0x1B, 0x64, 0x65, 0x6C, 0x1B};
constexpr int kMarkerSize = 5;
constexpr int kDeletedLink = 5;
constexpr int kDeletedMin = 9;  // marker and link

// Nodes.
constexpr int kOrderValue = 7;
constexpr int kMinEntries = 7;
constexpr int kMaxEntries = 14;
constexpr int kMaxKeyLen = 20;
constexpr int kDupSuffix = 3;
constexpr int kNumSize = 3;
constexpr int kNodeCount = 0;
constexpr int kNodeLeftChild = 1;
constexpr int kNodeEntries = 4;
constexpr int kNodeMax = 14 * kMaxKeyLen + 89;  // 369, the largest node
constexpr uint32_t kMaxNodeNumber = 0xFFFFFF;   // numbers in nodes are 24 bits

constexpr int nodeLength(int k) { return kMaxEntries * k + 89; }
constexpr int entrySize(int k) { return k + 6; }
constexpr int entryKey(int k, int i) { return kNodeEntries + entrySize(k) * i; }
constexpr int entryChild(int k, int i) { return entryKey(k, i) + k; }
constexpr int entryRec(int k, int i) { return entryChild(k, i) + kNumSize; }

// --- Record 1: the index definitions ---
constexpr int kDefCount = 0;
constexpr int kDefFirst = 2;
constexpr int kDefSize = 6;
constexpr int kDefStart = 0;   // within a definition
constexpr int kDefKeyLen = 2;
constexpr int kDefType = 4;
constexpr int kMaxIndexes = 10;
constexpr int kDefEndOfList = -1;  // a start of -1 ends the list
constexpr int defAt(int k) { return kDefFirst + kDefSize * k; }
constexpr int defsLength(int count) { return defAt(count); }  // bytes that count definitions need
static_assert(defsLength(kMaxIndexes) == 62);
// --- end of record 1 ---

// Little-endian fields.
inline int16_t get16(const unsigned char* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}
inline int32_t get32(const unsigned char* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
inline void put16(unsigned char* p, int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
}
inline void put32(unsigned char* p, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
}

inline bool isDeleted(const unsigned char* rec) {
    return std::memcmp(rec, kDeletedMarker, kMarkerSize) == 0;
}

}  // namespace layout
