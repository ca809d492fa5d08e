#include "app/cli/cancel.h"

#include <csignal>

namespace {

std::atomic<bool> g_stop{false};
volatile std::sig_atomic_t g_signal = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

extern "C" void on_stop_signal(int sig) {
    g_signal = sig;
    g_stop.store(true);
}

// The handlers found when the first StopOnSignals was made, and how many live.
struct sigaction g_oldInterrupt {
}, g_oldTerminate{}, g_oldHangUp{};
int g_installed = 0;

}  // namespace

StopOnSignals::StopOnSignals() {
    g_stop.store(false);
    g_signal = 0;
    if (g_installed++ > 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // transfers carry on; the repair looks at the flag between records
    sigaction(SIGINT, &sa, &g_oldInterrupt);
    sigaction(SIGTERM, &sa, &g_oldTerminate);
    sigaction(SIGHUP, &sa, &g_oldHangUp);  // a session that drops (ssh, a closed terminal)
}

StopOnSignals::~StopOnSignals() {
    if (--g_installed > 0) return;
    sigaction(SIGINT, &g_oldInterrupt, nullptr);
    sigaction(SIGTERM, &g_oldTerminate, nullptr);
    sigaction(SIGHUP, &g_oldHangUp, nullptr);
}

std::atomic<bool>& cli_stop_flag() { return g_stop; }

std::string cli_stop_cause() {
    switch (g_signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a request";
    }
}
