// The model's objects as JavaScript values, for the test controls that read them back.
#pragma once

#include <napi.h>

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "platform/model/model.h"
#include "platform/model/screens.h"
#include "platform/services.h"

namespace kv::binding {

// A handle Buffer naming the object, as the host would hold one.
Napi::Buffer<uint8_t> HandleOf(Napi::Env env, const void* p);
Napi::Array Numbers(Napi::Env env, std::initializer_list<double> values);
// [r, g, b, a], or null.
Napi::Value ColourJs(Napi::Env env, const std::optional<platform::Color>& c);
// The layer with its animations and presentation; `deep` adds its mask and sublayers.
Napi::Object LayerJs(Napi::Env env, const model::ModelLayer& layer, bool deep = true);
// The view with its layer tree and subviews.
Napi::Object ViewJs(Napi::Env env, const model::ModelView& view);
Napi::Object RectJs(Napi::Env env, const model::ScreenRect& r);
// values, keyTimes, timingFunctions (control points, linear as 0,0,1,1), calculationMode.
Napi::Object KeyframesJs(Napi::Env env, const platform::KeyframeAnimation& animation);

}  // namespace kv::binding
