// The layout of the files as the tests see it, stated once for every suite: the 198-byte header
// and its fields, the records and nodes after it, the deleted-record marker and link, and the
// little-endian numbers they hold. Written out here from the format itself rather than taken
// from btree/layout.h, so that a mistake there shows against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// The header of every file, record file and index alike.
constexpr size_t kHdr = 198;
// Its fields: 16-bit unless marked.
constexpr size_t kOffKeyLen = 0;
constexpr size_t kOffType = 2;
constexpr size_t kOffRecLen = 6;
constexpr size_t kOffHandle = 8;
constexpr size_t kOffModified = 10;
constexpr size_t kOffRecsUsed = 12;   // 32-bit
constexpr size_t kOffKeyCount = 16;   // 32-bit
constexpr size_t kOffFreeHead = 20;   // 32-bit
constexpr size_t kOffRoot = 24;       // 32-bit
constexpr size_t kOffDupFlag = 91;
constexpr size_t kOffFileName = 97;   // 65 bytes
constexpr size_t kOffOpenCount = 194;

// A deleted record or node: the 5-byte marker ESC "del" ESC, then the 32-bit link to the next.
constexpr unsigned char kDeletedMarker[5] = {0x1B, 'd', 'e', 'l', 0x1B};
constexpr size_t kOffDeletedLink = 5;

// Where record (or node) n, counted from 1, begins in a file of records of reclen bytes.
constexpr size_t record_at(int32_t n, size_t reclen) { return kHdr + static_cast<size_t>(n - 1) * reclen; }

// An index node of keys of k bytes (the stored length, duplicate suffix included): the count at
// 0, the left child (24-bit big-endian) at 1, then up to 14 entries of the key, the child and
// the record (each 24-bit big-endian).
constexpr size_t node_length(size_t k) { return 14 * k + 89; }
constexpr size_t node_at(int32_t n, size_t k) { return record_at(n, node_length(k)); }
constexpr size_t entry_at(int32_t n, size_t k, int i) { return node_at(n, k) + 4 + (k + 6) * static_cast<size_t>(i); }

inline int16_t le16(const std::vector<unsigned char>& b, size_t at) {
    return static_cast<int16_t>(b.at(at) | b.at(at + 1) << 8);
}
inline int32_t le32(const std::vector<unsigned char>& b, size_t at) {
    return static_cast<int32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
                                static_cast<uint32_t>(b.at(at + 3)) << 24);
}
inline int32_t be24(const std::vector<unsigned char>& b, size_t at) {
    return b.at(at) << 16 | b.at(at + 1) << 8 | b.at(at + 2);
}
inline std::vector<unsigned char> le16b(int16_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(static_cast<uint16_t>(v) >> 8)};
}
inline std::vector<unsigned char> le32b(int32_t v) {
    std::vector<unsigned char> b(4);
    for (size_t i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * i));
    return b;
}

}  // namespace testsupport
