#pragma once
// The fingerprint of a multiset of (key, record number) pairs, as an index holds them and as
// the records give them: a count and two sums of independent 64-bit hashes of each pair. Sums
// do not depend on the order the pairs come in, and parts taken apart add up to the whole, so
// an index walked in tree order and a record file read in slices by several threads meet in
// one value. Two multisets with equal fingerprints are equal but for a chance of about 2^-128
// (the hashes are fixed, not keyed: they guard against damage, not against a forger).
#include <cstddef>
#include <cstdint>
#include <cstring>

class Fingerprint {
public:
    static constexpr size_t kMaxKey = 20;  // the longest key a pair may have

    // Adds the pair (the first len bytes of key, rec); len is at most kMaxKey. Only those
    // bytes are read, in overlapping words, so that no byte is staged through memory.
    void add(const unsigned char* key, size_t len, int32_t rec) {
        if (len > kMaxKey) len = kMaxKey;
        uint64_t w0 = 0, w1 = 0, w2 = 0;
        if (len >= 16) {
            w0 = word(key);
            w1 = word(key + 8);
            w2 = word(key + len - 8);
        } else if (len >= 8) {
            w0 = word(key);
            w1 = word(key + len - 8);
        } else if (len >= 4) {
            w0 = half(key) | static_cast<uint64_t>(half(key + len - 4)) << 32;
        } else if (len > 0) {
            w0 = key[0] | static_cast<uint64_t>(key[len / 2]) << 8 | static_cast<uint64_t>(key[len - 1]) << 16;
        }
        const uint64_t tail = static_cast<uint32_t>(rec) | static_cast<uint64_t>(len) << 32;
        ++count_;
        sumA_ += mum(mum(w0 ^ 0xa0761d6478bd642fULL, w1 ^ 0xe7037ed1a0b428dbULL) ^ 0x8ebc6af09c88c6e3ULL,
                     mum(w2 ^ 0x589965cc75374cc3ULL, tail ^ 0x1d8e4e27c47d124fULL) ^ 0x9e3779b97f4a7c15ULL);
        sumB_ += mum(mum(w1 ^ 0xc2b2ae3d27d4eb4fULL, w2 ^ 0x165667b19e3779f9ULL) ^ 0xd6e8feb86659fd93ULL,
                     mum(tail ^ 0x27d4eb2f165667c5ULL, w0 ^ 0x94d049bb133111ebULL) ^ 0xbf58476d1ce4e5b9ULL);
    }
    // Adds every pair of another fingerprint.
    void add(const Fingerprint& other) {
        count_ += other.count_;
        sumA_ += other.sumA_;
        sumB_ += other.sumB_;
    }
    uint64_t count() const { return count_; }
    bool operator==(const Fingerprint&) const = default;

private:
    // Eight bytes in the machine's order: the same on both sides of a comparison, which is
    // all a fingerprint needs.
    static uint64_t word(const unsigned char* p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static uint32_t half(const unsigned char* p) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    // The two halves of the 128-bit product folded together.
    static uint64_t mum(uint64_t a, uint64_t b) {
        const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
        return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
    }

    uint64_t count_ = 0;
    uint64_t sumA_ = 0;
    uint64_t sumB_ = 0;
};
