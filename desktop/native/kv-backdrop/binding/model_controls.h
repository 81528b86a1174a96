// Controls of the in-memory window system for tests; only the test build of the addon has them
// (as the export `__model`).
#pragma once

#include <napi.h>

#include <functional>
#include <memory>

namespace kv::model {
class ModelView;
class ModelWindow;
}  // namespace kv::model

namespace kv::binding {

#ifdef KV_MODEL_CONTROLS
void AddModelControls(Napi::Env env, Napi::Object exports);
// Runs one control: on the main thread only (the model is that thread's), with a platform
// exception thrown to JavaScript as an error "name: reason".
Napi::Value RunControl(const Napi::CallbackInfo& info,
                       const std::function<Napi::Value(const Napi::CallbackInfo&)>& control);
// The model objects a handle Buffer names; a JavaScript error when it names none.
std::shared_ptr<model::ModelView> ViewIn(const Napi::Value& value);
std::shared_ptr<model::ModelWindow> WindowIn(const Napi::Value& value);
#else
inline void AddModelControls(Napi::Env, Napi::Object) {}
#endif

}  // namespace kv::binding
