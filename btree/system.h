#pragma once
// Small system helpers of the file library.
#include <cstdint>

// 1 when the file exists (its name resolved ignoring letter case), else 0.
int16_t exist(const char* path);

// Stores the low 24 bits of v at p, most significant byte first; the top byte is dropped.
inline void ltoc(int32_t v, unsigned char* p) {
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<unsigned char>(u >> 16);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u);
}

// The 3 bytes at p, most significant first, as 0 to 2^24 - 1.
inline int32_t ctol(const unsigned char* p) {
    return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2]);
}
