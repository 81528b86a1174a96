#pragma once

#include <optional>
#include <string>

#include "core/backdrop.h"

namespace kv {

// Writes the mask (rect in the host layer's coordinates) and remembers the shape in the record,
// also when there is no mask; returns the label for `wroteTo`, or nullopt without a mask.
std::optional<std::string> ApplyShapeNow(Backdrop& record, const platform::Rect& rect,
                                         double radius);

}  // namespace kv
