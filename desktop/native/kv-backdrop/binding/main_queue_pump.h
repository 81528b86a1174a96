// Runs the model's main queue on the JavaScript main thread through Node's event loop. Work handed
// over from other threads wakes the loop; delayed work waits on a timer that never keeps the
// process alive.
#pragma once

#include <napi.h>

namespace kv::binding {

// Only for the environment on the process's main thread; others are left alone.
void StartMainQueuePump(Napi::Env env);
// With real time the model clock follows the wall clock; without, only work already due runs and
// the clock moves when a test moves it.
void SetMainQueueRealTime(bool on);

}  // namespace kv::binding
