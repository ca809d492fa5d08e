#pragma once
// Shared pieces of the application tests: a scratch directory to work in, the screen's
// message area read back as text, a record of every message the repair shows, and an output
// that shows nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/menu/screen_output.h"
#include "btree/btree.h"
#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "screen/menus.h"
#include "tests/support/format.h"
#include "tests/support/recording_output.h"
#include "tests/support/scratch_dir.h"

namespace apptest {

// Runs each test in a fresh directory with a reset screen, file table and colour scheme.
class InScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        console_reset();
        console_set_sleep_hook([](int) {});
        mono = 0;
        menu_att = 31;
        menu_hotkey = 30;
        menu_highlight = 112;
        gen_att = 23;
    }
    void TearDown() override {
        set_repair_output(nullptr);
        lioCloseAll();
        for (int h = 0; h < kMaxFiles; ++h) lioRelease(static_cast<int16_t>(h));
        std::filesystem::current_path(old_);
    }
    testsupport::ScratchDir scratch_{"parcelon-app-"};
    std::filesystem::path dir_ = scratch_.path(), old_;
};

// The text of the message area, rows 10 to 24: each row with frame characters blanked and
// trimmed, empty rows left out, joined by '|'.
inline std::string message_area() {
    std::string out;
    for (int row = 10; row <= 24; ++row) {
        std::string text;
        for (int col = 1; col <= 80; ++col) {
            int ch = console_char(row, col);
            text.push_back(ch >= 0xB0 && ch <= 0xDF ? ' ' : ch == 0 ? ' ' : static_cast<char>(ch));
        }
        size_t a = text.find_first_not_of(' ');
        if (a == std::string::npos) continue;
        size_t b = text.find_last_not_of(' ');
        if (!out.empty()) out += '|';
        out += text.substr(a, b - a + 1);
    }
    return out;
}

// The row (1 to 25) of a whole screen as ScreenTrace::waits keeps it where text stands, or 0.
inline int row_of(const std::string& screen, const std::string& text) {
    std::istringstream rows(screen);
    int row = 0;
    for (std::string line; std::getline(rows, line);)
        if (++row, line.find(text) != std::string::npos) return row;
    return 0;
}

// Forwards to the screen and records what the message area showed after each message and at
// each key wait, dropping repeats and empty areas. `when` lets a test act (inject a fault, say)
// the first time a given text is seen.
class ScreenTrace final : public RepairOutput {
public:
    ScreenTrace() {
        set_repair_output(this);
        console_set_key_wait_hook([this] {
            std::string screen;
            for (int row = 1; row <= 25; ++row) screen += console_row_text(row) + "\n";
            waits.push_back(screen);
            snap();
        });
    }
    ~ScreenTrace() override {
        set_repair_output(nullptr);
        console_set_key_wait_hook(nullptr);
    }
    void when(const std::string& text, std::function<void()> act) {
        trigger_ = text;
        act_ = std::move(act);
    }
    void message(MessageKind kind, const char* text, int32_t done, int32_t total) override {
        screen_output().message(kind, text, done, total);
        snap();
    }
    // The screen places its boxes by the events; the message beside one is shown as any other.
    void step(const StepEvent& e, MessageKind kind, const char* text) override {
        screen_output().step(e, kind, nullptr);
        if (text != nullptr) message(kind, text, 0, 0);
    }
    void error(int count, const char* const* lines, const FileFailure& cause) override {
        screen_output().error(count, lines, cause);
    }
    void open_box(int count, const char* const* lines) override {
        screen_output().open_box(count, lines);
        snap();
    }
    void close_box() override { screen_output().close_box(); }
    void success(const char* text) override { screen_output().success(text); }
    bool unreasonable_index_count() override { return screen_output().unreasonable_index_count(); }
    bool stop_requested() override { return screen_output().stop_requested(); }

    std::vector<std::string> shown;  // the message area, as it changed
    std::vector<std::string> waits;  // the whole screen at each key wait

private:
    void snap() {
        std::string now = message_area();
        if (now.empty() || (!shown.empty() && shown.back() == now)) return;
        shown.push_back(now);
        if (act_ && now.find(trigger_) != std::string::npos) {
            auto act = std::move(act_);
            act_ = nullptr;
            act();
        }
    }
    std::string trigger_;
    std::function<void()> act_;
};

// Shows nothing and asks nothing: keeps every call, every error line, and an unreasonable index
// count as the line "unreasonable count" (the repair goes on to fail); `failed` when either came.
using QuietOutput = testsupport::RecordingOutput;

inline std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// Every regular file of a folder by name, with its bytes (folders left out).
using Files = std::map<std::string, std::vector<unsigned char>>;
inline Files files_in(const std::filesystem::path& dir) {
    Files out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = file_bytes(e.path().string());
    return out;
}

// As files_in, but with each header's handle field (offset 8) cleared: it holds the descriptor
// of the last header write, which the system hands to threads in whatever order they open.
inline Files files_in_but_handles(const std::filesystem::path& dir) {
    Files out = files_in(dir);
    for (auto& [name, b] : out)
        if (b.size() >= testsupport::kOffHandle + 2) b[testsupport::kOffHandle] = b[testsupport::kOffHandle + 1] = 0;
    return out;
}

using testsupport::le16;
using testsupport::le32;

// Key codes as waitkey gives them.
constexpr int kReturn = kKeyReturn, kEscape = kKeyEscape;

// Keys typing a text.
inline std::vector<int> typed(const std::string& s) {
    std::vector<int> keys;
    for (unsigned char c : s) keys.push_back(c);
    return keys;
}

}  // namespace apptest
