// The repair over the page cache: the same bytes as with the cache off, whatever its bound;
// and a fault at any real transfer behind the cache never lets a clean header reach the disk
// before what it calls clean, loses no live record, and a second repair mends the set.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/check/check.h"
#include "app/core/repair.h"
#include "app/menu/menu.h"
#include "btree/isam.h"
#include "btree/layout.h"
#include "fixture.h"
#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/fatal.h"
#include "platform/files/critical.h"
#include "platform/files/dosfile.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

using apptest::file_bytes;
using apptest::le16;

using testsupport::kHdr;
using testsupport::kOffModified;

class CachedRepair : public apptest::InScratchDir {
protected:
    int64_t old_limit_ = 0;
    void SetUp() override {
        InScratchDir::SetUp();
        old_limit_ = file_cache_limit();
        file_clear_faults();
    }
    void TearDown() override {
        file_clear_faults();
        file_cache_set_limit(old_limit_);
        InScratchDir::TearDown();
    }
    static std::string& last_errors() {
        static std::string e;
        return e;
    }
    // Repairs MAIL.DT; true when the repair reported success.
    static bool repair() {
        apptest::QuietOutput out;
        const RepairStatus rc = repair_mail_file({isam::current(), "MAIL.DT", out});
        last_errors().clear();
        for (const std::string& line : out.errors) last_errors() += line + "\n";
        return rc == RepairStatus::Repaired && !out.failed;
    }
    static std::vector<std::string> names(const MailSetShape& s) {
        std::vector<std::string> v = {"MAIL.DT"};
        for (size_t k = 0; k < s.indexes.size(); ++k) v.push_back("MAIL.nx" + std::to_string(k));
        return v;
    }
    static std::vector<std::vector<unsigned char>> contents(const MailSetShape& s) {
        std::vector<std::vector<unsigned char>> v;
        for (const std::string& n : names(s)) v.push_back(file_bytes(n));
        return v;
    }
};

struct IdentityCase {
    const char* name;
    std::vector<IndexDef> indexes;
    int32_t slots;
};

TEST_F(CachedRepair, SameBytesWithTheCacheOffOnAndTiny) {
    const std::vector<IdentityCase> cases = {
        {"two indexes, deep trees", {{0, 10, 0}, {10, 4, 1}}, 4000},
        {"short integer keys with duplicates", {{0, 2, 0x83}}, 3000},
        {"long integer keys", {{20, 4, 4}}, 3000},
        {"ten indexes of every type",
         {{0, 10, 0}, {10, 4, 1}, {14, 2, 3}, {16, 4, 4}, {20, 8, 0x80}, {28, 6, 0x81}, {34, 2, 0x83},
          {36, 4, 0x84}, {40, 14, 0}, {54, 1, 0x80}},
         1500},
    };
    // Off, the default bound, and a bound so small that nearly every page is written back early.
    const std::vector<int64_t> limits = {0, int64_t{256} << 20, 16 * 4096};
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<unsigned char>> first;
        for (int64_t limit : limits) {
            SCOPED_TRACE("cache bound " + std::to_string(limit));
            for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(e.path());
            MailSetShape s = testsupport::crashed_set(c.slots, 77);
            s.indexes = c.indexes;
            ASSERT_EQ(make_mail_set(s), "");
            file_cache_set_limit(limit);
            ASSERT_TRUE(repair());
            EXPECT_EQ(check_base("MAIL").status(), 0);
            const auto now = contents(s);
            if (first.empty()) {
                first = now;
                continue;
            }
            const auto n = names(s);
            for (size_t i = 0; i < now.size(); ++i) EXPECT_TRUE(now[i] == first[i]) << n[i] << " differs";
        }
    }
}

// The menu's fatal stops end the program where it stands, closing nothing: what the repair
// wrote until then (the rethreaded links of the deleted records, and for a full page stack
// the index file begun) must reach the files all the same, as it does with the cache off.
// The bytes are read from the disk once the stop has been ended as main ends it, before
// anything is closed.
TEST_F(CachedRepair, TheMenusFatalStopsLeaveTheBytesOfARunWithoutTheCache) {
    static const struct {
        const char* what;
        bool unreasonableCount;  // else the page stack is full at the first node
    } cases[] = {{"an unreasonable index count", true}, {"the page stack full", false}};
    const std::vector<int64_t> limits = {0, int64_t{256} << 20, 16 * 4096};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<unsigned char>> first;
        for (int64_t limit : limits) {
            SCOPED_TRACE("cache bound " + std::to_string(limit));
            for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(e.path());
            MailSetShape s;
            s.slots = 3000;
            s.seed = 78;
            add_crash_damage(s);
            if (c.unreasonableCount) s.index_count = 11;
            ASSERT_EQ(make_mail_set(s), "");
            const auto before = contents(s);
            file_cache_set_limit(limit);
            const int pageLimit = isam::current().pageLimit;
            if (!c.unreasonableCount) isam::current().pageLimit = 0;
            console_use_keys({'R', 'M', 'A', 'I', 'L', apptest::kReturn, apptest::kReturn});
            int status = -1;
            try {
                run_main_menu();
                ADD_FAILURE() << "the menu went on";
            } catch (const FatalStop& stop) {
                status = finish_fatal_stop(stop);
            }
            isam::current().pageLimit = pageLimit;
            EXPECT_EQ(status, 255);
            const auto now = contents(s);
            for (int h = 0; h < kMaxFiles; ++h) lioRelease(static_cast<int16_t>(h));
            // An unreasonable index count is refused before anything is written; the page stack
            // fills after the rethread.
            if (c.unreasonableCount)
                EXPECT_EQ(now[0], before[0]) << "refused before anything was written";
            else
                EXPECT_NE(now[0], before[0]) << "the links were rethreaded";
            if (first.empty()) {
                first = now;
                continue;
            }
            const auto n = names(s);
            for (size_t i = 0; i < now.size(); ++i) EXPECT_TRUE(now[i] == first[i]) << n[i] << " differs";
        }
    }
}

struct Tally {
    int faults = 0, successes = 0, clean_failures = 0, tolerated = 0, wrong_successes = 0, records_lost = 0;
};

TEST_F(CachedRepair, FaultAtEveryRealTransferNeverWritesACleanHeaderEarly) {
    MailSetShape s = testsupport::crashed_set(1200, 5);
    // A bound of 16 pages, so that pages are filled and written back all through the repair.
    const int64_t tiny = 16 * 4096;
    auto fresh = [&] {
        for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(e.path());
        EXPECT_EQ(make_mail_set(s), "");
    };
    fresh();
    const std::vector<unsigned char> before = file_bytes("MAIL.DT");
    const int16_t reclen = s.reclen;
    file_cache_set_limit(tiny);
    file_reset_counts();
    ASSERT_TRUE(repair());
    const FileCounts clean = file_counts();
    ASSERT_GT(clean[FileOp::Fill], 5);
    ASSERT_GT(clean[FileOp::WriteBack], 5);

    struct Kind {
        FileOp op;
        int err;
        const char* name;
    };
    const std::vector<Kind> kinds = {
        {FileOp::WriteBack, EIO, "write-back, EIO"},
        {FileOp::WriteBack, ENOSPC, "write-back, ENOSPC"},
        {FileOp::Fill, EIO, "fill, EIO"},
    };
    for (const Kind& k : kinds) {
        Tally t;
        const long total = clean[k.op];
        for (long n = 1; n <= total; ++n) {
            SCOPED_TRACE(std::string(k.name) + ", transfer " + std::to_string(n));
            fresh();
            file_inject_fault(k.op, n, k.err);
            const bool ok = repair();
            file_clear_faults();
            ++t.faults;
            const BaseReport after = check_base("MAIL");
            const auto dt = file_bytes("MAIL.DT");
            ASSERT_GE(dt.size(), kHdr);
            if (ok) {
                ++(after.status() != 0 ? t.wrong_successes : t.successes);
                EXPECT_EQ(after.status(), 0) << "a repair that reports success leaves a clean set";
            } else if (after.status() != 0) {
                ++t.clean_failures;
                EXPECT_NE(le16(dt, kOffModified), 0) << "the record file is not called clean";
            } else {
                ++t.tolerated;
            }
            // Every live record as it was.
            bool lost = false;
            for (size_t at = kHdr + static_cast<size_t>(reclen); at + static_cast<size_t>(reclen) <= before.size();
                 at += static_cast<size_t>(reclen)) {
                if (layout::isDeleted(before.data() + at)) continue;
                if (at + static_cast<size_t>(reclen) > dt.size() ||
                    std::memcmp(before.data() + at, dt.data() + at, static_cast<size_t>(reclen)) != 0) {
                    lost = true;
                }
            }
            if (lost) ++t.records_lost;
            EXPECT_FALSE(lost);
            ASSERT_TRUE(repair()) << "the next repair fixes the set: " << last_errors();
            EXPECT_EQ(check_base("MAIL").status(), 0);
        }
        std::printf("[ tally    ] %s: %d faults, %d sound successes, %d clean failures, %d tolerated, %d wrong "
                    "successes, %d records lost\n",
                    k.name, t.faults, t.successes, t.clean_failures, t.tolerated, t.wrong_successes, t.records_lost);
        EXPECT_EQ(t.wrong_successes, 0);
        EXPECT_EQ(t.records_lost, 0);
    }
}

// A real read that fails once, wherever it falls (in the middle of a run of records read in one
// call among them), is a failed repair: the disk-error prompt is asked once, its answer is
// ignore, and the repair does not read the rest again as if nothing had happened.
TEST_F(CachedRepair, AReadThatFailsOnceFailsTheRepairWithOnePrompt) {
    MailSetShape s = testsupport::crashed_set(1200, 5);
    file_cache_set_limit(16 * 4096);
    static int asked;
    set_critical_handler([](int) {
        ++asked;
        return int{kCritIgnore};
    });
    for (long n = 1;; ++n) {
        SCOPED_TRACE("fill " + std::to_string(n));
        for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(e.path());
        ASSERT_EQ(make_mail_set(s), "");
        asked = 0;
        file_reset_counts();
        file_inject_fault(FileOp::Fill, n, EIO);
        const bool ok = repair();
        file_clear_faults();
        if (file_counts()[FileOp::Fill] < n) break;
        EXPECT_FALSE(ok) << "a read failed";
        EXPECT_EQ(asked, 1);
    }
    set_critical_handler(nullptr);
}

}  // namespace
