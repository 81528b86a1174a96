#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Locale.h"
#include "platform/Platform.h"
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

    // An installed locale matching exactly, then by language, then the platform's choice, then
    // "en-US".
    static Locale resolveLocale(const Locale& requested, Recognizer& recognizer);

    // From here on SIGTERM is a stop request instead of the end of the process. Called just
    // before "listening", so that a host which signals as soon as it reads that line is heard.
    static void watchForTermination();
    // Returns once, on the first of: SIGTERM (once watched), a "stop" line on standard input, the
    // end of standard input.
    static void waitForStop();

    // The SIGTERM watcher, alive for the rest of the process once the wait began.
    class SignalSource;
    static SignalSource* signalSource;

  private:
    static std::vector<std::string> arguments_;
    static Once* stopRequest_;
};

}  // namespace kv
