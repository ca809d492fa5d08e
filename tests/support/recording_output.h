// The one output of a repair that the tests read back: it shows nothing, asks nothing of an
// operator and keeps every call it is given, each as one line of `calls`, with the error lines,
// the messages and whether anything failed beside them. A test that wants a stop says when.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/core/output.h"

namespace testsupport {

class RecordingOutput : public RepairOutput {
public:
    void message(MessageKind kind, const char* text, int32_t done, int32_t total) override {
        calls.push_back("message " + std::to_string(static_cast<int>(kind)) + " " + text + " " + std::to_string(done) +
                        "/" + std::to_string(total));
        if (kind != MessageKind::Progress) lines.push_back(text);
    }
    void step(const StepEvent& e, MessageKind kind, const char* text) override {
        calls.push_back("step " + std::to_string(static_cast<int>(e.step)) + " " +
                        std::to_string(static_cast<int>(e.phase)) + " " + std::to_string(e.index) + " " +
                        std::to_string(e.count));
        if (text != nullptr) message(kind, text, 0, 0);
    }
    void error(int count, const char* const* l, const FileFailure&) override {
        std::string c = "error";
        for (int i = 0; i < count; ++i) {
            c += std::string(" | ") + l[i];
            errors.push_back(l[i]);
        }
        calls.push_back(c);
        failed = true;
    }
    void open_box(int count, const char* const* l) override {
        std::string c = "open_box";
        for (int i = 0; i < count; ++i) c += std::string(" | ") + l[i];
        calls.push_back(c);
    }
    void close_box() override { calls.push_back("close_box"); }
    void success(const char* text) override {
        calls.push_back(std::string("success ") + text);
        lines.push_back(text);
    }
    // The repair is told to go on as after any other failure; kept as the error line
    // "unreasonable count".
    bool unreasonable_index_count() override {
        errors.push_back("unreasonable count");
        failed = true;
        return false;
    }
    bool stop_requested() override {
        ++asked;
        return stop && stop(*this);
    }

    std::vector<std::string> calls;   // every call, one line each
    std::vector<std::string> errors;  // every line of every error box
    std::vector<std::string> lines;   // the messages but progress, and the successes
    bool failed = false;              // an error box or an unreasonable count came
    long asked = 0;                   // how often the repair asked whether to stop
    // Asked at each question (asked counts this one): true stops the repair. None: never.
    std::function<bool(const RecordingOutput&)> stop;
};

}  // namespace testsupport
