#pragma once
// The progress bar of a command-line repair on a terminal: one line fitted to the terminal's
// width, redrawn in place, with the share done and the time left for the whole repair of a
// base (the rethreading and every index), not only for the scan under way.
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

// What a record costs the rethreading of a repair, against the build of an index: it reads the
// records and rewrites only the deleted ones.
constexpr double kRethreadScanWeight = 0.05;

// The line drawn (without the carriage return): "[####------]  45%  TEXT  1234 records/s
// 0:12 left", never wider than width - 1 columns, so that it cannot wrap. secondsLeft < 0 when
// not known yet.
std::string progress_line(int width, double share, const std::string& text, double rate, long secondsLeft);

// The terminal's width in columns from TIOCGWINSZ on fd, or 80 when it cannot be found.
int terminal_width(int fd);

class ProgressBar {
public:
    // Draws on out (standard error), whose descriptor fd gives the width. work is the number of
    // record visits the whole repair makes (each scan's total added up), or 0 when unknown; a
    // visit of the first scan counts firstScan of one of the others (the rethreading of a repair
    // takes a small part of the time an index build takes for the same records).
    ProgressBar(std::ostream& out, int fd, int64_t work, double firstScan = 1.0);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // A scan has done `done` of `total` records; a scan that starts again from below counts as
    // the next one.
    void update(const std::string& text, int32_t done, int32_t total);
    // Scans running beside the one told have visited `records` records so far: they count as
    // done (each visit as one of an index build) until those scans are told, which says 0.
    // A count that grows redraws the bar as update does.
    void ahead(int64_t records);
    // Removes the bar, so that a line printed next starts at the left margin.
    void clear();

private:
    using Clock = std::chrono::steady_clock;
    std::ostream& out_;
    int fd_;
    int width_;
    double work_, finished_ = 0;  // weighted record visits: all, and of the scans that have ended
    double firstScan_;
    int scans_ = 0;
    int64_t finishedRecords_ = 0;  // record visits of the scans that have ended, unweighted
    int32_t lastDone_ = 0, lastTotal_ = 0;
    double ahead_ = 0;  // record visits of the scans beside, not yet told
    std::string text_;  // the text of the last update
    bool drawn_ = false;
    Clock::time_point start_, lastDraw_{};

    void draw(Clock::time_point now);
};
