// A stop request: SIGTERM, a "stop" line on standard input, or its end, each releasing the run
// sequence's wait once (KestravaTranscriber::watchForTermination and waitForStop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace kv {

// Releases one waiter exactly once, whichever thread fires first.
class Once {
  public:
    void fire();
    // Returns when the first fire happened.
    std::chrono::steady_clock::time_point wait();

  private:
    bool done_ = false;
    std::chrono::steady_clock::time_point firedAt_;
    std::mutex lock_;
    std::condition_variable released_;
};

// Decides, byte by byte and in constant memory, whether a line of standard input is a stop
// request: the word "stop" in any case, with tabs and Unicode space separators around it.
class StopLineMatcher {
  public:
    // Feeds bytes; true once a complete line was a stop request.
    bool feed(std::string_view bytes);
    // At end of input: true when the last line, without its line feed, was a stop request.
    bool endOfInput();

  private:
    enum class State { Leading, Word, Trailing, Rejected };
    void codePoint(char32_t c);
    bool endLine();
    void reset();

    State state_ = State::Leading;
    std::size_t letters_ = 0;
    bool pendingCR_ = false;
    char32_t partial_ = 0;
    int partialNeeded_ = 0;
    // The smallest code point that needs the sequence's length; anything less is overlong.
    char32_t partialMinimum_ = 0;
};

}  // namespace kv
