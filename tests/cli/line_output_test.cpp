// The command line's output of a repair follows the repair's steps by their events: the step a
// failure or a stop is told under, and the steps that were done.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/cancel.h"
#include "app/cli/line_output.h"
#include "app/core/repair.h"
#include "btree/isam.h"
#include "cli_fixture.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

// Passes everything to a line output, and sets the stop flag once the event `when` has come.
class StopAfter final : public RepairOutput {
public:
    // Keeps a reference to the line output and does not own it, so the line output must outlive
    // this object.
    StopAfter(LineOutput& out, StepEvent when) : out_(out), when_(when) {}
    void message(MessageKind kind, const char* text, int32_t done, int32_t total) override {
        out_.message(kind, text, done, total);
    }
    // The event is passed on before the flag is set, so the line output has already recorded the
    // step when the stop is noticed. Setting the flag does not interrupt anything: the repair goes
    // on until it next asks stop_requested, which is answered by the line output.
    void step(const StepEvent& e, MessageKind kind, const char* text) override {
        out_.step(e, kind, text);
        // Step, phase and index must all match; without the index, the end of any index build
        // would fire the case meant for the first.
        if (e.step == when_.step && e.phase == when_.phase && e.index == when_.index) cli_stop_flag().store(true);
    }
    void error(int count, const char* const* lines, const FileFailure& cause) override {
        out_.error(count, lines, cause);
    }
    void open_box(int count, const char* const* lines) override { out_.open_box(count, lines); }
    void close_box() override { out_.close_box(); }
    void success(const char* text) override { out_.success(text); }
    bool unreasonable_index_count() override { return out_.unreasonable_index_count(); }
    bool stop_requested() override { return out_.stop_requested(); }

private:
    LineOutput& out_;
    StepEvent when_;
};

class LineOutputSteps : public apptest::InScratchDir {
protected:
    // The stop flag is shared by the whole process and would otherwise stay set for the tests that
    // follow.
    void TearDown() override {
        cli_stop_flag().store(false);
        apptest::InScratchDir::TearDown();
    }
};

TEST_F(LineOutputSteps, AStopIsToldUnderTheStepUnderWayWithTheStepsDone) {
    struct Case {
        const char* name;
        StepEvent when;
        const char* step;
        std::vector<std::string> done;
    };
    // A stop set at the end of a step is told under the next one: after index 0 has ended, the
    // step is "building MAIL.nx1" and MAIL.nx0 counts as done. A stop set at the start of index 2
    // is told under MAIL.nx2 itself, which is not in the done list.
    const Case cases[] = {
        {"in the rethread", {RepairStep::Rethread, StepPhase::Started}, "rethreading the delete list", {}},
        {"once the definitions are read",
         {RepairStep::Definitions, StepPhase::Ended},
         "building MAIL.nx0",
         {"delete list rethreaded"}},
        {"once the first index is built",
         {RepairStep::BuildIndex, StepPhase::Ended, 0},
         "building MAIL.nx1",
         {"delete list rethreaded", "MAIL.nx0 built"}},
        {"in the third index",
         {RepairStep::BuildIndex, StepPhase::Started, 2},
         "building MAIL.nx2",
         {"delete list rethreaded", "MAIL.nx0 built", "MAIL.nx1 built"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left the flag set, which would stop this repair before its own event
        // came.
        cli_stop_flag().store(false);
        // Made anew for each case, because a stopped repair has already changed the files.
        MailSetShape s = testsupport::crashed_set(300);
        // Three indexes, so that the last case has a MAIL.nx2 to stop in.
        s.indexes = {{0, 10, 0}, {10, 4, 1}, {14, 2, 3}};
        ASSERT_EQ(make_mail_set(s), "");
        std::ostringstream out, err;
        LineOutput lines("MAIL", &out, err, false, 0, "");
        // The repair talks to the wrapper, while the checks below read the step and the done list
        // from the line output behind it.
        StopAfter stopping(lines, c.when);
        isam::Isam db;
        EXPECT_EQ(repair_mail_file({db, "MAIL.DT", stopping, nullptr}), RepairStatus::Stopped) << out.str();
        EXPECT_EQ(lines.step(), c.step);
        EXPECT_EQ(lines.done(), c.done);
        EXPECT_NE(out.str().find("MAIL: Repair stopped. Rebuild the file again to finish."), std::string::npos)
            << out.str();
    }
}

}  // namespace
