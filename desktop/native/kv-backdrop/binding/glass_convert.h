// Argument records of the key-frame animation and the active look, read from JavaScript.
#pragma once

#include <napi.h>

#include "core/animate_shape.h"
#include "core/look_pinning.h"

namespace kv::binding {

// The frames are read one by one while they are validated, during this call.
AnimateArgs ReadAnimateArgs(const Napi::CallbackInfo& info);
PinArgs ReadPinArgs(const Napi::CallbackInfo& info);

}  // namespace kv::binding
