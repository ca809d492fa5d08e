#include "app/menu/screen_output.h"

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

class ScreenOutput final : public RepairOutput {
public:
    void message(MessageKind kind, const char* text, int32_t, int32_t) override {
        clear_message_area();
        if (kind == MessageKind::Box) {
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
