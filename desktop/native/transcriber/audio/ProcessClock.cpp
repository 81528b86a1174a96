#include "ProcessClock.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kv {
namespace {

constexpr double kLatestFirstUse = 10.0;  // seconds

// How long ago the kernel started this process, from /proc/self/stat; nothing where it cannot say.
// Loading the libraries takes tens of milliseconds before any of our code runs, and a host counts
// our times from when it started us.
std::optional<double> secondsSinceProcessStart() {
    std::ifstream file("/proc/self/stat");
    std::string stat;
    if (!std::getline(file, stat)) return std::nullopt;
    // The command name, in parentheses, may hold anything: the fields are counted after it.
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string skipped;
    // The start time, in clock ticks since boot, is the 22nd field; the state is the 3rd.
    for (int field = 3; field < 22; ++field) fields >> skipped;
    unsigned long long ticks = 0;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    timespec boot{};
    if (!(fields >> ticks) || ticksPerSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
        return std::nullopt;
    }
    // The start lies somewhere in its tick: the middle of it errs least.
    const double startedAt =
        (static_cast<double>(ticks) + 0.5) / static_cast<double>(ticksPerSecond);
    const double since =
        static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) * 1e-9 - startedAt;
    // Beyond these bounds the two clocks disagree (a time namespace), or the process touched the
    // epoch long after it started: its times then count from the first use.
    if (since < 0 || since > kLatestFirstUse) return std::nullopt;
    return since;
}

std::chrono::system_clock::time_point processStart() {
    const auto now = std::chrono::system_clock::now();
    const auto since = secondsSinceProcessStart();
    if (!since) return now;
    return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::duration<double>(*since));
}

}  // namespace

std::chrono::system_clock::time_point processEpoch() {
    static const auto epoch = processStart();
    return epoch;
}

double secondsSinceEpoch() {
    const auto epoch = processEpoch();
    return std::chrono::duration<double>(std::chrono::system_clock::now() - epoch).count();
}

}  // namespace kv
