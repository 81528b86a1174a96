#include "Aec3EchoCanceller.h"

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_canceller3_factory.h>
#include <modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

constexpr std::size_t filterBlocks = 40;
constexpr float maxErle = 100;  // a power ratio: 20 dB
// The linear output comes at 16 kHz only.
constexpr int linearRate = 16000;
constexpr std::size_t linearFrame = linearRate / 100;

}  // namespace

std::unique_ptr<EchoCancellerEngine> Aec3EchoCanceller::make(int sampleRate) {
    return withConfig(sampleRate, &productSettings);
}

void Aec3EchoCanceller::productSettings(webrtc::EchoCanceller3Config& config) {
    // A room's reverberation lasts well past the 52 ms the linear filter covers by default;
    // what it misses is left to the suppressor, which then takes the user's words with it.
    // 40 blocks of 4 ms cover 160 ms.
    for (auto* filter : {&config.filter.refined, &config.filter.refined_initial}) {
        filter->length_blocks = filterBlocks;
    }
    for (auto* filter : {&config.filter.coarse, &config.filter.coarse_initial}) {
        filter->length_blocks = filterBlocks;
    }
    // By default the suppressor assumes the filter removes at most 6 dB of the echo (1.8 dB
    // in the upper bands) and suppresses the rest of its estimate whenever the far end talks,
    // the user's speech in those bands included. Trusting the filter's own measure of what it
    // removed, up to 20 dB, keeps the user over the others.
    config.erle.max_l = maxErle;
    config.erle.max_h = maxErle;
}

std::unique_ptr<EchoCancellerEngine> Aec3EchoCanceller::withConfig(
    int sampleRate, const std::function<void(webrtc::EchoCanceller3Config&)>& tune) {
    if (!ApmModule::supportedRate(sampleRate)) return nullptr;
    webrtc::EchoCanceller3Config aec3;
    tune(aec3);
    // Validate corrects settings out of range and says so; a tool's setting it had to correct is
    // refused rather than measured as something else.
    if (!webrtc::EchoCanceller3Config::Validate(&aec3)) return nullptr;
    const bool linear = sampleRate == linearRate;
    aec3.filter.export_linear_aec_output = linear;
    webrtc::AudioProcessing::Config config;
    config.echo_canceller.enabled = true;
    config.echo_canceller.mobile_mode = false;
    // AEC3 expects the capture without DC or rumble: the module's own high-pass filter is part of
    // its set-up.
    config.echo_canceller.enforce_high_pass_filtering = true;
    config.echo_canceller.export_linear_aec_output = linear;
    webrtc::AudioProcessingBuilder builder;
    builder.SetConfig(config).SetEchoControlFactory(
        std::make_unique<webrtc::EchoCanceller3Factory>(aec3));
    std::optional<ApmModule> module = ApmModule::build(sampleRate, builder);
    if (!module) return nullptr;
    return std::unique_ptr<EchoCancellerEngine>(new Aec3EchoCanceller(std::move(*module)));
}

Aec3EchoCanceller::Aec3EchoCanceller(ApmModule module) : module_(std::move(module)) {}

Aec3EchoCanceller::~Aec3EchoCanceller() = default;

void Aec3EchoCanceller::analyzeFar(const float* frame) {
    module_.analyzeFar(frame);
}

void Aec3EchoCanceller::processNear(float* frame, int /*farLeadMs*/) {
    module_.processNear(frame);
}

bool Aec3EchoCanceller::linearOutput(float* into) const {
    std::array<float, linearFrame> linear{};
    if (sampleRate() != linearRate || !module_.linearOutput(linear)) return false;
    std::copy(linear.begin(), linear.end(), into);
    return true;
}

}  // namespace kv
