#pragma once
// The progress of a whole run over several sets, or of one set drawn somewhere other than a
// terminal: one line for the run (sets done of the total, records per second, time left),
// redrawn in place on a terminal; elsewhere (--progress, -C FD onto a pipe or a file) plain
// lines, one a second, with nothing a pager would show as remnants. The time left is the
// remaining work at the rate measured over the whole run so far.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// The work of one set, estimated before it starts from its record file's header and record 1:
// its record slots and the number of scans a repair makes of them (the rethreading, and one
// per index). Zero slots for a set whose record file cannot be read.
struct SetWork {
    int64_t slots = 0;
    int indexes = 0;
};
SetWork estimate_set_work(const std::string& base);

class RunProgress {
public:
    // Draws on out (whose descriptor fd gives the terminal's width); terminal: in place, with
    // escapes; otherwise plain lines.
    RunProgress(std::ostream& out, int fd, bool terminal, std::vector<SetWork> sets);
    ~RunProgress();
    RunProgress(const RunProgress&) = delete;
    RunProgress& operator=(const RunProgress&) = delete;

    // A scan of set i has done `done` of `total` records; a scan that starts again from below
    // counts as the next one. From any thread.
    void scan(size_t i, int32_t done, int32_t total);
    // Set i is done.
    void finish(size_t i);
    // Text for the terminal the line is drawn on: the line is taken away first, and drawn again
    // at the next update.
    void write_through(std::ostream& to, const char* text, std::streamsize n);

    // "3 of 50 sets, 45%, 12345 records/s, 12.3 s left": the plain line, without its newline.
    // secondsLeft < 0 when not known yet.
    static std::string plain_line(size_t done, size_t total, double share, double rate, double secondsLeft);

private:
    using Clock = std::chrono::steady_clock;
    struct Set {
        double work = 0;          // its share of the run's work, in weighted record visits
        double slots = 0;
        int scans = 0;            // scans of the repair seen so far
        int32_t lastDone = 0, lastTotal = 0;
        double scanWeights = 0;   // of the scans a repair makes: the rethreading and the indexes
        double finishedWeight = 0;
        double fraction = 0;      // of its work done
        bool done = false;
    };
    void draw_locked(bool force);
    void clear_locked();

    std::mutex mutex_;
    std::ostream& out_;
    int fd_;
    bool terminal_;
    std::vector<Set> sets_;
    double totalWork_ = 0;
    bool drawn_ = false;
    Clock::time_point start_, lastDraw_{};
};
