#pragma once

#include <functional>
#include <string>

namespace kv {

// What a capture tells its owner when its audio service goes away or stops sending audio mid-run,
// and when audio flows again. Between the two the capture delivers silence as time passes, so that
// what was heard last is finalised and the capture's timeline still matches the wall clock.
struct CaptureInterruption {
    enum class Kind { Interrupted, Resumed };
    Kind kind = Kind::Interrupted;
    std::string description;  // Interrupted: what happened, in the service's words
    double gapSeconds = 0;    // Resumed: all the silence delivered in place of the lost audio
};

// Runs on the capture's own delivery thread, one call at a time, never after the capture was
// stopped. It may emit an event; it must not block.
using InterruptionHandler = std::function<void(const CaptureInterruption&)>;

}  // namespace kv
