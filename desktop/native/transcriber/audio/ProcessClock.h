#pragma once

#include <chrono>

namespace kv {

// The time base of every event and every capture stamp: when the process started (as the kernel
// recorded it, else at its first use), never changed.
std::chrono::system_clock::time_point processEpoch();
// Seconds from processEpoch to now.
double secondsSinceEpoch();

}  // namespace kv
