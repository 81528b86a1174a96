// A faint, steady white noise added to a channel's audio before its decoder hears it. Audio that
// was never near a microphone (a call's decoded voice, synthetic speech) falls to exact digital
// silence between words and inside stop closures, where the front end's log spectrum drops to its
// floor; the acoustic model was trained on recordings that always carry some noise, and a
// floor below any real room's brings those frames back within what it knows. Deterministic (a
// fixed seed per channel), so a decoding can be repeated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

class NoiseFloor {
  public:
    // amplitude: the largest value added to a sample, in 16-bit sample units (uniform in
    // [-amplitude, amplitude]); 0 adds nothing.
    explicit NoiseFloor(int amplitude, uint64_t seed = 0x9e3779b97f4a7c15ULL);

    // Adds the noise in place, saturating at the 16-bit limits.
    void apply(int16_t* samples, std::size_t count);

    int amplitude() const { return amplitude_; }

  private:
    int amplitude_;
    uint64_t state_;
};

}  // namespace kv
