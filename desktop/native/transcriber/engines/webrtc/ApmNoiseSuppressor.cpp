/*
 * Suppresses noise in a mono stream by running an audio processing module with its noise
 * suppression stage switched on. A level, given directly or looked up from text by levelNamed, is
 * translated into the library's setting, and the module built from it is moved into the
 * suppressor. Each frame is then processed where it lies, with no far-end signal fed in.
 */
#include "ApmNoiseSuppressor.h"

#include <modules/audio_processing/include/audio_processing.h>

namespace kv {

std::unique_ptr<NoiseSuppressorEngine> ApmNoiseSuppressor::make(int sampleRate) {
    return withLevel(sampleRate, defaultLevel);
}

std::optional<ApmNoiseSuppressor::Level> ApmNoiseSuppressor::levelNamed(const std::string& name) {
    // Matching is exact and case-sensitive: "veryhigh" is found, while "VeryHigh" or an empty name
    // gives nothing.
    if (name == "low") return Level::Low;
    if (name == "moderate") return Level::Moderate;
    if (name == "high") return Level::High;
    if (name == "veryhigh") return Level::VeryHigh;
    return std::nullopt;
}

std::unique_ptr<NoiseSuppressorEngine> ApmNoiseSuppressor::withLevel(int sampleRate, Level level) {
    using Config = webrtc::AudioProcessing::Config;
    Config config;
    config.noise_suppression.enabled = true;
    switch (level) {
        case Level::Low:
            config.noise_suppression.level = Config::NoiseSuppression::kLow;
            break;
        case Level::Moderate:
            config.noise_suppression.level = Config::NoiseSuppression::kModerate;
            break;
        case Level::High:
            config.noise_suppression.level = Config::NoiseSuppression::kHigh;
            break;
        case Level::VeryHigh:
            config.noise_suppression.level = Config::NoiseSuppression::kVeryHigh;
            break;
    }
    webrtc::AudioProcessingBuilder builder;
    builder.SetConfig(config);
    std::optional<ApmModule> module = ApmModule::build(sampleRate, builder);
    // A rate such as 44100 is turned down by build and ends here as a null pointer.
    if (!module) return nullptr;
    return std::unique_ptr<NoiseSuppressorEngine>(new ApmNoiseSuppressor(std::move(*module)));
}

ApmNoiseSuppressor::ApmNoiseSuppressor(ApmModule module) : module_(std::move(module)) {}

ApmNoiseSuppressor::~ApmNoiseSuppressor() = default;

void ApmNoiseSuppressor::process(float* frame) {
    module_.processNear(frame);
}

}  // namespace kv
