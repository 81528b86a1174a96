// Glass diagnostics: the glass view's interesting getters and a flattened walk of its layer tree.
#pragma once

#include <cstdint>

#include "core/args.h"
#include "core/result.h"
#include "platform/platform.h"

namespace kv {

// One property per interesting zero-argument method of the object's class chain.
void ProbeMethods(Result& result, platform::Object& object);
// Appends one entry per layer, pre-order; `counter` counts entries across the whole walk.
void ProbeLayers(std::vector<ResultRef>& array, const platform::LayerRef& layer, int depth,
                 uint32_t& counter);
}  // namespace kv
