// A repair asked to stop: it ends at the record where the report said so, leaves the record
// file marked as not closed cleanly, never writes a clean header and keeps no slot. In the
// menu, Escape (or Control-C) during the repair asks "Stop the repair?".
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "app/check/check.h"
#include "app/core/jobs.h"
#include "app/menu/menu.h"
#include "app/core/repair.h"
#include "app/core/output.h"
#include "btree/isam.h"
#include "fixture.h"
#include "platform/console/keys.h"
#include "screen/menus.h"
#include "screen/popup.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

using testsupport::kHdr;
using apptest::file_bytes;
using apptest::le16;
using apptest::le32;

using testsupport::kOffModified;
using testsupport::kOffRecsUsed;

// Says "stop" from the stop_at-th question on; keeps every message.
struct StopAt : testsupport::RecordingOutput {
    explicit StopAt(long stopAt) {
        stop = [stopAt](const RecordingOutput& o) { return o.asked >= stopAt; };
    }
};

MailSetShape sound_set() { return testsupport::sound_set(200); }

class Stop : public apptest::InScratchDir {};

TEST_F(Stop, TheRepairEndsAtTheRecordAndLeavesTheSetMarked) {
    // 200 slots: questions 1-200 come from the rethreading, 201-399 from index 0's build
    // (records 2-200), then index 1's.
    static const struct {
        const char* name;
        long stopAt;
        bool rethreaded;  // "Done." was shown
        int built;        // indexes built
    } cases[] = {
        {"before the first record", 1, false, 0},
        {"in the middle of the rethreading", 120, false, 0},
        {"at the first record of index 0", 201, true, 0},
        {"in the middle of index 1", 450, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(make_mail_set(sound_set()), "");
        const std::vector<unsigned char> before = file_bytes("MAIL.DT");
        ASSERT_EQ(le16(before, kOffModified), 0);
        StopAt out(c.stopAt);
        const auto db = std::make_unique<isam::Isam>();
        EXPECT_EQ(repair_mail_file({*db, "MAIL.DT", out}), RepairStatus::Stopped);
        EXPECT_EQ(out.asked, c.stopAt) << "it stops at the first answer";
        EXPECT_EQ(out.errors, (std::vector<std::string>{"Repair stopped.", "Rebuild the file again to finish."}));
        auto shown = [&](const char* start) {
            return std::count_if(out.lines.begin(), out.lines.end(),
                                 [&](const std::string& l) { return l.rfind(start, 0) == 0; });
        };
        EXPECT_EQ(shown("Done.  "), c.rethreaded ? 1 : 0);
        EXPECT_EQ(shown("Built index "), c.built);
        EXPECT_EQ(std::find(out.lines.begin(), out.lines.end(), "File rebuild complete."), out.lines.end());
        for (int16_t h = 0; h < kMaxFiles; ++h) EXPECT_EQ(lioIRec(*db, h), nullptr) << "slot " << h << " kept";

        const std::vector<unsigned char> after = file_bytes("MAIL.DT");
        EXPECT_EQ(le16(after, kOffModified), 1) << "marked as not closed cleanly";
        ASSERT_EQ(after.size(), before.size());
        // The records are those of the set (the links rethreaded so far aside); no clean header.
        EXPECT_TRUE(std::equal(before.begin() + kHdr, before.begin() + kHdr + 100, after.begin() + kHdr)) << "record 1";
        if (c.stopAt == 1) {
            EXPECT_TRUE(std::equal(before.begin() + kHdr, before.end(), after.begin() + kHdr)) << "no record changed";
            EXPECT_EQ(le32(after, kOffRecsUsed), 200) << "the header holds the count so far, not a clean one";
        }
        lioCloseAll();
    }
}

// Builds side by side: the stop is asked for on the calling thread while they run, and every
// build ends at its next record. (The first question after the rethreading comes as the builds
// start: each has far more records to go.)
TEST_F(Stop, BuildsSideBySideEndAtTheStop) {
    MailSetShape s;
    s.slots = 100000;
    s.indexes = {{0, 10, 0}, {10, 4, 1}, {20, 6, 0}};
    ASSERT_EQ(make_mail_set(s), "");
    StopAt out(s.slots + 1);
    JobBudget budget(4);
    const auto db = std::make_unique<isam::Isam>();
    EXPECT_EQ(repair_mail_file({*db, "MAIL.DT", out, &budget}), RepairStatus::Stopped);
    EXPECT_EQ(out.asked, s.slots + 1);
    EXPECT_EQ(out.errors, (std::vector<std::string>{"Repair stopped.", "Rebuild the file again to finish."}));
    EXPECT_EQ(std::find(out.lines.begin(), out.lines.end(), "File rebuild complete."), out.lines.end());
    EXPECT_EQ(budget.free_units(), 3) << "every thread given back";
    for (int16_t h = 0; h < kMaxFiles; ++h) EXPECT_EQ(lioIRec(*db, h), nullptr) << "slot " << h << " kept";
    EXPECT_EQ(le16(file_bytes("MAIL.DT"), kOffModified), 1);
    // The indexes are half built (or not begun): the check sees damage, and a repair ends it.
    EXPECT_EQ(check_base("MAIL").status(), 4);
    StopAt never(1L << 40);
    EXPECT_EQ(repair_mail_file({*db, "MAIL.DT", never, &budget}), RepairStatus::Repaired);
    EXPECT_EQ(check_base("MAIL").status(), 0);
}

// The menu: Escape during the repair asks; No (or Escape) goes on to the end, Yes stops it, and
// Control-C is Escape.
TEST_F(Stop, EscapeInTheMenuAsksWhetherToStop) {
    ASSERT_EQ(make_mail_set(sound_set()), "");
    auto repair_then = [](std::vector<int> after) {
        std::vector<int> keys = {'R'};
        for (int k : apptest::typed("MAIL")) keys.push_back(k);
        keys.push_back(apptest::kReturn);
        keys.insert(keys.end(), after.begin(), after.end());
        return keys;
    };
    // No, or Escape (Control-C) at the question, goes on to the end.
    for (int no : {int{'N'}, apptest::kEscape, kKeyControlC}) {
        SCOPED_TRACE(no);
        ASSERT_EQ(make_mail_set(sound_set()), "");
        apptest::ScreenTrace trace;
        console_use_keys(repair_then({apptest::kEscape, no, apptest::kReturn}));
        EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), 0);
        EXPECT_EQ(console_keys_left(), 0u);
        ASSERT_GE(trace.waits.size(), 2u);
        EXPECT_NE(trace.waits[trace.waits.size() - 2].find("Stop the repair?"), std::string::npos)
            << trace.waits[trace.waits.size() - 2];
        EXPECT_NE(trace.waits.back().find("File rebuild complete."), std::string::npos) << trace.waits.back();
        EXPECT_EQ(le16(file_bytes("MAIL.DT"), kOffModified), 0);
    }
    for (int escape : {apptest::kEscape, kKeyControlC}) {
        SCOPED_TRACE(escape);
        apptest::ScreenTrace trace;
        console_use_keys(repair_then({escape, 'Y', apptest::kReturn}));
        EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), 0);
        EXPECT_EQ(console_keys_left(), 0u);
        ASSERT_GE(trace.waits.size(), 2u);
        EXPECT_NE(trace.waits[trace.waits.size() - 2].find("Stop the repair?"), std::string::npos);
        const std::string& last = trace.waits.back();
        EXPECT_NE(last.find("Repair stopped."), std::string::npos) << last;
        EXPECT_NE(last.find("Rebuild the file again to finish."), std::string::npos) << last;
        // The stop's box stands where the other boxes of the message area stand.
        EXPECT_EQ(apptest::row_of(last, "Repair stopped."), 17) << last;
        EXPECT_EQ(le16(file_bytes("MAIL.DT"), kOffModified), 1);
        // The next repair runs to its end: the stop of one repair does not carry to the next.
        console_use_keys(repair_then({apptest::kReturn}));
        EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), 0);
        EXPECT_EQ(console_keys_left(), 0u);
        EXPECT_EQ(le16(file_bytes("MAIL.DT"), kOffModified), 0);
    }
}

// In the main menu Control-C leaves as "eXit File Repair" does (status 0, the display flag
// stored); Escape only shows the menu again.
TEST_F(Stop, ControlCInTheMainMenuLeavesAsExitDoes) {
    std::ofstream("CONFIG.PCN", std::ios::binary) << '\x07';
    mono = 1;
    console_use_keys({apptest::kEscape, apptest::kEscape, kKeyControlC});
    EXPECT_EQ(run_main_menu(), 0);
    EXPECT_EQ(console_keys_left(), 0u);
    EXPECT_EQ(file_bytes("CONFIG.PCN"), std::vector<unsigned char>{1});
    // Escape alone never leaves: the menu waits for its next key.
    console_use_keys({apptest::kEscape});
    EXPECT_THROW(run_main_menu(), std::runtime_error);
}

}  // namespace
