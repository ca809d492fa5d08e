#pragma once
// The order of two keys a word at a time, for the keys of a node block and the working key,
// whose whole len bytes may be read: used by the library's search and by the index checker's
// walk, which compare the same keys in the same order.
#include <cstdint>
#include <cstring>

namespace keywords {

template <typename Word>
[[gnu::always_inline]] inline Word load(const unsigned char* p) {
    Word v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A word at a time read most significant byte first, the last word overlapping the one before
// it, whose bytes are then known to be equal (and, for a string, not zero).
template <typename Word>
[[gnu::always_inline]] inline Word loadBig(const unsigned char* p) {
    const Word v = load<Word>(p);
    if constexpr (sizeof(Word) == 8)
        return __builtin_bswap64(v);
    else
        return __builtin_bswap32(v);
}

template <typename Word>
[[gnu::always_inline]] inline int wordOrderBig(const unsigned char* x, const unsigned char* y) {
    const Word a = loadBig<Word>(x);
    const Word b = loadBig<Word>(y);
    return a == b ? 2 : (a > b ? 1 : -1);
}

// The bytes of a word that stop a string comparison: those that differ and the zeros of x. The
// lowest set bit lies in the first of them (the zero test is exact up to the first zero).
template <typename Word>
[[gnu::always_inline]] inline int stringWordOrder(const unsigned char* x, const unsigned char* y) {
    constexpr Word ones = static_cast<Word>(0x0101010101010101ULL);
    constexpr Word highs = static_cast<Word>(0x8080808080808080ULL);
    const Word a = load<Word>(x);
    const Word stop = static_cast<Word>((a ^ load<Word>(y)) | ((a - ones) & ~a & highs));
    if (stop == 0) return 2;
    const int at = __builtin_ctzll(stop) / 8;
    return x[at] == y[at] ? 0 : (x[at] > y[at] ? 1 : -1);
}

// The order of the byte keys (or, with Strings, the C strings of at most len bytes, as
// strncmp gives it) x and y: -1, 0 or 1.
template <bool Strings>
[[gnu::always_inline]] inline int16_t cmpWhole(int len, const unsigned char* x, const unsigned char* y) {
    const auto word8 = [&](int at) {
        return Strings ? stringWordOrder<uint64_t>(x + at, y + at) : wordOrderBig<uint64_t>(x + at, y + at);
    };
    const auto word4 = [&](int at) {
        return Strings ? stringWordOrder<uint32_t>(x + at, y + at) : wordOrderBig<uint32_t>(x + at, y + at);
    };
    if (len >= 8) {
        int i = 0;
        for (; i + 8 < len; i += 8) {
            const int c = word8(i);
            if (c != 2) return static_cast<int16_t>(c);
        }
        const int c = word8(len - 8);
        return static_cast<int16_t>(c == 2 ? 0 : c);
    }
    if (len >= 4) {
        int c = word4(0);
        if (c != 2) return static_cast<int16_t>(c);
        c = word4(len - 4);
        return static_cast<int16_t>(c == 2 ? 0 : c);
    }
    for (int i = 0; i < len; ++i) {
        if (x[i] != y[i]) return static_cast<int16_t>(x[i] > y[i] ? 1 : -1);
        if (Strings && x[i] == 0) return 0;
    }
    return 0;
}

}  // namespace keywords
