#pragma once
// The repair's messages as lines on the command line, each after the base as given; failures on
// standard error with the step under way and the system's reason; the progress bar.
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli/cancel.h"
#include "app/cli/name_text.h"
#include "app/cli/progress.h"
#include "app/cli/reason.h"
#include "app/cli/run_progress.h"
#include "app/core/output.h"
#include "platform/files/dosfile.h"

// path relative to startDir (the folder the command line started in), when it lies below it.
std::string shown_path(const std::string& path, const std::string& startDir);


// Prints the messages of a repair as lines, each after the base as given, and failures to
// standard error with the step under way and the system's reason; draws the progress bar.
class LineOutput final : public RepairOutput {
public:
    // Files in failures are named relative to startDir, the folder the run started in.
    LineOutput(const std::string& base, std::ostream* out, std::ostream& err, bool progress, int64_t work,
               const std::string& startDir)
        : base_(base), startDir_(startDir), out_(out), err_(err), step_("opening " + base + ".DT") {
        if (progress) bar_ = std::make_unique<ProgressBar>(err, STDERR_FILENO, work, kRethreadScanWeight);
        file_clear_failure();
    }

    void message(MessageKind kind, const char* text, int32_t done, int32_t total) override {
        if (kind == MessageKind::Progress) {
            if (bar_) bar_->update(escaped(text), done, total);
            if (run_ != nullptr) run_->scan(runSet_, done, total);
            return;
        }
        line(text);
    }
    // The step under way names the failures told from here on; what has ended goes into done().
    // Once an index is built, the next is named: builds side by side told after a stop end
    // with the last one told.
    void step(const StepEvent& e, MessageKind kind, const char* text) override {
        if (e.phase == StepPhase::Started) {
            switch (e.step) {
                case RepairStep::Count: break;  // part of the opening, as the lines tell it
                case RepairStep::Rethread: step_ = "rethreading the delete list"; break;
                case RepairStep::Definitions: step_ = "reading the index definitions"; break;
                case RepairStep::BuildIndex: step_ = "building " + index_file(e.index); break;
                case RepairStep::Close: step_ = "writing the header of " + base_ + ".DT"; break;
            }
        } else if (e.phase == StepPhase::Ended) {
            if (e.step == RepairStep::Rethread) done_.push_back("delete list rethreaded");
            if (e.step == RepairStep::Definitions && e.count > 0) step_ = "building " + index_file(0);
            if (e.step == RepairStep::BuildIndex) {
                done_.push_back(index_file(e.index) + " built");
                step_ = "building " + index_file(e.index + 1);
            }
        }
        if (text != nullptr) message(kind, text, 0, 0);
    }
    void error(int count, const char* const* lines, const FileFailure& cause) override {
        std::string joined;
        for (int i = 0; i < count; ++i) {
            if (i > 0) joined += ' ';
            joined += lines[i];
        }
        // The stop asked for is no failure: its box is a line like the others.
        if (stopping_) {
            line(joined);
            return;
        }
        messages_.push_back(joined);
        // The boxes after the first tell what the first failure stopped: it alone is the reason.
        if (!failure_.empty()) return;
        failure_ = plain_failure(base_, file_of_step(base_, step_), joined, cause, startDir_);
        onContent_ = cause.err == 0;
        if (bar_) bar_->clear();
        err_ << escaped(failure_) << '\n' << std::flush;
    }
    void open_box(int count, const char* const* lines) override {
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(lines[i], " ") == 0) continue;
            // The line names the record file with its folder, as given.
            if (std::strncmp(lines[i], "Rebuilding file:", 16) == 0) {
                messages_.push_back(lines[i]);
                print("Rebuilding file: " + base_ + ".DT");
            } else {
                line(lines[i]);
            }
        }
    }
    void close_box() override {}
    void success(const char* text) override { line(text); }
    // The repair then fails with its own messages, and the run goes on with the next file.
    bool unreasonable_index_count() override { return false; }
    // Told on standard error as the other failures are, with the reason in place of the
    // system's: nothing was written.
    void refused(const char* message, const std::string& reason) override {
        messages_.push_back(message);
        refusal_ = reason;
        if (failure_.empty()) failure_ = base_ + ": not repaired: " + reason;
        if (bar_) bar_->clear();
        err_ << escaped(failure_) << '\n' << std::flush;
    }
    // Why the repair would not start, when it refused.
    const std::string& refusal() const { return refusal_; }
    // The line that told why the repair failed ("MAIL.nx1: cannot be written: No space left on
    // device"), or "" when nothing failed.
    const std::string& failure() const { return failure_; }
    // The failure came from the content of a file, with no failing call of the system.
    bool failed_on_content() const { return onContent_; }
    // Ctrl-C or SIGTERM (cli_cancel.h).
    bool stop_requested() override {
        if (cli_stop_flag().load(std::memory_order_relaxed)) stopping_ = true;
        return stopping_;
    }

    // The builds running beside the one told move the bar; no line is printed for them.
    void builds_ahead(int64_t records) override {
        if (bar_) bar_->ahead(records);
    }

    // The scans' progress goes to the run's progress line too, as set i of the run.
    void report_to(RunProgress* run, size_t i) {
        run_ = run;
        runSet_ = i;
    }

    const std::vector<std::string>& messages() const { return messages_; }
    // What the repair was doing ("rethreading the delete list", "building MAIL.nx1").
    const std::string& step() const { return step_; }
    // The steps that ended, in order: "delete list rethreaded", "MAIL.nx0 built".
    const std::vector<std::string>& done() const { return done_; }

private:
    // "MAIL.nx1": index k of the base as given, folder and all.
    std::string index_file(int k) const { return base_ + ".nx" + std::to_string(k); }
    void line(const std::string& text) {
        messages_.push_back(text);
        print(text);
    }
    void print(const std::string& text) {
        file_clear_failure();  // a failure reported later happened after this message
        if (bar_) bar_->clear();
        if (out_ != nullptr) *out_ << escaped(base_ + ": " + text) << '\n' << std::flush;
    }

    std::string base_;
    std::string startDir_;
    std::ostream* out_;
    std::ostream& err_;
    std::string step_;
    std::vector<std::string> done_;
    bool stopping_ = false;
    std::unique_ptr<ProgressBar> bar_;
    RunProgress* run_ = nullptr;
    size_t runSet_ = 0;
    std::vector<std::string> messages_;
    std::string refusal_;
    std::string failure_;
    bool onContent_ = false;
};
