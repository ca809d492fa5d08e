#include "screen/error.h"

#include "screen/dialog.h"

namespace {

constexpr const char* error_texts[13] = {
    "Attempt to write to a write-protected disk",
    "Unknown unit",
    "Drive not ready",
    "Unknown command",
    "CRC error in data",
    "Bad drive-request structure length",
    "Seek error",
    "Unknown media type",
    "Sector not found",
    "Printer out of paper",
    "Write fault",
    "Read fault",
    "General failure",
};
constexpr int kGeneralFailure = 12;

const MenuItem error_choices[3] = {
    {"Ignore the error", 0, nullptr, nullptr, "", 0},
    {"Retry the operation", 0, nullptr, nullptr, "", 0},
    {"Abort the program", 0, nullptr, nullptr, "", 0},
};

const MenuItem ok_item[1] = {{"OK", 0, nullptr, nullptr, "", 0}};

}  // namespace

int error_handler(int code) {
    // Codes the table has no text for (an invalid disk change is 15) are general failures.
    if (code < 0 || code > kGeneralFailure) code = kGeneralFailure;
    // Escape ignores the error: the call that failed fails, and the program goes on to say so.
    switch (dialog_menu_escape(13, 40, 3, error_choices, 0, 1, error_texts[code])) {
        case 'I': return 0;
        case 'R': return 1;
        default: return 2;
    }
}

int display_error(const char* text) { return dialog_menu(13, 40, 1, ok_item, 1, text); }
