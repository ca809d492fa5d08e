#pragma once
// Small system helpers of the file library.
#include <cstdint>

// 1 when the file exists (its name resolved ignoring letter case), else 0.
int16_t exist(const char* path);
// Stores the low 24 bits of v at p, most significant byte first; the top byte is dropped.
void ltoc(int32_t v, unsigned char* p);
// The 3 bytes at p, most significant first, as 0 to 2^24 - 1.
int32_t ctol(const unsigned char* p);
