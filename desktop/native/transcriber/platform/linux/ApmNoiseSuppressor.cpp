/*
 * Runs mono 10 ms frames through WebRTC's audio processing module with noise suppression switched
 * on. The factories return either an initialised engine or nullptr, so process never meets a
 * half-built module. Each engine holds one counted reference to its module, given back through
 * Unref.
 */
#include "ApmNoiseSuppressor.h"

#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>

namespace kv {

void ApmNoiseSuppressor::Unref::operator()(webrtc::AudioProcessing* processing) const {
    processing->Release();
}

std::unique_ptr<NoiseSuppressorEngine> ApmNoiseSuppressor::make(int sampleRate) {
    return withLevel(sampleRate, defaultLevel);
}

std::optional<ApmNoiseSuppressor::Level> ApmNoiseSuppressor::levelNamed(const std::string& name) {
    if (name == "low") return Level::Low;
    if (name == "moderate") return Level::Moderate;
    if (name == "high") return Level::High;
    if (name == "veryhigh") return Level::VeryHigh;
    return std::nullopt;
}

std::unique_ptr<NoiseSuppressorEngine> ApmNoiseSuppressor::withLevel(int sampleRate, Level level) {
    if (sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000) return nullptr;
    // Turns off the library's debug log output for the whole process, not just for this engine.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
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
    rtc::scoped_refptr<webrtc::AudioProcessing> built =
        webrtc::AudioProcessingBuilder().SetConfig(config).Create();
    if (!built) return nullptr;
    const webrtc::StreamConfig mono(sampleRate, 1);
    // Input, output, reverse input and reverse output, in that order, all in one format.
    const webrtc::ProcessingConfig streams{{mono, mono, mono, mono}};
    if (built->Initialize(streams) != webrtc::AudioProcessing::kNoError) return nullptr;
    // release() hands the reference over without lowering the count, so the module outlives built
    // and Unref later drops that same reference.
    return std::unique_ptr<NoiseSuppressorEngine>(
        new ApmNoiseSuppressor(sampleRate, Module(built.release())));
}

ApmNoiseSuppressor::ApmNoiseSuppressor(int rate, Module processing)
    : rate_(rate), processing_(std::move(processing)) {}

ApmNoiseSuppressor::~ApmNoiseSuppressor() = default;

// Cleans in place: input and output are the same buffer, which must hold rate_ / 100 samples, so
// 160 at 16000 Hz.
void ApmNoiseSuppressor::process(float* frame) {
    const webrtc::StreamConfig mono(rate_, 1);
    const float* const in[] = {frame};
    float* const out[] = {frame};
    processing_->ProcessStream(in, mono, mono, out);
}

}  // namespace kv
