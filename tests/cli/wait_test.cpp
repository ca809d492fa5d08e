// --wait: a set that another run holds is waited for, as long as it takes or the seconds given,
// instead of being refused at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/check/check.h"
#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"
#include "tools/mailgen.h"

namespace {

using clitest::run;

class Wait : public apptest::InScratchDir {
protected:
    void SetUp() override {
        apptest::InScratchDir::SetUp();
        MailSetShape s;
        s.slots = 80;
        add_crash_damage(s);
        ASSERT_EQ(make_mail_set(s), "");
    }
};

TEST_F(Wait, ARepairWaitsForTheRunThatHoldsTheSet) {
    const int held = file_open_read("MAIL.DT");
    ASSERT_GE(held, 0);
    ASSERT_EQ(file_lock(held, LockMode::Shared), LockResult::Taken);  // a check under way

    // Without --wait, and with a wait shorter than the hold, the repair is refused.
    const clitest::Run refused = run({"--repair", "MAIL"});
    EXPECT_EQ(refused.status, 8);
    EXPECT_NE(refused.err.find("in use by another program"), std::string::npos) << refused.err;
    const clitest::Run shortWait = run({"--repair", "--wait=1", "MAIL"});
    EXPECT_EQ(shortWait.status, 8) << shortWait.err;
    EXPECT_EQ(check_base("MAIL").status(), 4) << "nothing was repaired";

    // With --wait the repair starts once the other run lets the set go.
    std::atomic<bool> released{false}, done{false};
    clitest::Run waited{};
    std::thread repair([&] {
        waited = run({"--repair", "-w", "MAIL"});
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the repair waits while the set is held";
    released = true;
    file_close(held);
    repair.join();
    EXPECT_TRUE(released);
    EXPECT_EQ(waited.status, 1) << waited.out << waited.err;
    EXPECT_EQ(check_base("MAIL").status(), 0);
}

TEST_F(Wait, TheValueIsSecondsOrNothing) {
    EXPECT_EQ(run({"--check", "--wait=5", "MAIL"}).status, 4);
    EXPECT_EQ(run({"--check", "-w3", "MAIL"}).status, 4);
    const clitest::Run bad = run({"--check", "--wait=soon", "MAIL"});
    EXPECT_EQ(bad.status, 16);
    EXPECT_NE(bad.err.find("--wait takes a number of seconds"), std::string::npos) << bad.err;
    EXPECT_EQ(run({"--restore", "--wait", "x"}).status, 16);
}

}  // namespace
