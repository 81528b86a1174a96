#include "ProcessClock.h"

namespace kv {

std::chrono::system_clock::time_point processEpoch() {
    static const auto epoch = std::chrono::system_clock::now();
    return epoch;
}

double secondsSinceEpoch() {
    const auto epoch = processEpoch();
    return std::chrono::duration<double>(std::chrono::system_clock::now() - epoch).count();
}

}  // namespace kv
