// Test controls for focus, minimising, displays, screen capture and the glass's inner state;
// part of `__model` in the test build only.
#pragma once

#include <napi.h>

#include "platform/glass.h"

namespace kv::binding {

void AddGlassControls(Napi::Env env, Napi::Object model);
// values, keyTimes, timingFunctions (control points, linear as 0,0,1,1), calculationMode.
Napi::Object KeyframesJs(Napi::Env env, const platform::KeyframeAnimation& animation);
// Forgets the look pins with the rest of the model.
void ResetLookRecords();

}  // namespace kv::binding
