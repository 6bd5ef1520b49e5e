/*
 * Holds one process-wide flag, false until set; relaxed atomics share it between threads without
 * ordering other data.
 */
#include "platform/RunMode.h"

#include <atomic>

namespace tavlo {
namespace {
std::atomic<bool> g_headless{false};
}

bool Headless() { return g_headless.load(std::memory_order_relaxed); }
void SetHeadless(bool headless) { g_headless.store(headless, std::memory_order_relaxed); }

}  // namespace tavlo
