// Randomized model test: mixed operations on unique and duplicate indexes of several key
// types, checked call by call against a sorted container, and round by round against the
// checker that walks the file, with the file closed and reopened between rounds.
#include <algorithm>
#include <cstring>
#include <random>

#include "btree/check.h"
#include "fixture.h"

namespace {

// One kind of index to test. type is the library's code for the key type, and dup is passed to
// lioCreat as bit 0x80 of that code.
struct Config {
    const char* name;
    int16_t type;
    int16_t len;  // user key length
    bool dup;
};

// user is the key without its suffix; for strings it includes the bytes after the terminator.
// suffix is 0 if no equal key was stored at insertion, and it orders duplicates. rec is different
// in each entry.
struct MEntry {
    std::vector<unsigned char> user;
    uint32_t suffix;
    int32_t rec;
};

// An order written independently of the library's: type 3 values stay within +-16000, where
// the stored (wrapped) order is the numeric one.
int cmpUser(const Config& c, const unsigned char* a, const unsigned char* b) {
    if (c.type == 3) {
        const int x = static_cast<int16_t>(a[0] | (a[1] << 8)), y = static_cast<int16_t>(b[0] | (b[1] << 8));
        return (x > y) - (x < y);
    }
    if (c.type == 4) {
        int32_t x, y;
        std::memcpy(&x, a, 4);  // the test machine is little-endian, like the format
        std::memcpy(&y, b, 4);
        return (x > y) - (x < y);
    }
    for (int i = 0; i < c.len; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (c.type == 1 && a[i] == 0) return 0;
    }
    return 0;
}

// Keeps the entries sorted in a vector and finds them by linear scan, which is slow but easy to
// verify. Besides the result of a call it predicts where the cursor ends up, since later steps
// depend on that.
struct Model {
    Config c;
    std::vector<MEntry> v;  // in index order
    uint32_t serial = 0;
    // None means no position, as after a deletion or a reopening. At means on entry v[at]. Gap
    // means between entries, where the key in gap would lie. next and prev must not be called in
    // state None.
    enum { None, At, Gap } cur = None;
    size_t at = 0;
    std::vector<unsigned char> gap;  // a user key with suffix 0 that no entry holds

    int cmp(const MEntry& e, const unsigned char* user, uint32_t suffix) const {
        const int u = cmpUser(c, e.user.data(), user);
        if (u != 0 || !c.dup) return u;
        return (e.suffix > suffix) - (e.suffix < suffix);
    }
    // First entry ordering after (user, suffix), or v.size().
    size_t after(const unsigned char* user, uint32_t suffix) const {
        size_t i = 0;
        while (i < v.size() && cmp(v[i], user, suffix) <= 0) ++i;
        return i;
    }
    // Among duplicates this is the first of the run, so a deletion by key removes that one.
    size_t notBelow(const unsigned char* user) const {
        size_t i = 0;
        while (i < v.size() && cmpUser(c, v[i].user.data(), user) < 0) ++i;
        return i;
    }
    long findUser(const unsigned char* user) const {
        const size_t i = notBelow(user);
        return i < v.size() && cmpUser(c, v[i].user.data(), user) == 0 ? static_cast<long>(i) : -1;
    }
    // i must be a valid index, so callers rule out an empty model first.
    int32_t place(size_t i) {
        cur = At;
        at = i;
        return v[i].rec;
    }
    // What lioSearch returns, and where it leaves the cursor.
    int32_t search(const unsigned char* user) {
        if (v.empty()) return 0;
        const long i = findUser(user);
        if (i >= 0 && (!c.dup || v[static_cast<size_t>(i)].suffix == 0)) return place(static_cast<size_t>(i));
        if (!c.dup) {
            cur = Gap;
            gap.assign(user, user + c.len);
            return 0;
        }
        // With duplicates the search is for suffix 0. If no entry has it, the cursor moves to the
        // next entry, or to the last if none follows. With suffixes 3 and 5 left, it lands on 3
        // and returns that record; if the user key is absent, it lands on a neighbour and returns
        // 0.
        const size_t n = after(user, 0);
        const int32_t r = place(n < v.size() ? n : v.size() - 1);
        return i >= 0 && static_cast<size_t>(i) == at ? r : 0;
    }
    int32_t next() {
        if (cur == At) return place(at + 1 < v.size() ? at + 1 : at);
        const size_t n = after(gap.data(), 0);
        return place(n < v.size() ? n : v.size() - 1);
    }
    int32_t prev() {
        if (cur == At) return place(at > 0 ? at - 1 : 0);
        // n counts the entries below the gap, so the previous entry is n - 1. With none below, the
        // first entry stands in.
        size_t n = 0;
        while (n < v.size() && cmp(v[n], gap.data(), 0) < 0) ++n;
        return place(n > 0 ? n - 1 : 0);
    }
};

class ModelTest : public TempDir, public ::testing::WithParamInterface<Config> {
protected:
    std::mt19937 rng{12345};
    Model m;
    int16_t h = -1;
    int32_t nextRec = 1;
    int maxHeight = 0;

    int rnd(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

    // A key of keyLen bytes: the user part, then 3 bytes the index must ignore.
    std::vector<unsigned char> makeKey() {
        const Config& c = m.c;
        std::vector<unsigned char> k(static_cast<size_t>(c.len + 3));
        // Random bytes go everywhere first, so the three bytes past the user part and those after
        // a string's terminator are noise that must not affect the order.
        for (auto& b : k) b = static_cast<unsigned char>(rng());
        if (c.type == 3) {
            // -600 to 599 is few enough values for repeats and lies well inside the range where
            // the wrapped difference keeps numeric order.
            const auto x = static_cast<int16_t>(rnd(1200) - 600);
            k[0] = static_cast<unsigned char>(x);
            k[1] = static_cast<unsigned char>(static_cast<uint16_t>(x) >> 8);
        } else if (c.type == 4) {
            const int32_t x = rnd(4000) - 2000;
            std::memcpy(k.data(), &x, 4);
        } else if (c.type == 1) {
            const int n = rnd(c.len);  // leaves room for the terminator; bytes after it vary
            for (int i = 0; i < n; ++i) k[static_cast<size_t>(i)] = static_cast<unsigned char>('a' + rnd(6));
            k[static_cast<size_t>(n)] = 0;
        } else {
            // These bytes run from 0x7C to 0x81, so a comparison of signed bytes would show up as
            // a wrong order.
            for (int i = 0; i < c.len; ++i) k[static_cast<size_t>(i)] = static_cast<unsigned char>(0x7C + rnd(6));
        }
        return k;
    }

    std::vector<unsigned char> userOf(const std::vector<unsigned char>& k) const {
        return std::vector<unsigned char>(k.begin(), k.begin() + m.c.len);
    }

    // The model has moved before this body runs, whichever argument is evaluated first, and out is
    // a reference, so it is read after the library has filled it.
    void expectDelivered(int32_t got, int32_t want, const std::vector<unsigned char>& out, const char* op) {
        ASSERT_EQ(got, want) << op;
        if (want > 0 && m.cur == Model::At) {
            // The whole user part is compared: a string must come back with the bytes after its
            // terminator as they were stored.
            ASSERT_EQ(userOf(out), m.v[m.at].user) << op;
        }
    }

    void insert() {
        const auto k = makeKey();
        const long same = m.findUser(k.data());
        // Cleared here and read after the call to learn whether the insertion allocated a node,
        // because with duplicates that decides where the cursor ends.
        db.avlDone = 0;
        const int32_t got = lioInsert(h, k.data(), nextRec);
        // A unique index answers a repeated key with the stored record and adds nothing, so
        // nextRec is not used up.
        if (!m.c.dup && same >= 0) {
            ASSERT_EQ(got, m.v[static_cast<size_t>(same)].rec) << "lioInsert of a stored key";
            m.place(static_cast<size_t>(same));
            return;
        }
        ASSERT_EQ(got, nextRec) << "lioInsert";
        // An equal user key costs one serial even if the entry with suffix 0 has since been
        // deleted.
        const uint32_t suffix = same >= 0 ? ++m.serial : 0;
        const size_t at = m.after(k.data(), suffix);
        m.v.insert(m.v.begin() + static_cast<long>(at), MEntry{userOf(k), suffix, nextRec++});
        if (!m.c.dup || db.avlDone == 0) {
            m.place(at);
            return;
        }
        // A node was made: the cursor is what a search for the user key with suffix 0 leaves.
        const auto first = static_cast<size_t>(m.findUser(k.data()));
        if (m.v[first].suffix == 0) {
            m.place(first);
        } else {
            m.cur = Model::Gap;
            m.gap = userOf(k);
        }
    }

    // op runs from 0 to 99. With an insertShare of 12, the numbers 12 to 37 do nothing, so the
    // other operations keep their shares: 12 insertions in a hundred then face about 18 attempted
    // deletions, and the tree shrinks.
    void step(int insertShare) {
        std::vector<unsigned char> out(static_cast<size_t>(m.c.len));
        const int op = rnd(100);
        if (op < insertShare) return insert();
        if (op < 38) return;
        if (m.v.empty()) {
            const auto k = makeKey();
            ASSERT_EQ(lioSearch(h, k.data()), 0);
            ASSERT_EQ(lioFirst(h, out.data()), 0);
            ASSERT_EQ(lioNext(h, out.data()), 0);
            ASSERT_EQ(lioDelete(h, k.data()), 0);
            return;
        }
        if (op < 48) {  // delete by key
            const auto k = rnd(3) == 0 ? makeKey() : [&] {
                auto kk = makeKey();
                const auto& u = m.v[static_cast<size_t>(rnd(static_cast<int>(m.v.size())))].user;
                std::copy(u.begin(), u.end(), kk.begin());
                return kk;
            }();
            const long i = m.findUser(k.data());
            const int32_t want = i >= 0 ? m.v[static_cast<size_t>(i)].rec : 0;
            // A failed deletion leaves the cursor where a search for that key would, so the model
            // searches just to move its own cursor.
            if (i < 0) m.search(k.data());
            ASSERT_EQ(lioDelete(h, k.data()), want) << "lioDelete by key";
            if (i >= 0) {
                m.v.erase(m.v.begin() + i);
                m.cur = Model::None;
            }
        } else if (op < 56) {  // delete at the cursor, placed by record number
            const size_t i = static_cast<size_t>(rnd(static_cast<int>(m.v.size())));
            auto k = makeKey();
            std::copy(m.v[i].user.begin(), m.v[i].user.end(), k.begin());
            // A test makes at most 6 * 700 = 4200 insertions, so this record number cannot exist.
            // The second call then has to set the cursor for the deletion.
            ASSERT_EQ(lioSerNum(h, k.data(), m.v[i].rec + 1000000), 0);
            ASSERT_EQ(lioSerNum(h, k.data(), m.v[i].rec), m.v[i].rec) << "lioSerNum";
            ASSERT_EQ(lioDelete(h, nullptr), m.v[i].rec) << "lioDelete at the cursor";
            m.v.erase(m.v.begin() + static_cast<long>(i));
            m.cur = Model::None;
            ASSERT_EQ(lioNext(h, out.data()), m.v.empty() ? 0 : -1) << "the cursor is unpositioned after a deletion";
        } else if (op < 66) {
            const auto k = makeKey();
            ASSERT_EQ(lioSearch(h, k.data()), m.search(k.data())) << "lioSearch";
        } else if (op < 73) {
            const auto k = makeKey();
            const size_t i = m.notBelow(k.data());
            const int32_t want = m.place(i < m.v.size() ? i : m.v.size() - 1);
            expectDelivered(lioSrPrtl(h, k.data(), out.data()), want, out, "lioSrPrtl");
        } else if (op < 77) {
            expectDelivered(lioFirst(h, out.data()), m.place(0), out, "lioFirst");
        } else if (op < 81) {
            expectDelivered(lioLast(h, out.data()), m.place(m.v.size() - 1), out, "lioLast");
        } else if (m.cur == Model::None) {
            // Next and previous need a position, so an unpositioned cursor is put on the first
            // entry instead.
            expectDelivered(lioFirst(h, out.data()), m.place(0), out, "lioFirst");
        } else if (op < 91) {
            expectDelivered(lioNext(h, out.data()), m.next(), out, "lioNext");
        } else {
            expectDelivered(lioPrev(h, out.data()), m.prev(), out, "lioPrev");
        }
    }

    void checkRound() {
        const IRec* hdr = lioIRec(h);
        ASSERT_EQ(hdr->keyCount, static_cast<int32_t>(m.v.size()));
        if (m.c.dup) {
            ASSERT_EQ(static_cast<uint32_t>(hdr->dupSerial), m.serial);
        }
        // A full walk in both directions visits the model's order.
        std::vector<unsigned char> out(static_cast<size_t>(m.c.len));
        if (!m.v.empty()) {
            ASSERT_EQ(lioFirst(h, out.data()), m.v[0].rec);
            for (size_t i = 1; i < m.v.size(); ++i) ASSERT_EQ(lioNext(h, out.data()), m.v[i].rec) << i;
            ASSERT_EQ(lioNext(h, out.data()), m.v.back().rec);
            // i starts at the last entry and is lowered before use, so the walk runs from the
            // second last entry down to 0, and a single entry gives no pass.
            for (size_t i = m.v.size() - 1; i-- > 0;) ASSERT_EQ(lioPrev(h, out.data()), m.v[i].rec) << i;
            m.place(0);
        }
        const std::string name = path("M.nx0");
        // The checker opens the file by name, so the index is closed first to have its contents
        // written out.
        ASSERT_EQ(lioClose(h), 0);
        CheckReport rep;
        const int rc = ndxCheckFile(name.c_str(), rep);
        for (const auto& f : rep.faults) ADD_FAILURE() << f;
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(rep.keys, static_cast<int32_t>(m.v.size()));
        maxHeight = std::max<int>(maxHeight, rep.height);
        h = lioOpen(name.c_str());
        ASSERT_GE(h, 0);
        m.cur = Model::None;
    }
};

TEST_P(ModelTest, MixedOperationsAgreeWithASortedContainer) {
    m.c = GetParam();
    const int16_t keyArg = static_cast<int16_t>(m.c.type | (m.c.dup ? 0x80 : 0));
    ASSERT_EQ(lioCreat(path("M.nx0").c_str(), m.c.len, keyArg, 0), 0);
    h = lioOpen(path("M.nx0").c_str());
    ASSERT_GE(h, 0);
    ASSERT_EQ(lioPSize(h), m.c.len);
    for (int round = 0; round < 6; ++round) {
        // Early rounds grow the tree to three levels; later ones mostly shrink it.
        const int insertShare = round < 4 ? 38 : 12;
        for (int i = 0; i < 700; ++i) {
            // A fatal assertion inside step returns from step alone. Without this wrapper the test
            // would go on with model and index no longer matching.
            ASSERT_NO_FATAL_FAILURE(step(insertShare)) << "round " << round << " op " << i;
        }
        ASSERT_NO_FATAL_FAILURE(checkRound()) << "round " << round;
    }
    EXPECT_GE(maxHeight, 3) << "the operations never reached a tree with inner nodes below the root";
}

const Config kConfigs[] = {
    {"bytes_unique", 0, 4, false}, {"bytes_dup", 0, 3, true},  {"string_unique", 1, 6, false},
    {"string_dup", 1, 5, true},    {"int16_unique", 3, 2, false}, {"int16_dup", 3, 2, true},
    {"int32_unique", 4, 4, false}, {"int32_dup", 4, 4, true},
};

// The name in each configuration becomes part of a test name, so it must be unique and keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, ModelTest, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<Config>& i) { return std::string(i.param.name); });

}  // namespace
