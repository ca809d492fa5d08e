// Two repairs at once, each in a library instance of its own on a set of its own, leave the
// bytes the same repairs leave one after the other: the repair core keeps no state of its own
// and reaches the files only through the instance and the paths it is given.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/repair.h"
#include "app/core/output.h"
#include "btree/isam.h"
#include "platform/fatal.h"
#include "tests/app/fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using Quiet = apptest::QuietOutput;

RepairStatus repair_in_own_instance(const fs::path& dt, Quiet& out) {
    const auto db = std::make_unique<isam::Isam>();
    try {
        return repair_mail_file({*db, dt.string(), out});
    } catch (const FatalStop& stop) {
        out.errors.push_back("fatal stop " + std::to_string(stop.status));
        return RepairStatus::Failed;
    }
}

TEST(RepairThreads, TwoRepairsAtOnceWriteWhatTheyWriteOneAfterTheOther) {
    const testsupport::ScratchDir scratch("parcelon-repair-threads-");
    const fs::path dir = scratch.path();
    const char* const sides[] = {"first", "second"};
    for (const char* run : {"together", "in-turn"})
        for (int i = 0; i < 2; ++i) {
            const fs::path folder = dir / run / sides[i];
            fs::create_directories(folder);
            MailSetShape s = testsupport::crashed_set(1500, 40 + static_cast<uint32_t>(i));
            s.base = (folder / "MAILBOX-OF-THE-YEAR").string();
            s.deleted_share = 0.2;
            ASSERT_EQ(make_mail_set(s), "");
        }

    Quiet inTurn[2], together[2];
    RepairStatus inTurnStatus[2], togetherStatus[2];
    for (int i = 0; i < 2; ++i)
        inTurnStatus[i] = repair_in_own_instance(dir / "in-turn" / sides[i] / "MAILBOX-OF-THE-YEAR.DT", inTurn[i]);
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            togetherStatus[i] =
                repair_in_own_instance(dir / "together" / sides[i] / "MAILBOX-OF-THE-YEAR.DT", together[i]);
        });
    for (std::thread& t : threads) t.join();

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(sides[i]);
        EXPECT_EQ(inTurnStatus[i], RepairStatus::Repaired);
        EXPECT_EQ(togetherStatus[i], RepairStatus::Repaired);
        EXPECT_TRUE(inTurn[i].errors.empty());
        EXPECT_TRUE(together[i].errors.empty());
        const auto want = apptest::files_in_but_handles(dir / "in-turn" / sides[i]);
        const auto got = apptest::files_in_but_handles(dir / "together" / sides[i]);
        EXPECT_EQ(want.size(), 3u);
        EXPECT_TRUE(want == got) << "the files repaired at once differ";
    }
}

}  // namespace
