// Controls of the in-memory window system for tests; only the test build of the addon has them
// (as the export `__model`).
#pragma once

#include <napi.h>

namespace kv::binding {

#ifdef KV_MODEL_CONTROLS
void AddModelControls(Napi::Env env, Napi::Object exports);
#else
inline void AddModelControls(Napi::Env, Napi::Object) {}
#endif

}  // namespace kv::binding
