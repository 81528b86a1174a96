#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ApmModule.h"
#include "ports/NoiseSuppressor.h"

namespace kv {

// WebRTC's noise suppressor, through the audio processing module of Debian's libtgowt with every
// other stage off: the module AEC3 runs in, its suppressor alone.
class ApmNoiseSuppressor : public NoiseSuppressorEngine {
  public:
    // The module's levels, mildest first.
    enum class Level { Low, Moderate, High, VeryHigh };
    static constexpr Level defaultLevel = Level::Low;

    // The product's suppressor (when turned on); nullptr when the library refuses the rate.
    static std::unique_ptr<NoiseSuppressorEngine> make(int sampleRate);
    static std::unique_ptr<NoiseSuppressorEngine> withLevel(int sampleRate, Level level);
    // "low", "moderate", "high", "veryhigh"; nothing for any other name.
    static std::optional<Level> levelNamed(const std::string& name);
    ~ApmNoiseSuppressor() override;

    int sampleRate() const override { return module_.sampleRate(); }
    void process(float* frame) override;

  private:
    explicit ApmNoiseSuppressor(ApmModule module);

    ApmModule module_;
};

}  // namespace kv
