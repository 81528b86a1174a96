#include "NoiseFloor.h"

#include <algorithm>

namespace kv {

NoiseFloor::NoiseFloor(int amplitude, uint64_t seed)
    : amplitude_(std::max(amplitude, 0)), state_(seed != 0 ? seed : 1) {}

void NoiseFloor::apply(int16_t* samples, std::size_t count) {
    if (amplitude_ == 0) return;
    const auto span = static_cast<uint64_t>(2 * amplitude_ + 1);
    for (std::size_t i = 0; i < count; ++i) {
        // xorshift64*: cheap, and its high bits are uniform enough for a noise floor.
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        const uint64_t draw = (state_ * 0x2545f4914f6cdd1dULL) >> 32;
        const int noise = static_cast<int>(draw % span) - amplitude_;
        samples[i] = static_cast<int16_t>(std::clamp(samples[i] + noise, -32768, 32767));
    }
}

}  // namespace kv
