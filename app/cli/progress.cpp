#include "app/cli/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// Set by the SIGWINCH handler, which can do no more; the next update measures the width again
// and redraws.
std::atomic<bool> g_resized{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may only set a lock-free atomic");

// The handler is installed while any bar lives: the bars alive and the action it replaced,
// under the mutex.
std::mutex g_handlerMutex;
int g_bars = 0;
struct sigaction g_previous {};

void on_resize(int) { g_resized.store(true, std::memory_order_relaxed); }

}  // namespace

std::string progress_line(int width, double share, const std::string& text, double rate, long secondsLeft) {
    width = std::max(width, 8);
    share = std::clamp(share, 0.0, 1.0);
    const int room = width - 1;  // the last column stays free: a full line would wrap at once
    const int cells = std::clamp(room / 4, 5, 30);
    std::string line = "[";
    const int filled = static_cast<int>(share * cells);
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(cells - filled), '-');
    char pct[16];
    std::snprintf(pct, sizeof pct, "] %3d%%", static_cast<int>(share * 100));
    line += pct;
    std::string tail;
    if (rate > 0 && secondsLeft >= 0) {
        char t[64];
        std::snprintf(t, sizeof t, "  %.0f records/s  %ld:%02ld left", rate, secondsLeft / 60, secondsLeft % 60);
        tail = t;
    }
    // The time left matters more than the text; the text gives way first, then the rate.
    std::string body = "  " + text;
    if (line.size() + tail.size() > static_cast<size_t>(room)) tail.clear();
    const size_t left = static_cast<size_t>(room) > line.size() + tail.size() ? room - line.size() - tail.size() : 0;
    if (body.size() > left) body.resize(left);
    line += body + tail;
    if (line.size() > static_cast<size_t>(room)) line.resize(static_cast<size_t>(room));
    return line;
}

int terminal_width(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

ProgressBar::ProgressBar(std::ostream& out, int fd, int64_t work, double firstScan)
    : out_(out), fd_(fd), width_(terminal_width(fd)), work_(static_cast<double>(work)), firstScan_(firstScan),
      start_(Clock::now()) {
    const std::lock_guard<std::mutex> lock(g_handlerMutex);
    if (g_bars++ == 0) {
        struct sigaction sa {};
        sa.sa_handler = on_resize;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &sa, &g_previous);
    }
}

ProgressBar::~ProgressBar() {
    clear();
    const std::lock_guard<std::mutex> lock(g_handlerMutex);
    if (--g_bars == 0) sigaction(SIGWINCH, &g_previous, nullptr);
}

void ProgressBar::update(const std::string& text, int32_t done, int32_t total) {
    if (total <= 0) return;
    if (scans_ == 0 || done < lastDone_ || total != lastTotal_) {
        if (scans_ > 0) {  // the previous scan has ended
            finished_ += lastTotal_ * (scans_ == 1 ? firstScan_ : 1.0);
            finishedRecords_ += lastTotal_;
        }
        if (scans_ == 0) work_ -= total * (1.0 - firstScan_);  // the first scan's visits weigh less
        ++scans_;
        lastTotal_ = total;
    }
    lastDone_ = done;
    text_ = text;
    draw(Clock::now());
}

void ProgressBar::ahead(int64_t records) {
    const double before = ahead_;
    ahead_ = static_cast<double>(std::max<int64_t>(records, 0));
    if (scans_ > 0 && ahead_ > before) draw(Clock::now());
}

void ProgressBar::draw(Clock::time_point now) {
    const int32_t done = lastDone_, total = lastTotal_;
    const std::string& text = text_;
    const bool resized = g_resized.exchange(false, std::memory_order_relaxed);
    if (resized) width_ = terminal_width(fd_);
    if (drawn_ && !resized && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    const double weight = scans_ == 1 ? firstScan_ : 1.0;
    // The scans beside the one told are part of the work already counted: they move what is
    // done, not what there is to do (unless the count of the work fell short).
    const double doneAll = finished_ + std::min(done, total) * weight + ahead_;
    const double all = std::max({work_, finished_ + total * weight, doneAll});
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? doneAll / seconds : 0;
    const double records = static_cast<double>(finishedRecords_ + std::min(done, total)) + ahead_;
    // The rate and the time left mean something only once the repair has run a while.
    const long left = seconds >= 0.05 && rate > 0 ? static_cast<long>((all - doneAll) / rate + 0.5) : -1;
    out_ << '\r' << progress_line(width_, doneAll / all, text, seconds > 0 ? records / seconds : 0, left)
         << "\033[K" << std::flush;
    drawn_ = true;
}

void ProgressBar::clear() {
    if (!drawn_) return;
    out_ << "\r\033[K" << std::flush;
    drawn_ = false;
}
