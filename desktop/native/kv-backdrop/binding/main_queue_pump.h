// Runs the model's main queue on the JavaScript main thread through Node's event loop. Work handed
// over from other threads wakes the loop; delayed work, display passes and the ends of animations
// wait on a timer that never keeps the process alive.
#pragma once

#include <napi.h>

#include <optional>
#include <vector>

namespace kv::binding {

// Only for the environment on the process's main thread; others are left alone.
void StartMainQueuePump(Napi::Env env);
// After each export: in real time, re-arms the timer when the call made something due sooner.
void AfterExport(Napi::Env env);
// With real time the model clock is the wall clock and due work runs from Node's loop; without,
// only work already due runs and the clock moves when a test moves it.
void SetMainQueueRealTime(Napi::Env env, bool on);

// A run of the pump in real time: when it started and, when a timer woke it, the time that timer
// was armed for (ms on the clock).
struct PumpWake {
    double at = 0;
    std::optional<double> armedFor;
};
// The latest runs, oldest first.
const std::vector<PumpWake>& PumpWakes();

}  // namespace kv::binding
