#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/Locale.h"
#include "ports/Platform.h"
#include "run/StopRequest.h"

namespace kv {

// The program's entry: every member is static.
class KestravaTranscriber {
  public:
    KestravaTranscriber() = delete;

    // The run sequence. It ends the process itself with exit code 0, 1 or 2 and never returns;
    // the int is there so a product main can `return` it.
    static int main(int argc, char** argv, Platform& platform);

    // The value after the first element equal to `name`, unless that is missing or starts with
    // "--".
    static std::optional<std::string> arg(std::string_view name);
    static std::optional<std::string> arg(const std::vector<std::string>& arguments,
                                          std::string_view name);
    static bool flag(const std::vector<std::string>& arguments, std::string_view name);
    // The arguments after the program's path that begin with "--" and are neither an option nor
    // the value of one, in order.
    static std::vector<std::string> unknownOptions(const std::vector<std::string>& arguments);

    // An installed locale matching exactly, then by language, then the platform's choice, then
    // "en-US".
    static Locale resolveLocale(const Locale& requested, Recognizer& recognizer);

    // From here on SIGTERM is a stop request instead of the end of the process. Called just
    // before "listening", so that a host which signals as soon as it reads that line is heard.
    // The process ends with code 0 at exitDeadline after the stop request, wherever it is, since a
    // host that stopped reading our output can block any write indefinitely.
    static void watchForTermination();
    static constexpr std::chrono::milliseconds exitDeadline{1800};
    // Returns once, on the first of: SIGTERM (once watched), a "stop" line on standard input, the
    // end of standard input; gives the time of that request.
    static std::chrono::steady_clock::time_point waitForStop();

    // The SIGTERM watcher, alive for the rest of the process once the wait began.
    class SignalSource;
    static SignalSource* signalSource;

  private:
    static std::vector<std::string> arguments_;
    static Once* stopRequest_;
};

}  // namespace kv
