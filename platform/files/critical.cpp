#include "platform/files/critical.h"

namespace {
CriticalHandler g_handler = nullptr;
}  // namespace

CriticalHandler set_critical_handler(CriticalHandler handler) {
    CriticalHandler old = g_handler;
    g_handler = handler;
    return old;
}

CriticalHandler critical_handler() { return g_handler; }
