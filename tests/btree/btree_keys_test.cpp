// Key order of every key type, and the duplicate suffix handed out during an insertion.
#include <algorithm>
#include <cstring>

#include "btree/system.h"
#include "fixture.h"

namespace {

// Types 0 and 2 compare bytes and read on past zeros, type 1 stops at a zero both keys share, and
// types 3 and 4 are little-endian signed numbers of 2 and 4 bytes. For type 4, {0, 0, 1, 0} is
// 65536 and lies above {0xFF, 0xFF, 0, 0}, 65535, although its first byte is lower.
TEST(Keys, Cmp1OrdersEachType) {
    static const struct {
        int16_t type, len;
        std::vector<unsigned char> a, b;
        int sign;
    } cases[] = {
        {1, 8, {'A', 'B', 0, 'x', 'y'}, {'A', 'B', 0, 'q', 'r'}, 0},
        {1, 8, {'A', 'B', 0}, {'A', 'B', 'C', 0}, -1},
        {2, 4, {0x41, 0x42, 0, 1}, {0x41, 0x42, 0, 0}, 1},
        {0, 4, {0x41, 0x42, 0, 1}, {0x41, 0x42, 0, 0}, 1},
        {7, 1, {0x80}, {0x7F}, 1},
        {0, 2, {0x41, 0x42, 0x99}, {0x41, 0x42, 0x00}, 0},
        {3, 2, {5, 0}, {7, 0}, -1},
        {3, 2, {0xFD, 0xFF}, {2, 0}, -1},                  // -3 before 2
        {3, 2, {0x20, 0x4E}, {0xE0, 0xB1}, -1},            // 20000 before -20000: the difference wraps
        {4, 4, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}, -1},
        {4, 4, {0, 0, 1, 0}, {0xFF, 0xFF, 0, 0}, 1},
        {4, 4, {9, 0, 0, 0}, {9, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        const int16_t r = ndxCmp1(c.len, c.a.data(), c.b.data(), c.type);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << "type " << c.type;
        const int16_t back = ndxCmp1(c.len, c.b.data(), c.a.data(), c.type);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << "type " << c.type;
        // Type 3 returns the difference itself, so its result is not limited to -1, 0 and 1.
        if (c.type != 3) {
            EXPECT_TRUE(r == -1 || r == 0 || r == 1);
        }
    }
    const unsigned char p20000[] = {0x20, 0x4E}, m20000[] = {0xE0, 0xB1};
    // 20000 - (-20000) is 40000, which in 16 bits becomes 40000 - 65536 = -25536.
    EXPECT_EQ(ndxCmp1(2, p20000, m20000, 3), -25536);
}

// The byte types compared a word at a time give what a byte-by-byte reading gives, wherever
// the first difference or the first zero falls, at every key length.
TEST(Keys, Cmp1ByteTypesAgreeWithTheByteByByteOrder) {
    // The difference is tested before the zero, so a string that ends early sorts below a longer
    // one. A zero stops the loop when both keys have it at the same place.
    const auto byByte = [](int len, const unsigned char* x, const unsigned char* y, bool stop) {
        for (int i = 0; i < len; ++i) {
            if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
            if (x[i] == 0 && stop) return 0;
        }
        return 0;
    };
    // The fixed seed gives the same keys on each run, so the round number in a failure message is
    // enough to find the case again.
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // The upper bits are used because the low bits of this kind of generator repeat after
        // short periods.
        return seed >> 16;
    };
    unsigned char a[kKeyBufLen], b[kKeyBufLen];
    for (int round = 0; round < 20000; ++round) {
        const int len = 1 + static_cast<int>(next() % 20);
        // Both keys start out equal. Independent random keys would mostly differ within the first
        // bytes and leave the later words untested.
        for (int i = 0; i < len; ++i) a[i] = b[i] = static_cast<unsigned char>(0x41 + next() % 3);
        // A zero and a difference at chosen places, either order, sometimes neither.
        if (next() % 2 != 0) a[next() % len] = 0;
        if (next() % 2 != 0) b[next() % len] = 0;
        if (next() % 3 != 0) b[next() % len] ^= static_cast<unsigned char>(1 + next() % 0xFF);
        for (const int16_t type : {int16_t{0}, int16_t{1}}) {
            const int want = byByte(len, a, b, type == 1);
            const int16_t got = ndxCmp1(static_cast<int16_t>(len), a, b, type);
            ASSERT_EQ(got, want) << "type " << type << " length " << len << " round " << round;
        }
    }
}

class SerialTest : public TempDir {};

// Equal user parts during an insertion, with suffix 0 in the new key, mean that a duplicate was
// met: the serial rises by one, its low 24 bits become the suffix, and the result 1 sends the new
// key behind the old one. A suffix that is already nonzero is kept and takes no further serial.
// Outside an insertion the suffixes are simply compared.
TEST_F(SerialTest, CmpSerHandsOutSerialsOnlyWhileInserting) {
    const int16_t h = makeIndex("S.nx0", 4, 0x80, 0);
    ASSERT_GE(h, 0);
    IRec* f = lioIRec(h);
    static const struct {
        int32_t serialBefore;
        int16_t insMode;
        uint32_t suffixA, suffixB;
        int16_t want;
        int32_t serialAfter;
        uint32_t suffixAfter;
    } cases[] = {
        {41, 1, 0, 0, 1, 42, 42},
        {41, 1, 9, 3, 1, 41, 9},        // a second equal comparison in the same insertion
        {41, 0, 0, 5, -1, 41, 0},
        {41, 0, 5, 5, 0, 41, 5},
        {0xFFFFFF, 1, 0, 0, 1, 0x1000000, 0},  // low 24 bits 0: the key keeps suffix 0
    };
    for (const auto& c : cases) {
        std::memcpy(db.ndxKey, "KEYS", 4);
        ltoc(static_cast<int32_t>(c.suffixA), db.ndxKey + 4);
        unsigned char b[8] = {'K', 'E', 'Y', 'S'};
        ltoc(static_cast<int32_t>(c.suffixB), b + 4);
        f->dupSerial = c.serialBefore;
        db.ndxInsMode = c.insMode;
        // The key is passed in db.ndxKey itself, since the new suffix is written there and read
        // back below.
        EXPECT_EQ(ndxCmpSer(db, h, db.ndxKey, b), c.want);
        EXPECT_EQ(f->dupSerial, c.serialAfter);
        EXPECT_EQ(static_cast<uint32_t>(ctol(db.ndxKey + 4)), c.suffixAfter);
    }
    db.ndxInsMode = 0;
    // Unequal user parts never look at the suffix.
    unsigned char lower[8] = {'K', 'E', 'Y', 'R', 0, 0, 0};
    EXPECT_EQ(ndxCmpSer(db, h, db.ndxKey, lower), 1);
}

// The first key meets no equal one and keeps suffix 0; the next two take 41 and 42, counting on
// from 40. The three 9s after the user part of k are ignored, as the index supplies the suffix.
TEST_F(SerialTest, DuplicatesLieInInsertionOrderWithSerials) {
    const int16_t h = makeIndex("D.nx0", 4, 0, 1);
    ASSERT_GE(h, 0);
    lioIRec(h)->dupSerial = 40;
    const unsigned char k[7] = {'S', 'A', 'M', 'E', 9, 9, 9};
    for (int32_t r : {11, 12, 13}) ASSERT_EQ(lioInsert(h, k, r), r);
    EXPECT_EQ(lioIRec(h)->keyCount, 3);
    EXPECT_EQ(lioIRec(h)->dupSerial, 42);
    unsigned char out[4];
    EXPECT_EQ(lioSearch(h, k), 11);
    EXPECT_EQ(lioNext(h, out), 12);
    EXPECT_EQ(ctol(lioIRec(h)->curKey + 4), 41);
    EXPECT_EQ(lioNext(h, out), 13);
    EXPECT_EQ(ctol(lioIRec(h)->curKey + 4), 42);
    // lioSerNum picks one duplicate by its record number and leaves the cursor on it. The deletion
    // with a null key further down relies on that.
    EXPECT_EQ(lioSerNum(h, k, 13), 13);
    EXPECT_EQ(lioSerNum(h, k, 14), 0);
    // With the suffix-0 entry gone the search finds the first remaining duplicate, and a
    // deletion by key removes exactly that one.
    ASSERT_EQ(lioSerNum(h, k, 11), 11);
    ASSERT_EQ(lioDelete(h, nullptr), 11);
    EXPECT_EQ(lioSearch(h, k), 12);
    EXPECT_EQ(lioDelete(h, k), 12);
    EXPECT_EQ(lioSearch(h, k), 13);
    EXPECT_EQ(lioIRec(h)->keyCount, 1);
}

class Navigation : public TempDir {};

TEST_F(Navigation, StringIndexPartialSearchAndEnds) {
    const int16_t h = makeIndex("N.nx0", 8, 1, 0);
    ASSERT_GE(h, 0);
    static const char* names[] = {"SALLY", "SMITH", "SMYTHE", "TOM"};
    int32_t r = 1;
    for (const char* n : names) {
        char k[8] = {};
        std::memcpy(k, n, std::min<size_t>(std::strlen(n), sizeof k));
        ASSERT_EQ(lioInsert(h, k, r), r);
        ++r;
    }
    // A partial search delivers the first entry not below the key, or the last entry if the key is
    // above them all, so SMZ and ZZ both give TOM.
    static const struct {
        const char* key;
        int32_t rec;
        const char* delivered;
    } cases[] = {{"SM", 2, "SMITH"}, {"SMZ", 4, "TOM"}, {"ZZ", 4, "TOM"}, {"", 1, "SALLY"}, {"SMYTHE", 3, "SMYTHE"}};
    for (const auto& c : cases) {
        char k[8] = {}, out[9] = {};
        std::memcpy(k, c.key, std::min<size_t>(std::strlen(c.key), sizeof k));
        EXPECT_EQ(lioSrPrtl(h, k, out), c.rec) << c.key;
        EXPECT_STREQ(out, c.delivered) << c.key;
    }
    char out[9] = {};
    EXPECT_EQ(lioLast(h, out), 4);
    EXPECT_EQ(lioNext(h, out), 4) << "the last entry again at the end";
    EXPECT_EQ(lioFirst(h, out), 1);
    EXPECT_EQ(lioPrev(h, out), 1) << "the first entry again at the start";
    char absent[8] = "SN";
    EXPECT_EQ(lioSearch(h, absent), 0);
    EXPECT_EQ(lioNext(h, out), 4);
    // The search is repeated because lioNext has moved the cursor. A failed search leaves it
    // between SMYTHE and TOM, so the next entry is 4 and the previous one 3.
    EXPECT_EQ(lioSearch(h, absent), 0);
    EXPECT_EQ(lioPrev(h, out), 3);
}

TEST_F(Navigation, EmptyIndexLeavesCursorAndOutput) {
    const int16_t h = makeIndex("E.nx0", 4, 0, 0);
    ASSERT_GE(h, 0);
    unsigned char out[4] = {7, 7, 7, 7};
    const unsigned char k[4] = {1, 2, 3, 4};
    // This depth and the sevens in out are markers: a call that touched the cursor or the output
    // before finding the tree empty would change them.
    lioIRec(h)->depth = 3;
    // The elements of a braced list are evaluated from left to right, so all nine calls have run
    // before the first result is checked.
    for (int32_t got : {lioSearch(h, k), lioSrPrtl(h, k, out), lioFirst(h, out), lioLast(h, out), lioNext(h, out),
                        lioPrev(h, out), lioSerNum(h, k, 0), lioDelete(h, k), lioDelete(h, nullptr)})
        EXPECT_EQ(got, 0);
    EXPECT_EQ(lioIRec(h)->depth, 3);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(lioSize(h), 0);
}

}  // namespace

// The comparison the descents make on whole keys (a word at a time, the last word overlapping)
// gives the order of ndxCmp1, and so of strncmp for strings, for every type and length: keys
// that differ or stop at a zero anywhere, high bytes, keys equal up to their end.
TEST(Keys, WholeKeyComparisonAgreesWithCmp1) {
    uint32_t seed = 777;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    // The second and third sets hold bytes on both sides of 0x80, which a signed comparison would
    // put in the wrong order.
    const unsigned char alphabets[][4] = {{0x41, 0x42, 0x43, 0x00}, {0x00, 0x01, 0x7F, 0x80}, {0xFF, 0xFE, 0x80, 0x01}};
    unsigned char a[kKeyBufLen], b[kKeyBufLen];
    for (int round = 0; round < 60000; ++round) {
        const int len = 1 + static_cast<int>(next() % 20);
        const unsigned char* alphabet = alphabets[next() % 3];
        for (int i = 0; i < kKeyBufLen; ++i) a[i] = b[i] = alphabet[next() % 4];
        if (next() % 2 != 0) a[next() % len] = 0;
        if (next() % 2 != 0) b[next() % len] = 0;
        if (next() % 3 != 0) b[next() % len] ^= static_cast<unsigned char>(1 + next() % 0xFF);
        // Bytes past len never decide.
        for (int i = len; i < kKeyBufLen; ++i) b[i] = static_cast<unsigned char>(next());
        for (const int16_t type : {int16_t{0}, int16_t{1}, int16_t{2}, int16_t{3}, int16_t{4}, int16_t{5}}) {
            // Types 3 and 4 read 2 and 4 bytes, so a shorter key would be read past its end.
            if ((type == 3 && len < 2) || (type == 4 && len < 4)) continue;
            const int16_t want = ndxCmp1(static_cast<int16_t>(len), a, b, type);
            ASSERT_EQ(ndxCmpWhole(static_cast<int16_t>(len), a, b, type), want)
                << "type " << type << " length " << len << " round " << round;
            // The swapped order is checked against ndxCmp1 instead of the negated result, because
            // a type 3 difference of -32768 has no 16-bit counterpart.
            ASSERT_EQ(ndxCmpWhole(static_cast<int16_t>(len), b, a, type), ndxCmp1(static_cast<int16_t>(len), b, a, type))
                << "type " << type << " length " << len << " round " << round;
            ASSERT_EQ(ndxCmpWhole(static_cast<int16_t>(len), a, a, type), 0);
        }
    }
    // Strings agree with strncmp itself, in sign.
    for (int round = 0; round < 20000; ++round) {
        const int len = 1 + static_cast<int>(next() % 20);
        for (int i = 0; i < kKeyBufLen; ++i) a[i] = b[i] = static_cast<unsigned char>(0x60 + next() % 3);
        // The zero may fall at or beyond len. Then a has no terminator within the key, and the
        // length has to end the comparison.
        a[next() % kKeyBufLen] = 0;
        if (next() % 2 != 0) b[next() % len] = static_cast<unsigned char>(next() % 2 != 0 ? 0 : 0xE0);
        const int s = std::strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b),
                                   static_cast<size_t>(len));
        // strncmp promises only a sign, so its result is reduced to -1, 0 or 1 before the two are
        // compared.
        ASSERT_EQ(ndxCmpWhole(static_cast<int16_t>(len), a, b, 1), s > 0 ? 1 : (s < 0 ? -1 : 0)) << round;
    }
}
