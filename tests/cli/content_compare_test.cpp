// The comparison of an index's entries with the records' keys, set against the way it was
// done before it marked records instead of sorting: both sides sorted by (key, record), merged,
// and what is left over grouped by record number. On random sides, with entries missing,
// repeated, with wrong keys, for deleted records and for records that do not exist, in tree
// order or any other, both give the same findings, word for word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/check/check.h"

namespace {

// The comparison as it was, the reference: sorts both sides and merges them.
std::vector<Finding> reference(const RecordKeys& recs, std::vector<IndexEntry> got) {
    const size_t len = recs.len;
    std::vector<IndexEntry> want;
    for (int32_t r = 2; r <= recs.slots; ++r) {
        if (recs.deleted[r] != 0) continue;
        IndexEntry e{};
        std::memcpy(e.key, recs.keys + static_cast<size_t>(r) * len, len);
        e.rec = r;
        want.push_back(e);
    }
    auto less = [len](const IndexEntry& a, const IndexEntry& b) {
        const int c = std::memcmp(a.key, b.key, len);
        return c != 0 ? c < 0 : a.rec < b.rec;
    };
    std::sort(want.begin(), want.end(), less);
    std::sort(got.begin(), got.end(), less);
    std::vector<int32_t> unmatchedRecords;
    std::vector<IndexEntry> unmatchedEntries;
    size_t i = 0, j = 0;
    while (i < want.size() || j < got.size()) {
        if (j == got.size() || (i < want.size() && less(want[i], got[j])))
            unmatchedRecords.push_back(want[i++].rec);
        else if (i == want.size() || less(got[j], want[i]))
            unmatchedEntries.push_back(got[j++]);
        else
            ++i, ++j;
    }
    std::sort(unmatchedRecords.begin(), unmatchedRecords.end());
    std::sort(unmatchedEntries.begin(), unmatchedEntries.end(),
              [](const IndexEntry& a, const IndexEntry& b) { return a.rec < b.rec; });
    struct Group {
        std::vector<int32_t> recs;
        void report(std::vector<Finding>& out, const char* code, const char* one, const char* many) const {
            if (recs.empty()) return;
            std::string s = "content: " + std::to_string(recs.size()) + " " + (recs.size() == 1 ? one : many) +
                            (recs.size() == 1 ? " (record " : " (records ");
            for (size_t n = 0; n < recs.size() && n < 5; ++n) s += (n > 0 ? ", " : "") + std::to_string(recs[n]);
            out.push_back({code, s + (recs.size() > 5 ? ", ...)" : ")")});
        }
    } noEntry, deleted, absent, wrongKey, extra;
    std::vector<uint8_t> taken(unmatchedRecords.size(), 0);
    for (const IndexEntry& e : unmatchedEntries) {
        if (e.rec < 2 || e.rec > recs.slots) {
            absent.recs.push_back(e.rec);
        } else if (recs.deleted[e.rec] != 0) {
            deleted.recs.push_back(e.rec);
        } else {
            auto at = std::lower_bound(unmatchedRecords.begin(), unmatchedRecords.end(), e.rec);
            while (at != unmatchedRecords.end() && *at == e.rec && taken[static_cast<size_t>(at - unmatchedRecords.begin())])
                ++at;
            if (at != unmatchedRecords.end() && *at == e.rec) {
                taken[static_cast<size_t>(at - unmatchedRecords.begin())] = 1;
                wrongKey.recs.push_back(e.rec);
            } else {
                extra.recs.push_back(e.rec);
            }
        }
    }
    for (size_t n = 0; n < unmatchedRecords.size(); ++n)
        if (!taken[n]) noEntry.recs.push_back(unmatchedRecords[n]);
    std::vector<Finding> out;
    noEntry.report(out, "index.missing-entry", "live record without an entry", "live records without an entry");
    wrongKey.report(out, "index.wrong-key", "entry whose key differs from its record's", "entries whose keys differ from their records'");
    extra.report(out, "index.extra-entry", "extra entry for a live record", "extra entries for live records");
    deleted.report(out, "index.deleted-record", "entry for a deleted record", "entries for deleted records");
    absent.report(out, "index.no-such-record", "entry for a record that does not exist", "entries for records that do not exist");
    return out;
}

std::vector<std::string> lines(const std::vector<Finding>& findings) {
    std::vector<std::string> out;
    for (const Finding& f : findings) out.push_back(f.code + " " + f.text);
    return out;
}

TEST(ContentCompare, SameFindingsAsSortingBothSides) {
    std::mt19937 rng(20261222);
    auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 15, 16, 17, 20};
    int withFindings = 0, clean = 0;
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t len = lengths[below(std::size(lengths))];
        const int32_t slots = static_cast<int32_t>(below(round % 10 == 0 ? 4 : 200));
        // Few distinct keys, so that records share them and wrong keys are often another
        // record's key.
        const uint32_t alphabet = 1 + below(round % 3 == 0 ? 3 : 256);
        std::vector<uint8_t> deleted(static_cast<size_t>(slots) + 1, 0);
        std::vector<unsigned char> keys((static_cast<size_t>(slots) + 1) * len);
        for (unsigned char& b : keys) b = static_cast<unsigned char>(below(alphabet));
        const uint32_t deletedShare = below(40);
        for (int32_t r = 1; r <= slots; ++r) deleted[static_cast<size_t>(r)] = below(100) < deletedShare ? 1 : 0;
        const RecordKeys recs{slots, deleted.data(), keys.data(), len};

        auto entry = [&](int32_t r) {
            IndexEntry e{};
            if (r <= slots) {
                std::memcpy(e.key, keys.data() + static_cast<size_t>(r) * len, len);
            } else {
                for (size_t b = 0; b < len; ++b) e.key[b] = static_cast<unsigned char>(below(alphabet));
            }
            e.rec = r;
            return e;
        };
        auto anySlot = [&] { return static_cast<int32_t>(below(static_cast<uint32_t>(slots) + 1)); };
        // The entries of a sound index, then damage of several kinds.
        std::vector<IndexEntry> got;
        for (int32_t r = 2; r <= slots; ++r)
            if (deleted[static_cast<size_t>(r)] == 0) got.push_back(entry(r));
        const int damages = static_cast<int>(below(round % 4 == 0 ? 2 : 12));
        for (int d = 0; d < damages; ++d) {
            const size_t at = got.empty() ? 0 : below(static_cast<uint32_t>(got.size()));
            switch (below(8)) {
                case 0:  // an entry lost
                    if (!got.empty()) got.erase(got.begin() + static_cast<long>(at));
                    break;
                case 1:  // an entry twice
                    if (!got.empty()) got.push_back(got[at]);
                    break;
                case 2:  // a wrong key
                    if (!got.empty() && len > 0) got[at].key[below(static_cast<uint32_t>(len))] = static_cast<unsigned char>(below(alphabet));
                    break;
                case 3:  // another slot's key under an entry's record number
                    if (!got.empty()) {
                        IndexEntry e = entry(anySlot());
                        e.rec = got[at].rec;
                        got.push_back(e);
                    }
                    break;
                case 4:  // a record that does not exist: 0, 1 or past the slots
                    got.push_back(entry(below(2) == 0 ? static_cast<int32_t>(below(2))
                                                      : slots + 1 + static_cast<int32_t>(below(0xFFFFFF - static_cast<uint32_t>(slots)))));
                    break;
                case 5:  // any slot's entry, often a deleted one's or a second for a live one
                    got.push_back(entry(anySlot()));
                    break;
                case 6:  // bytes past the key that are not zero
                    if (!got.empty() && len < sizeof got[at].key)
                        got[at].key[len + below(static_cast<uint32_t>(sizeof got[at].key - len))] = 0xA5;
                    break;
                default:  // a record number changed
                    if (!got.empty()) got[at].rec = static_cast<int32_t>(below(static_cast<uint32_t>(slots) + 3));
                    break;
            }
        }
        // In key order, as a tree holds them, or in none.
        if (below(2) == 0)
            std::sort(got.begin(), got.end(), [len](const IndexEntry& a, const IndexEntry& b) {
                const int c = std::memcmp(a.key, b.key, len);
                return c != 0 ? c < 0 : a.rec < b.rec;
            });
        else
            std::shuffle(got.begin(), got.end(), rng);

        FileReport ix;
        compare_content(recs, got, ix);
        const std::vector<std::string> want = lines(reference(recs, got));
        EXPECT_EQ(lines(ix.findings), want);
        (want.empty() ? clean : withFindings)++;
    }
    EXPECT_GE(withFindings, 2000) << "the random sides must differ for the comparison to mean anything";
    EXPECT_GE(clean, 100) << "and be the same now and then";
}

}  // namespace
