// Damaged mail files of every kind: the repair never crashes, reads or writes out of bounds or
// loops; and whenever it reports success, the set it leaves is consistent with its records.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "app/check/findings.h"
#include "app/core/output.h"
#include "app/core/repair.h"
#include "btree/check.h"
#include "btree/isam.h"
#include "fixture.h"
#include "tools/mailgen.h"

namespace {

using testsupport::kHdr;
using testsupport::kOffFreeHead;
using testsupport::kOffModified;
using testsupport::kOffRecsUsed;
using testsupport::record_at;
using apptest::file_bytes;
using apptest::le16;
using apptest::le32;
using Quiet = apptest::QuietOutput;

void write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool is_marker(const std::vector<unsigned char>& b, size_t at) {
    static const unsigned char m[5] = {0x1B, 0x64, 0x65, 0x6C, 0x1B};
    return at + 5 <= b.size() && std::memcmp(b.data() + at, m, 5) == 0;
}

class Damage : public apptest::InScratchDir {};

TEST_F(Damage, RandomDamageNeverCrashesAndSuccessMeansConsistent) {
    std::mt19937 rng(20261222);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int successes = 0;
    for (int round = 0; round < 300; ++round) {
        lioCloseAll();
        for (int h = 0; h < kMaxFiles; ++h) lioRelease(static_cast<int16_t>(h));
        MailSetShape s;
        s.slots = pick(1, 80);
        s.reclen = static_cast<int16_t>(pick(9, 64));
        s.indexes.clear();
        for (int k = pick(1, 3); k > 0; --k)
            s.indexes.push_back({static_cast<int16_t>(pick(0, 20)), static_cast<int16_t>(pick(1, 12)),
                                 static_cast<int16_t>(pick(0, 5))});
        s.deleted_share = pick(0, 50) / 100.0;
        s.seed = static_cast<uint32_t>(round);
        s.scramble_links = pick(0, 1) == 1;
        ASSERT_EQ(make_mail_set(s), "") << round;

        // Damage: random bytes anywhere, and sometimes a cut or a partial record.
        std::vector<unsigned char> dt = file_bytes("MAIL.DT");
        for (int n = pick(0, 12); n > 0; --n) {
            size_t at = static_cast<size_t>(pick(0, static_cast<int>(dt.size()) - 1));
            dt[at] = static_cast<unsigned char>(pick(0, 255));
        }
        if (pick(0, 4) == 0) dt.resize(static_cast<size_t>(pick(0, static_cast<int>(dt.size()))));
        if (pick(0, 4) == 0) dt.insert(dt.end(), static_cast<size_t>(pick(1, 30)), 'P');
        write_bytes("MAIL.DT", dt);
        if (pick(0, 3) == 0) {  // a damaged old index too
            std::vector<unsigned char> nx = file_bytes("MAIL.nx0");
            for (auto& b : nx) if (pick(0, 20) == 0) b = static_cast<unsigned char>(pick(0, 255));
            write_bytes("MAIL.nx0", nx);
        }

        Quiet out;
        const RepairStatus rc = repair_mail_file({isam::current(), "MAIL.DT", out});
        if (rc != RepairStatus::Repaired) {
            EXPECT_FALSE(out.errors.empty()) << round;  // a failure is always reported
            continue;
        }
        ++successes;
        // A repaired set agrees with its own records.
        std::vector<unsigned char> after = file_bytes("MAIL.DT");
        ASSERT_GE(after.size(), kHdr) << round;
        const int16_t reclen = le16(after, testsupport::kOffRecLen);
        ASSERT_GT(reclen, 0) << round;
        const int32_t slots = static_cast<int32_t>((after.size() - kHdr) / static_cast<size_t>(reclen));
        int32_t deleted = 0, last = 0;
        for (int32_t n = 1; n <= slots; ++n) {
            const size_t at = record_at(n, static_cast<size_t>(reclen));
            if (!is_marker(after, at)) continue;
            EXPECT_EQ(le32(after, at + 5), last) << round << " record " << n;
            last = n;
            ++deleted;
        }
        EXPECT_EQ(le16(after, kOffModified), 0) << round;
        EXPECT_EQ(le32(after, kOffRecsUsed), slots - deleted) << round;
        EXPECT_EQ(le32(after, kOffFreeHead), last) << round;
        const int16_t count = slots >= 1 ? le16(after, kHdr) : 0;
        for (int k = 0; k < count && k < 10; ++k) {
            if (2 + 6 * k + 6 > reclen) break;
            const size_t def = kHdr + 2 + 6 * static_cast<size_t>(k);
            if (le16(after, def) == -1) break;
            const int16_t keylen = le16(after, def + 2), type = le16(after, def + 4);
            std::string name = "MAIL.nx" + std::to_string(k);
            CheckReport report;
            // A numeric key shorter than its number reads the duplicate suffix as part of it:
            // the tree holds every key, but in no order a checker can confirm.
            const bool orderable = !((type & 0x7F) == 4 && keylen < 4) && !((type & 0x7F) == 3 && keylen < 2);
            const int checked = ndxCheckFile(name.c_str(), report);
            if (orderable) {
                EXPECT_EQ(checked, 0) << round << " " << name << ": "
                                      << (report.faults.empty() ? std::string() : index_finding(report.faults[0]).text);
            }
            int32_t live_after_1 = slots - deleted - (slots >= 1 && !is_marker(after, kHdr) ? 1 : 0);
            EXPECT_EQ(report.keys, live_after_1) << round << " " << name;
        }
    }
    // The damage is mild often enough that some repairs succeed and are checked.
    EXPECT_GT(successes, 30);
}

}  // namespace
