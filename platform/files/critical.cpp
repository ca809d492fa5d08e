#include "platform/files/critical.h"

#include <atomic>

namespace {
// Process-wide, as the hook of DOS was: set by the program before any thread uses the files.
// Atomic, so that a thread that reads it while another sets it reads one handler or the other.
std::atomic<CriticalHandler> g_handler{nullptr};
}  // namespace

CriticalHandler set_critical_handler(CriticalHandler handler) { return g_handler.exchange(handler); }

CriticalHandler critical_handler() { return g_handler.load(); }
