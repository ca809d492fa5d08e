#include "app/menu/screen_output.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "app/menu/fix_file.h"
#include "platform/console/keys.h"
#include "screen/dialog.h"
#include "screen/menus.h"
#include "screen/video.h"
#include "screen/window.h"

namespace {

// The message box is centred on row 19, column 40; the box that tells of a failed rethreading
// stands a row higher, as the DOS version drew it.
constexpr int kBoxRow = 19, kBoxColumn = 40, kRethreadFailedRow = 18;

// The digits of n (at least one).
int digits(int64_t n) {
    int d = 1;
    for (; n >= 10; n /= 10) ++d;
    return d;
}

// A scan's progress box is as wide as its text ("Processing: 975"), and so grows a column as
// the count gains a digit, as the DOS version drew it. A scan of a million records or more keeps
// its box steady instead: the text, which ends in the count, is padded to the width the count
// takes at the scan's total, so that the box does not widen in the middle of the scan.
std::string steady_progress(const char* text, int32_t total) {
    std::string shown = text;
    if (total < 1000000) return shown;
    size_t at = shown.size();
    while (at > 0 && shown[at - 1] >= '0' && shown[at - 1] <= '9') --at;
    const int have = static_cast<int>(shown.size() - at);
    if (have == 0) return shown;
    const int want = digits(total);
    if (want > have) shown.append(static_cast<size_t>(want - have), ' ');
    return shown;
}

class ScreenOutput final : public RepairOutput {
public:
    void message(MessageKind kind, const char* text, int32_t, int32_t total) override {
        clear_message_area();
        if (kind == MessageKind::Progress) {
            dialog_msg_np(kBoxRow, kBoxColumn, 1, steady_progress(text, total).c_str());
        } else if (kind == MessageKind::Box) {
            // Drawn and left standing: the next clearing of the message area removes it, so
            // its window is released without putting back what was under it.
            forget_window(dialog_box(kBoxRow, kBoxColumn, 1, text));
        } else {
            dialog_msg_np(kBoxRow, kBoxColumn, 1, text);
        }
    }

    void step(const StepEvent& e, MessageKind kind, const char* text) override {
        errorRow_ = e.step == RepairStep::Rethread && e.phase == StepPhase::Failed ? kRethreadFailedRow : kBoxRow;
        if (text != nullptr) message(kind, text, 0, 0);
    }

    void error(int count, const char* const* lines, const FileFailure&) override {
        const int row = errorRow_;
        clear_message_area();
        if (count >= 2)
            dialog_error(row, kBoxColumn, 2, lines[0], lines[1]);
        else
            dialog_error(row, kBoxColumn, 1, lines[0]);
    }

    void open_box(int count, const char* const* lines) override {
        // Each repair opens its box first: it starts with no stop asked for.
        stopping_ = false;
        polls_ = 0;
        errorRow_ = kBoxRow;
        clear_message_area();
        box_ = count >= 3 ? dialog_box(kBoxRow, kBoxColumn, 3, lines[0], lines[1], lines[2])
                          : dialog_box(kBoxRow, kBoxColumn, 1, lines[0]);
    }

    void close_box() override { box_ = close_window(box_); }

    void success(const char* text) override {
        clear_message_area();
        dialog_message(kBoxRow, kBoxColumn, 1, text);
    }

    bool unreasonable_index_count() override { return true; }

    // Escape (or Control-C) typed during the repair asks whether to stop; other keys typed
    // meanwhile wait for the boxes that follow.
    bool stop_requested() override {
        if (stopping_) return true;
        if (polls_++ % kKeyPollEvery != 0) return false;
        if (peekkey() != kKeyEscape) return false;
        waitkey();
        // Escape (or Control-C) there again is No: the repair goes on.
        stopping_ = dialog_menu_escape(kStopRow, kBoxColumn, 2, kStopChoices, 1, 1, "Stop the repair?") == 'Y';
        return stopping_;
    }

private:
    static constexpr int kKeyPollEvery = 25;  // records between looks at the keyboard
    static constexpr int kStopRow = 13;
    static constexpr MenuItem kStopChoices[2] = {
        {"Yes", 0, nullptr, nullptr, "", 0},
        {"No", 0, nullptr, nullptr, "", 0},
    };
    WinRec* box_ = nullptr;
    int errorRow_ = kBoxRow;  // where the next error box stands, from the last step event
    bool stopping_ = false;
    unsigned polls_ = 0;
};

RepairOutput* current = nullptr;

}  // namespace

RepairOutput& screen_output() {
    static ScreenOutput output;
    return output;
}

RepairOutput* set_repair_output(RepairOutput* output) {
    RepairOutput* old = current;
    current = output;
    return old;
}

RepairOutput& repair_output() { return current != nullptr ? *current : screen_output(); }
