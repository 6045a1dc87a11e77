#include "foundation/KyProcessStop.h"

#include <atomic>

namespace {

std::atomic<bool> g_stopRequested{false};  // a stop was asked (any thread)

}  // namespace

void kyRequestProcessStop() { g_stopRequested = true; }

bool kyProcessStopRequested() { return g_stopRequested; }

void kyClearProcessStop() { g_stopRequested = false; }
