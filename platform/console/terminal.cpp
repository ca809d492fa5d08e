// The terminal that shows the in-memory screen: ncursesw output, raw key input, and the
// handlers that give the terminal back however the program ends.
//
// The program draws into the buffer; a display thread shows it on the terminal at most every
// 50 ms, and only between drawing updates, so that work running without waiting for keys (the
// progress boxes of a repair) shows what stands on the screen. Before every key wait the
// buffer is shown at once. ncurses is used for output only, always under terminal_lock; keys
// are read from standard input directly and decoded by decode_key.
#include "platform/console/terminal.h"

#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/console/colour.h"
#include "platform/console/cp437.h"
#include "platform/console/keydecode.h"
#include "platform/console/keys.h"
#include "platform/console/notice.h"
#include "platform/console/pc.h"
#include "platform/fatal.h"

namespace {

constexpr auto kShowInterval = std::chrono::milliseconds(50);
constexpr int kIdlePollMs = 100;
constexpr int kHiddenCursor = 0x20;
// The fewest rows the screen is shown on: at 24, the last row shows row 24 of the screen, or
// the description row 25 whenever row 24 is blank.
constexpr int kFewestRows = kNeededLines;
static_assert(kNeededColumns == kScreenColumns && kNeededLines == kScreenRows - 1);

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS,
                            SIGFPE,  SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

struct Terminal {
    std::atomic<bool> active{false};
    SCREEN* screen = nullptr;
    bool utf8 = false;
    int colours = 0;
    // The byte of the terminal's Backspace key (0: unknown), and how long the rest of an escape
    // sequence may take before a lone Escape is a key.
    int backspace = 0;
    int escape_wait_ms = 100;
    // The cells on the terminal, row by row as shown (shown_rows of them), and for each shown
    // row the screen row it came from.
    std::array<uint8_t, kVideoBytes> shown{};
    std::array<int, kScreenRows> shown_from{};
    int shown_rows = 0;
    bool shown_valid = false;
    bool too_small = false;
    int cursor_visibility = -1;
    int cursor_row = -1, cursor_column = -1;
    std::string pending;
    std::chrono::steady_clock::time_point pending_at{};  // when pending last grew
    std::array<struct sigaction, kSignalCount> previous{};
    struct sigaction previous_winch {};
    struct sigaction previous_continue {};
    struct sigaction previous_suspend {};
    bool catch_suspend = false;
    bool at_exit_registered = false;
    // The display thread.
    std::jthread display;
    std::mutex wake_lock;
    std::condition_variable wake;
    bool stopping = false;
    void (*leave)() = nullptr;
};

Terminal& tty() {
    static Terminal t;
    return t;
}

std::atomic<bool> g_dirty{false};
volatile sig_atomic_t g_resized = 0;

// What the signal handler writes and sets; prepared while the terminal starts, because a
// handler may call only async-signal-safe functions.
char g_restore_sequence[256];
volatile size_t g_restore_length = 0;
// Where, in it, what endwin does not do begins: the meta mode the start set turned off again,
// and the clearing of a terminal without an alternate screen.
size_t g_after_endwin_from = 0;
struct termios g_cooked;
volatile sig_atomic_t g_have_cooked = 0;

// The terminal's string capability `name`, or nullptr when it has none.
const char* capability(const char* name) {
    char* s = tigetstr(const_cast<char*>(name));
    return (s == nullptr || s == reinterpret_cast<char*>(-1)) ? nullptr : s;
}

// The bytes tputs gives for a capability, collected for the signal handler.
size_t g_appending_at = 0;
bool g_appending_full = false;
int append_byte(int c) {
    if (g_appending_at + 1 >= sizeof(g_restore_sequence)) {
        g_appending_full = true;
        return c;
    }
    g_restore_sequence[g_appending_at++] = static_cast<char>(c);
    return c;
}

// The capability as the terminal is sent it: tputs turns its padding ("$<2>" in vt100's sgr0)
// into what the terminal needs, never into text on the screen. A capability that does not fit
// whole is left out.
void append_capability(const char* name, size_t& at) {
    const char* s = capability(name);
    if (s == nullptr) return;
    g_appending_at = at;
    g_appending_full = false;
    tputs(s, 1, append_byte);
    if (!g_appending_full) at = g_appending_at;
}

void on_signal(int sig) {
    if (g_restore_length) {
        ssize_t ignored = write(STDOUT_FILENO, g_restore_sequence, g_restore_length);
        (void)ignored;
    }
    if (g_have_cooked) tcsetattr(STDIN_FILENO, TCSANOW, &g_cooked);
    // The handler was reset to the default on entry (SA_RESETHAND): the signal, raised again,
    // ends the program as it would have, and the exit status tells which signal it was.
    raise(sig);
}

void on_resize(int) { g_resized = 1; }

// After endwin: the rest of what gives the terminal back.
void write_after_endwin() {
    if (g_restore_length <= g_after_endwin_from) return;
    ssize_t ignored = write(STDOUT_FILENO, g_restore_sequence + g_after_endwin_from,
                            g_restore_length - g_after_endwin_from);
    (void)ignored;
}

// Job control. SIGTSTP asks the display thread to give the terminal back and stop the program
// there, under terminal_lock, so that no drawing is cut in two; SIGCONT (after that stop, or
// after a SIGSTOP that nobody can catch) asks for the terminal to be taken again and repainted
// whole, as the shell will have written on it and set its modes meanwhile.
volatile sig_atomic_t g_suspend = 0;
volatile sig_atomic_t g_continued = 0;

void on_suspend(int) { g_suspend = 1; }
void on_continue(int) { g_continued = 1; }

void install_signal_handlers() {
    Terminal& t = tty();
    for (size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(kSignals[i], &sa, &t.previous[i]);
    }
    struct sigaction sa {};
    sa.sa_handler = on_resize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &t.previous_winch);
    sa.sa_handler = on_continue;
    sigaction(SIGCONT, &sa, &t.previous_continue);
    // A program started with SIGTSTP ignored (no job control) keeps ignoring it.
    sigaction(SIGTSTP, nullptr, &t.previous_suspend);
    t.catch_suspend = t.previous_suspend.sa_handler != SIG_IGN;
    if (t.catch_suspend) {
        sa.sa_handler = on_suspend;
        sigaction(SIGTSTP, &sa, nullptr);
    }
}

void remove_signal_handlers() {
    Terminal& t = tty();
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &t.previous[i], nullptr);
    sigaction(SIGWINCH, &t.previous_winch, nullptr);
    sigaction(SIGCONT, &t.previous_continue, nullptr);
    if (t.catch_suspend) sigaction(SIGTSTP, &t.previous_suspend, nullptr);
}

void at_exit() { terminal_stop(); }

void draw_cell(int row, int column, uint8_t ch, uint8_t attribute) {
    Terminal& t = tty();
    TermColour c = map_attribute(attribute, t.colours);
    attr_t a = A_NORMAL;
    if (c.bold) a |= A_BOLD;
    if (c.blink) a |= A_BLINK;
    if (c.reverse) a |= A_REVERSE;
    short pair = t.colours ? static_cast<short>(colour_pair(c.fg, c.bg, t.colours)) : 0;
    if (c.invisible) ch = ' ';
    if (t.utf8) {
        wchar_t w[2] = {static_cast<wchar_t>(cp437_to_unicode(ch)), 0};
        cchar_t cc;
        setcchar(&cc, w, a, pair, nullptr);
        mvadd_wch(row, column, &cc);
    } else {
        char line = cp437_line_drawing(ch);
        chtype out = line ? NCURSES_ACS(line) : static_cast<chtype>(static_cast<uint8_t>(cp437_ascii(ch)));
        mvaddch(row, column, out | a | COLOR_PAIR(pair));
    }
}

// A screen row that shows nothing: blanks on black.
bool blank_row(int row) {
    const uint8_t* cells = video_memory() + row * kScreenColumns * 2;
    for (int i = 0; i < kScreenColumns; ++i) {
        const uint8_t ch = cells[i * 2], attribute = cells[i * 2 + 1];
        if ((ch != ' ' && ch != 0 && ch != 0xFF) || (attribute & 0x70) != 0) return false;
    }
    return true;
}

// The screen row shown on terminal row `row` (from 0) of a terminal of `rows` rows: on 24,
// the last shows row 24, or the description row 25 while row 24 is blank.
int source_row(int row, int rows) {
    if (rows >= kScreenRows || row < rows - 1) return row;
    return blank_row(row) ? kScreenRows - 1 : row;
}

void show_cursor() {
    Terminal& t = tty();
    int row, column, start, end;
    bios_cursor(0, &row, &column, &start, &end);
    // The terminal row that shows the cursor's screen row, if one does.
    int at = -1;
    for (int r = 0; r < t.shown_rows; ++r)
        if (t.shown_from[r] == row) at = r;
    bool visible = !(start & kHiddenCursor) && at >= 0 && column < kScreenColumns;
    // A cursor of more than half the cell is the "insert" block.
    int want = !visible ? 0 : (end - start >= 4 ? 2 : 1);
    if (visible) move(at, column);
    if (want != t.cursor_visibility) {
        curs_set(want);
        t.cursor_visibility = want;
    }
}

void init_colours() {
    Terminal& t = tty();
    t.colours = 0;
    if (!has_colors() || start_color() == ERR) return;
    if (COLORS >= 16 && COLOR_PAIRS >= 128)
        t.colours = 16;
    else if (COLORS >= 8 && COLOR_PAIRS >= 64)
        t.colours = 8;
    else
        return;
    for (int bg = 0; bg < 8; ++bg)
        for (int fg = 0; fg < t.colours; ++fg) {
            int p = colour_pair(fg, bg, t.colours);
            if (p > 0) init_pair(static_cast<short>(p), static_cast<short>(fg), static_cast<short>(bg));
        }
}

// Takes a new terminal size; every resize repaints. After the program was stopped and
// continued, the terminal is also taken again: given back and taken (the alternate screen, the
// raw mode and the cursor as the program had them), then repainted whole.
void follow_resize() {
    g_resized = 0;
    if (g_continued) {
        g_continued = 0;
        if (!isendwin()) endwin();
        meta(stdscr, TRUE);
    }
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        resizeterm(ws.ws_row, ws.ws_col);
    Terminal& t = tty();
    t.shown_valid = false;
    t.too_small = false;
    t.cursor_visibility = -1;
    clearok(curscr, TRUE);
}

void show_notice() {
    const std::vector<std::string> notice = size_notice(COLS, LINES, tty().utf8);
    for (size_t i = 0; i < notice.size(); ++i) mvaddstr(static_cast<int>(i), 0, notice[i].c_str());
}

// Under terminal_lock.
void show_locked() {
    Terminal& t = tty();
    if (!t.active) return;
    if (g_resized || g_continued) follow_resize();
    g_dirty = false;
    if (LINES < kFewestRows || COLS < kScreenColumns) {
        if (!t.too_small) {
            erase();
            show_notice();
            t.too_small = true;
            t.shown_valid = false;
            curs_set(0);
            t.cursor_visibility = 0;
        }
        refresh();
        return;
    }
    const int rows = LINES < kScreenRows ? kFewestRows : kScreenRows;
    if (t.too_small || !t.shown_valid || rows != t.shown_rows) {
        erase();
        t.shown_valid = false;
    }
    t.too_small = false;
    t.shown_rows = rows;
    const uint8_t* video = video_memory();
    for (int r = 0; r < rows; ++r) {
        const int from = source_row(r, rows);
        const bool same_row = t.shown_valid && t.shown_from[r] == from;
        const uint8_t* cells = video + from * kScreenColumns * 2;
        uint8_t* shown = t.shown.data() + r * kScreenColumns * 2;
        for (int i = 0; i < kScreenColumns; ++i)
            if (!same_row || cells[i * 2] != shown[i * 2] || cells[i * 2 + 1] != shown[i * 2 + 1])
                draw_cell(r, i, cells[i * 2], cells[i * 2 + 1]);
        std::memcpy(shown, cells, kScreenColumns * 2);
        t.shown_from[r] = from;
    }
    t.shown_valid = true;
    show_cursor();
    refresh();
}

// Shows what changed, unless a drawing update holds the lock: then it is tried again shortly.
bool try_show() {
    std::unique_lock<std::recursive_mutex> lock(terminal_lock(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (g_dirty || g_resized || g_continued) show_locked();
    return true;
}

// SIGTSTP: the terminal is given back as at the end, the program stops (all of it: the stop of
// one thread stops the process), and once continued the screen is shown again. Here, on the
// display thread, under terminal_lock: no drawing is under way, and none starts until the
// terminal is taken again.
void suspend() {
    std::lock_guard<std::recursive_mutex> lock(terminal_lock());
    g_suspend = 0;
    if (!tty().active) return;
    endwin();
    write_after_endwin();
    struct sigaction stop {}, ours {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, &ours);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    // Raised on this thread, which blocks every other signal: the stop takes effect before
    // raise returns (a process in an orphaned group is not stopped, and goes on at once).
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &only, nullptr);
    sigaction(SIGTSTP, &ours, nullptr);
    g_continued = 1;
    show_locked();
}

void display_loop() {
    // Signals go to the main thread, whose handlers give the terminal back.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Terminal& t = tty();
    std::unique_lock<std::mutex> lock(t.wake_lock);
    while (!t.stopping) {
        t.wake.wait_for(lock, kShowInterval);
        if (t.stopping) break;
        lock.unlock();
        if (g_suspend) suspend();
        while (!try_show()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> check(t.wake_lock);
            if (t.stopping) break;
        }
        lock.lock();
    }
}

// The next byte from the terminal, or -1 after `timeout_ms` without one.
int read_byte(int timeout_ms) {
    struct pollfd p {STDIN_FILENO, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n <= 0) return -1;
    unsigned char c;
    ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got == 1) return c;
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // The terminal is gone: nobody can answer any more.
        fatal_stop(1);
    }
    return -1;
}

}  // namespace

std::recursive_mutex& terminal_lock() {
    static std::recursive_mutex lock;
    return lock;
}

bool terminal_active() { return tty().active; }

std::string terminal_problem() {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return "parcelon-repair needs a terminal: standard input and output must be a terminal.";
    const char* name = std::getenv("TERM");
    if (name == nullptr || *name == '\0' || std::strcmp(name, "dumb") == 0)
        return "parcelon-repair needs a terminal: TERM is not set or is \"dumb\".";
    return "";
}

void terminal_start() {
    Terminal& t = tty();
    if (t.active) return;
    std::string problem = terminal_problem();
    if (!problem.empty()) fatal_stop(1, problem + "\n");
    std::lock_guard<std::recursive_mutex> lock(terminal_lock());
    std::setlocale(LC_CTYPE, "");
    t.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    if (tcgetattr(STDIN_FILENO, &g_cooked) == 0) g_have_cooked = 1;
    t.screen = newterm(nullptr, stdout, stdin);
    if (t.screen == nullptr) {
        const char* name = std::getenv("TERM");
        fatal_stop(1, std::string("parcelon-repair cannot drive the terminal \"") + (name ? name : "") + "\".\n");
    }
    set_term(t.screen);
    raw();
    noecho();
    nonl();
    keypad(stdscr, FALSE);
    meta(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    // Output only: ncurses must not stop drawing to look for typed keys.
    typeahead(-1);
    init_colours();
    t.backspace = backspace_byte(capability("kbs"));
    t.escape_wait_ms = escape_delay_ms(std::getenv("ESCDELAY"));

    size_t at = 0;
    append_capability("sgr0", at);
    append_capability("cnorm", at);
    append_capability("rmcup", at);
    // The meta mode that meta() turned on (xterm's 8-bit Alt, smm) is turned off: endwin
    // leaves it on. Without an alternate screen (linux, vt100) the program's screen would stay,
    // and the shell's next lines would mix with it: it is cleared, with the cursor at its top.
    g_after_endwin_from = at;
    append_capability("rmm", at);
    if (capability("rmcup") == nullptr) append_capability("clear", at);
    g_restore_length = at;

    t.active = true;
    t.shown_valid = false;
    t.too_small = false;
    t.cursor_visibility = -1;
    t.pending.clear();
    install_signal_handlers();
    if (!t.at_exit_registered) {
        std::atexit(at_exit);
        t.at_exit_registered = true;
    }
    // ncurses takes LINES and COLUMNS from the environment over the size the terminal has, and
    // they may be stale (exported by a shell, or by resize(1) before the window changed): the
    // size the terminal reports wins, as it does at every resize.
    g_resized = 1;
    show_locked();
    t.stopping = false;
    t.display = std::jthread(display_loop);
}

void terminal_stop() {
    Terminal& t = tty();
    if (!t.active) return;
    {
        std::lock_guard<std::mutex> lock(t.wake_lock);
        t.stopping = true;
    }
    t.wake.notify_all();
    if (t.display.joinable()) t.display.join();
    std::lock_guard<std::recursive_mutex> lock(terminal_lock());
    t.active = false;
    curs_set(1);
    endwin();
    write_after_endwin();
    delscreen(t.screen);
    t.screen = nullptr;
    if (g_have_cooked) tcsetattr(STDIN_FILENO, TCSANOW, &g_cooked);
    remove_signal_handlers();
    g_restore_length = 0;
}

void terminal_changed() { g_dirty = true; }

void terminal_show() {
    std::lock_guard<std::recursive_mutex> lock(terminal_lock());
    show_locked();
}

namespace {

// Whether the size notice stands in place of the screen (after showing what is due).
bool notice_showing() {
    std::lock_guard<std::recursive_mutex> lock(terminal_lock());
    if (g_resized) show_locked();
    return tty().active && tty().too_small;
}

}  // namespace

namespace {

// Behind the notice, q and Control-C are the operator asking to leave.
bool leave_key(int c) { return c == kKeyControlC || c == 'q' || c == 'Q'; }

[[noreturn]] void leave_behind_notice() {
    Terminal& t = tty();
    t.pending.clear();
    if (t.leave) t.leave();
    fatal_stop(0);
}

}  // namespace

void terminal_set_leave(void (*leave)()) { tty().leave = leave; }

int terminal_read_key() {
    Terminal& t = tty();
    terminal_show();
    for (;;) {
        // While the size notice shows, nobody sees what a key would do: only a resize counts,
        // and q or Control-C, which end the program; whatever else is typed is dropped.
        if (notice_showing()) {
            t.pending.clear();
            if (leave_key(read_byte(kIdlePollMs))) leave_behind_notice();
            continue;
        }
        if (!t.pending.empty()) {
            KeyDecode d = decode_key(t.pending, false, t.utf8, t.backspace);
            if (d.length > 0) {
                t.pending.erase(0, static_cast<size_t>(d.length));
                if (d.key && !notice_showing()) return d.key;
                continue;
            }
        }
        const bool waiting_rest = !t.pending.empty();
        int c = read_byte(waiting_rest ? t.escape_wait_ms : kIdlePollMs);
        if (c >= 0) {
            t.pending.push_back(static_cast<char>(c));
            continue;
        }
        if (waiting_rest) {
            KeyDecode d = decode_key(t.pending, true, t.utf8, t.backspace);
            t.pending.erase(0, d.length > 0 ? static_cast<size_t>(d.length) : t.pending.size());
            if (d.key && !notice_showing()) return d.key;
        }
        // Resizes while waiting repaint at once.
        if (g_resized) terminal_show();
    }
}

int terminal_poll_key() {
    Terminal& t = tty();
    if (notice_showing()) {
        // Work that goes on behind the notice is asked to stop by q or Control-C, as Control-C
        // asks on the screen; the key wait that follows may end the program.
        t.pending.clear();
        bool leave = false;
        for (int c; (c = read_byte(0)) >= 0;) leave = leave || leave_key(c);
        return leave ? kKeyControlC : 0;
    }
    const auto now = std::chrono::steady_clock::now();
    for (int c; (c = read_byte(0)) >= 0;) {
        t.pending.push_back(static_cast<char>(c));
        t.pending_at = now;
    }
    while (!t.pending.empty()) {
        KeyDecode d = decode_key(t.pending, false, t.utf8, t.backspace);
        if (d.length <= 0) {
            // The start of a sequence: whole once its wait has passed without the rest.
            if (now - t.pending_at < std::chrono::milliseconds(t.escape_wait_ms)) return 0;
            d = decode_key(t.pending, true, t.utf8, t.backspace);
        }
        t.pending.erase(0, d.length > 0 ? static_cast<size_t>(d.length) : t.pending.size());
        if (d.key) return d.key;
    }
    return 0;
}
