// The terminal that shows the in-memory screen: ncursesw output, raw key input, and the
// handlers that give the terminal back however the program ends.
#include "platform/console/terminal.h"

#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console/colour.h"
#include "platform/console/cp437.h"
#include "platform/console/keydecode.h"
#include "platform/console/pc.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kShowInterval = std::chrono::milliseconds(50);
// How long the rest of an escape sequence may take before a lone Escape is a key.
constexpr int kEscapeWaitMs = 40;
constexpr int kHiddenCursor = 0x20;
constexpr char kTooSmall[] = "This screen needs 80 columns and 25 lines.";

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS,
                            SIGFPE,  SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

struct Terminal {
    bool active = false;
    SCREEN* screen = nullptr;
    bool utf8 = false;
    int colours = 0;
    std::array<uint8_t, kVideoBytes> shown{};
    bool shown_valid = false;
    bool too_small = false;
    int cursor_visibility = -1;
    Clock::time_point last_show{};
    std::string pending;
    std::array<struct sigaction, kSignalCount> previous{};
    bool at_exit_registered = false;
};

Terminal& tty() {
    static Terminal t;
    return t;
}

// What the signal handler writes and sets; prepared while the terminal starts, because a
// handler may call only async-signal-safe functions.
char g_restore_sequence[256];
volatile size_t g_restore_length = 0;
struct termios g_cooked;
volatile sig_atomic_t g_have_cooked = 0;

void append_capability(const char* name, size_t& at) {
    char* s = tigetstr(const_cast<char*>(name));
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return;
    size_t n = std::strlen(s);
    if (at + n >= sizeof(g_restore_sequence)) return;
    std::memcpy(g_restore_sequence + at, s, n);
    at += n;
}

void give_back_from_signal() {
    if (g_restore_length) {
        ssize_t ignored = write(STDOUT_FILENO, g_restore_sequence, g_restore_length);
        (void)ignored;
    }
    if (g_have_cooked) tcsetattr(STDIN_FILENO, TCSANOW, &g_cooked);
}

void on_signal(int sig) {
    give_back_from_signal();
    // The handler was reset to the default on entry (SA_RESETHAND): the signal, raised again,
    // ends the program as it would have, and the exit status tells which signal it was.
    raise(sig);
}

void install_signal_handlers() {
    Terminal& t = tty();
    for (size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(kSignals[i], &sa, &t.previous[i]);
    }
}

void remove_signal_handlers() {
    Terminal& t = tty();
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &t.previous[i], nullptr);
}

void at_exit() { terminal_stop(); }

void draw_cell(int index) {
    Terminal& t = tty();
    const uint8_t* video = video_memory();
    uint8_t ch = video[index * 2];
    TermColour c = map_attribute(video[index * 2 + 1], t.colours);
    attr_t a = A_NORMAL;
    if (c.bold) a |= A_BOLD;
    if (c.blink) a |= A_BLINK;
    if (c.reverse) a |= A_REVERSE;
    short pair = t.colours ? static_cast<short>(colour_pair(c.fg, c.bg, t.colours)) : 0;
    int row = index / kScreenColumns, column = index % kScreenColumns;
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

void show_cursor() {
    Terminal& t = tty();
    int row, column, start, end;
    bios_cursor(0, &row, &column, &start, &end);
    bool visible = !(start & kHiddenCursor) && row < kScreenRows && column < kScreenColumns;
    // A cursor of more than half the cell is the "insert" block.
    int want = !visible ? 0 : (end - start >= 4 ? 2 : 1);
    if (visible) move(row, column);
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
    int fgs = t.colours;
    for (int bg = 0; bg < 8; ++bg)
        for (int fg = 0; fg < fgs; ++fg) {
            int p = colour_pair(fg, bg, t.colours);
            if (p > 0) init_pair(static_cast<short>(p), static_cast<short>(fg), static_cast<short>(bg));
        }
}

}  // namespace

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
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::exit(1);
    }
    std::setlocale(LC_CTYPE, "");
    t.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    if (tcgetattr(STDIN_FILENO, &g_cooked) == 0) g_have_cooked = 1;
    t.screen = newterm(nullptr, stdout, stdin);
    if (t.screen == nullptr) {
        std::fprintf(stderr, "parcelon-repair cannot drive the terminal \"%s\".\n", std::getenv("TERM"));
        std::exit(1);
    }
    set_term(t.screen);
    raw();
    noecho();
    nonl();
    keypad(stdscr, FALSE);
    meta(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    init_colours();

    size_t at = 0;
    append_capability("sgr0", at);
    append_capability("cnorm", at);
    append_capability("rmcup", at);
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
    terminal_show();
}

void terminal_stop() {
    Terminal& t = tty();
    if (!t.active) return;
    t.active = false;
    curs_set(1);
    endwin();
    delscreen(t.screen);
    t.screen = nullptr;
    if (g_have_cooked) tcsetattr(STDIN_FILENO, TCSANOW, &g_cooked);
    remove_signal_handlers();
    g_restore_length = 0;
}

void terminal_changed() {
    if (Clock::now() - tty().last_show >= kShowInterval) terminal_show();
}

void terminal_show() {
    Terminal& t = tty();
    if (!t.active) return;
    t.last_show = Clock::now();
    if (LINES < kScreenRows || COLS < kScreenColumns) {
        if (!t.too_small) {
            erase();
            mvaddnstr(0, 0, kTooSmall, COLS);
            t.too_small = true;
            t.shown_valid = false;
            curs_set(0);
            t.cursor_visibility = 0;
        }
        refresh();
        return;
    }
    if (t.too_small || !t.shown_valid) erase();
    t.too_small = false;
    const uint8_t* video = video_memory();
    for (int i = 0; i < kScreenCells; ++i)
        if (!t.shown_valid || video[i * 2] != t.shown[i * 2] || video[i * 2 + 1] != t.shown[i * 2 + 1])
            draw_cell(i);
    std::memcpy(t.shown.data(), video, kVideoBytes);
    t.shown_valid = true;
    show_cursor();
    refresh();
}

int terminal_read_key() {
    Terminal& t = tty();
    terminal_show();
    for (;;) {
        if (!t.pending.empty()) {
            KeyDecode d = decode_key(t.pending, false, t.utf8);
            if (d.length > 0) {
                t.pending.erase(0, static_cast<size_t>(d.length));
                if (d.key) return d.key;
                continue;
            }
        }
        bool waiting_rest = !t.pending.empty();
        wtimeout(stdscr, waiting_rest ? kEscapeWaitMs : -1);
        int c = wgetch(stdscr);
        if (c == KEY_RESIZE) {
            // Every resize repaints, and a screen too small learns at once that it grew.
            t.shown_valid = false;
            t.too_small = false;
            t.cursor_visibility = -1;
            clearok(curscr, TRUE);
            terminal_show();
            continue;
        }
        if (c == ERR) {
            if (waiting_rest) {
                KeyDecode d = decode_key(t.pending, true, t.utf8);
                t.pending.erase(0, d.length > 0 ? static_cast<size_t>(d.length) : t.pending.size());
                if (d.key) return d.key;
                continue;
            }
            // A blocking read that fails without a signal means the terminal is gone.
            if (errno != EINTR) {
                struct pollfd p {STDIN_FILENO, POLLIN, 0};
                if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) std::exit(1);
            }
            continue;
        }
        if (c >= 0 && c <= 0xFF) t.pending.push_back(static_cast<char>(c));
    }
}
