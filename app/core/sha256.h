#pragma once
// SHA-256 (FIPS 180-4), for the manifests that tell a whole backup from a broken one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
public:
    Sha256();
    void add(const void* data, size_t n);
    // The digest of everything added; the object is then spent (make a new one to hash again).
    std::array<unsigned char, 32> finish();
    // The digest as 64 lower-case hex digits.
    std::string finish_hex();

private:
    void block(const unsigned char* p);
    uint32_t h_[8];
    unsigned char buf_[64];
    size_t used_ = 0;
    uint64_t bytes_ = 0;
};

// The digest of n bytes, in hex.
std::string sha256_hex(const void* data, size_t n);
