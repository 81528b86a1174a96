#pragma once

#include <chrono>

namespace kv {

// The time base of every event and every capture stamp, taken at its first use and never changed.
std::chrono::system_clock::time_point processEpoch();
// Seconds from processEpoch to now.
double secondsSinceEpoch();

}  // namespace kv
