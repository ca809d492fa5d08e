// The in-memory PC: screen buffer, video BIOS state, the test key source and the seam.
#include "platform/console/pc.h"

#include <array>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>

#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/console/terminal.h"

namespace {

constexpr int kTextMode = 3;
constexpr int kInitialCursorStart = 6;
constexpr int kInitialCursorEnd = 7;
constexpr uint8_t kBlank = 0x20;
constexpr uint8_t kGrey = 0x07;

// One instance holds the whole machine. Scripted keys wait in `keys` and real ones in `ahead`, so
// the two sources never mix.
struct Console {
    std::array<uint8_t, kVideoBytes> video{};
    int mode = kTextMode;
    int page = 0;
    int cursor_row = 0;  // from 0, as the BIOS keeps it
    int cursor_column = 0;
    int cursor_start = kInitialCursorStart;
    int cursor_end = kInitialCursorEnd;
    bool headless = false;
    bool test_keys = false;
    std::deque<int> keys;
    std::deque<int> ahead;  // keys taken from the terminal by a peek, not yet read
    std::function<void()> key_wait_hook;
    std::function<void(int)> sleep_hook;
    bool break_typed = false;  // the last key taken was Control-C
};

Console& console() {
    static Console c;
    // The initialiser of this second static runs once, after `c` exists, so the first caller
    // already finds grey blanks instead of zero bytes.
    static bool blanked = [] {
        for (int i = 0; i < kVideoBytes; i += 2) {
            c.video[i] = kBlank;
            c.video[i + 1] = kGrey;
        }
        return true;
    }();
    (void)blanked;
    return c;
}

// Built on first use, so a reset function can be registered during static initialisation, whatever
// the order of the files.
std::vector<void (*)()>& reset_hooks() {
    static std::vector<void (*)()> hooks;
    return hooks;
}

// The byte offset of the page's cursor cell, or -1 when the cursor is off the screen.
int cursor_offset(int page) {
    Console& c = console();
    // The stored position may lie outside the screen, as the setter accepts 0 to 255, so it is
    // checked here at each use. Row 2, column 5 gives (2 * 80 + 5) * 2 = 330.
    if (page != 0 || c.cursor_row < 0 || c.cursor_row >= kScreenRows || c.cursor_column < 0 ||
        c.cursor_column >= kScreenColumns)
        return -1;
    return (c.cursor_row * kScreenColumns + c.cursor_column) * 2;
}

// Writes `count` cells from the cursor on, up to the end of the screen.
void write_cells(int page, int character, int attribute, int count, bool with_attribute) {
    VideoUpdate update;
    int at = cursor_offset(page);
    if (at < 0) return;
    uint8_t* video = console().video.data();
    // A run goes on into the next row and stops at the end of the buffer: from row 24, column 78
    // (offset 3996) at most two cells are written. A count of 0 or less writes none.
    for (int i = 0; i < count && at < kVideoBytes; ++i, at += 2) {
        video[at] = static_cast<uint8_t>(character);
        if (with_attribute) video[at + 1] = static_cast<uint8_t>(attribute);
    }
    video_memory_changed();
}

}  // namespace

uint8_t* video_memory() { return console().video.data(); }

// This just marks the buffer as dirty; the display thread or the next key wait does the drawing.
void video_memory_changed() { terminal_changed(); }

// The lock is recursive, so a BIOS call that makes its own update may run inside a caller's update
// on the same thread.
VideoUpdate::VideoUpdate() { terminal_lock().lock(); }
VideoUpdate::~VideoUpdate() { terminal_lock().unlock(); }

int bios_video_mode() { return console().mode; }
void bios_set_video_mode(int mode) {
    VideoUpdate update;
    Console& c = console();
    // Bit 7 is a flag and not part of the mode: 0x83 stores mode 3 and keeps the screen, 3 stores
    // the same mode and blanks it.
    c.mode = mode & 0x7F;
    // Setting a mode clears the screen, as the BIOS does unless bit 7 asks it not to.
    if (!(mode & 0x80)) {
        for (int i = 0; i < kVideoBytes; i += 2) {
            c.video[i] = kBlank;
            c.video[i + 1] = kGrey;
        }
        video_memory_changed();
    }
}
void bios_select_page(int page) {
    // Only page 0 exists.
    if (page == 0) console().page = 0;
}
int bios_active_page() { return console().page; }
int bios_text_columns() { return kScreenColumns; }
int bios_ega_info() { return 0x03; }  // 256 KB, colour monitor: an EGA-class adapter answered

void bios_set_cursor_position(int page, int row, int column) {
    if (page != 0) return;
    VideoUpdate update;
    Console& c = console();
    // Kept to a byte, like the BIOS registers: -1 becomes 255, which is off the screen, so the
    // cursor is hidden and cell writes are dropped.
    c.cursor_row = row & 0xFF;
    c.cursor_column = column & 0xFF;
    video_memory_changed();
}

// A null pointer skips that value. The shape is shared, so it is reported even for a page that
// does not exist.
void bios_cursor(int page, int* row, int* column, int* start, int* end) {
    const Console& c = console();
    bool here = page == 0;
    if (row) *row = here ? c.cursor_row : 0;
    if (column) *column = here ? c.cursor_column : 0;
    if (start) *start = c.cursor_start;
    if (end) *end = c.cursor_end;
}

void bios_set_cursor_shape(int start, int end) {
    VideoUpdate update;
    Console& c = console();
    // Bit 0x20 of the start line hides the cursor. The terminal shows a block when end - start is
    // 4 or more, so the initial 6 and 7 give the normal cursor.
    c.cursor_start = start & 0xFF;
    c.cursor_end = end & 0xFF;
    video_memory_changed();
}

int bios_read_cell(int page) {
    int at = cursor_offset(page);
    if (at < 0) return 0;
    const uint8_t* video = console().video.data();
    // A grey 'A' reads as 0x0741.
    return video[at] | (video[at + 1] << 8);
}

void bios_write_cell(int page, int character, int attribute, int count) {
    write_cells(page, character, attribute, count, true);
}

void bios_write_char(int page, int character, int count) {
    write_cells(page, character, 0, count, false);
}

namespace {

// Control-C acts as Escape everywhere in the menu program.
KbdKey bios_key(int code) {
    if (code == kKeyControlC) code = kKeyEscape;
    if (code >= 1 && code <= 255) return {static_cast<uint8_t>(code), 0};
    // F1 is 256 + 59 = 315 and becomes character 0, scan code 59.
    return {0, static_cast<uint8_t>(code - 256)};
}

}  // namespace

KbdKey kbd_read_key() {
    Console& c = console();
    // The hook runs before the source is chosen and before the queue is checked, so keys it
    // supplies count for this very read.
    if (c.key_wait_hook) c.key_wait_hook();
    int code;
    // A program that reads keys before settext80 still reads the keyboard.
    if (!c.test_keys && !c.headless && !terminal_active()) console_attach();
    if (c.test_keys || c.headless || !terminal_active()) {
        // Without a terminal no key can ever arrive, so an empty queue throws instead of waiting
        // forever.
        if (c.keys.empty()) throw std::runtime_error("key source exhausted");
        code = c.keys.front();
        c.keys.pop_front();
    } else if (!c.ahead.empty()) {
        // A peeked key has already left the terminal's input, so it must be returned before a new
        // one is read, or keys would change order.
        code = c.ahead.front();
        c.ahead.pop_front();
    } else {
        code = terminal_read_key();
    }
    // Taken from the raw code, because bios_key turns Control-C into Escape and the two could not
    // be told apart afterwards.
    c.break_typed = code == kKeyControlC;
    return bios_key(code);
}

bool kbd_break_typed() { return console().break_typed; }

bool kbd_peek_key(KbdKey& key) {
    Console& c = console();
    // Unlike a read, a peek does not attach the terminal, run the wait hook or change the break
    // flag; with no scripted keys left it returns false.
    if (c.test_keys || c.headless || !terminal_active()) {
        if (c.keys.empty()) return false;
        key = bios_key(c.keys.front());
        return true;
    }
    if (c.ahead.empty()) {
        const int code = terminal_poll_key();
        if (code == 0) return false;
        // Polling removes the key from the terminal, so it is kept here. Repeated peeks see the
        // same key, and `ahead` never holds more than one.
        c.ahead.push_back(code);
    }
    key = bios_key(c.ahead.front());
    return true;
}

void console_reset() {
    Console& c = console();
    // This must come before the update below: terminal_stop joins the display thread, which may
    // itself be waiting for the terminal lock to suspend, and holding the lock here could then
    // deadlock.
    if (terminal_active()) terminal_stop();
    VideoUpdate update;
    c.mode = kTextMode;
    c.page = 0;
    c.cursor_row = c.cursor_column = 0;
    c.cursor_start = kInitialCursorStart;
    c.cursor_end = kInitialCursorEnd;
    for (int i = 0; i < kVideoBytes; i += 2) {
        c.video[i] = kBlank;
        c.video[i + 1] = kGrey;
    }
    // After a reset the console is headless, so a key read does not start the terminal until
    // console_set_headless(false) is called.
    c.headless = true;
    c.test_keys = false;
    c.keys.clear();
    c.ahead.clear();
    c.key_wait_hook = nullptr;
    c.sleep_hook = nullptr;
    c.break_typed = false;
    terminal_set_leave(nullptr);
    // The hooks run last, on a console already back in its initial state, with the update still
    // held. They stay registered for later resets.
    for (auto hook : reset_hooks()) hook();
}

void console_on_reset(void (*reset)()) { reset_hooks().push_back(reset); }

void console_use_keys(std::vector<int> keys) {
    Console& c = console();
    c.headless = true;
    c.test_keys = true;
    // Replaces what was left of an earlier script. The values are codes from keys.h, so
    // kKeyControlC still reads as Escape with the break flag set.
    c.keys.assign(keys.begin(), keys.end());
}

size_t console_keys_left() { return console().keys.size(); }

void console_set_key_wait_hook(std::function<void()> hook) {
    console().key_wait_hook = std::move(hook);
}

const uint8_t* console_video_memory() { return console().video.data(); }

std::string console_row_text(int row) {
    if (row < 1 || row > kScreenRows) return "";
    std::string text(kScreenColumns, ' ');
    const uint8_t* video = console().video.data() + (row - 1) * kScreenColumns * 2;
    // Character 0 shows as a blank, so it stays a space in the text. Other bytes are copied as
    // they stand in video memory, without conversion to UTF-8.
    for (int i = 0; i < kScreenColumns; ++i)
        if (video[i * 2] != 0) text[i] = static_cast<char>(video[i * 2]);
    return text;
}

int console_char(int row, int column) {
    if (row < 1 || row > kScreenRows || column < 1 || column > kScreenColumns) return 0;
    // Rows and columns count from 1 here, unlike in the BIOS calls: row 2, column 1 is byte 160,
    // and its attribute is byte 161.
    return console().video[((row - 1) * kScreenColumns + column - 1) * 2];
}

int console_attr(int row, int column) {
    if (row < 1 || row > kScreenRows || column < 1 || column > kScreenColumns) return 0;
    return console().video[((row - 1) * kScreenColumns + column - 1) * 2 + 1];
}

void console_set_sleep_hook(std::function<void(int)> hook) {
    console().sleep_hook = std::move(hook);
}

void console_set_headless(bool headless) { console().headless = headless; }
bool console_headless() { return console().headless; }

void console_sleep_seconds(int seconds) {
    Console& c = console();
    // The hook comes before the other checks, so it receives the seconds even when headless, and
    // also when they are 0 or negative.
    if (c.sleep_hook) {
        c.sleep_hook(seconds);
        return;
    }
    if (c.headless || seconds <= 0) return;
    // Shown first, so that what was just drawn is on the terminal for the whole pause.
    if (terminal_active()) terminal_show();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void console_attach() {
    // Does nothing when already attached, so callers need not check first. A headless console
    // never starts the terminal.
    if (console().headless || terminal_active()) return;
    terminal_start();
}

void console_detach() {
    if (terminal_active()) terminal_stop();
}

bool console_attached() { return terminal_active(); }

void console_flush() {
    if (terminal_active()) terminal_show();
}

// Empty when standard input and output are a terminal and TERM names a usable type.
std::string console_terminal_problem() { return terminal_problem(); }

// Called when the operator leaves from behind the size notice, just before the program ends;
// console_reset clears it.
void console_set_leave(void (*leave)()) { terminal_set_leave(leave); }
