#pragma once
// Ctrl-C (SIGINT), SIGTERM and SIGHUP during a command-line repair: the run is asked to stop at the next
// record instead of ending where it stands. The repair that is running leaves its set marked as
// not closed cleanly, the sets not yet started are left alone, and the run says what was done
// and what to run next, and ends with status 32.
#include <atomic>
#include <string>

// While one lives, SIGINT, SIGTERM and SIGHUP set the stop flag instead of ending the program; it puts
// back the handlers it found. Making one clears the flag.
class StopOnSignals {
public:
    StopOnSignals();
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;
};

// The flag the handlers set; the repair and the run read it.
std::atomic<bool>& cli_stop_flag();
// "SIGINT", "SIGTERM" or "SIGHUP" for the signal that asked for the stop, "a request" when the flag was
// set otherwise.
std::string cli_stop_cause();
