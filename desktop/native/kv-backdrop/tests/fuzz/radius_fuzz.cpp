// Feeds arbitrary bytes to the "50%" string form of the radius grammar: it must never crash, and a
// success must give a finite, non-negative percentage.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/radius.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::OneRadiusArg arg;
    arg.type = kv::OneRadiusArg::Type::kString;
    arg.text.assign(reinterpret_cast<const char*>(data), size);
    double value = -1;
    bool isPercent = false;
    std::string error;
    if (kv::ParseOneRadius(arg, value, isPercent, error)) {
        if (!isPercent || !std::isfinite(value) || value < 0) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
