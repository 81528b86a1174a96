#include "WebRtcEchoCanceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace kv {

namespace {

// The library's rates go up to 48 kHz: 480 samples in 10 ms.
constexpr int maxFrameSamples = 480;

}  // namespace

std::unique_ptr<EchoCancellerEngine> WebRtcEchoCanceller::make(int sampleRate) {
    // Lower levels keep more of the user's words over the others offline, but on a live server
    // they leave far more of the echo than the gate can hide (docs/2026-12-17-echo-double-talk.md).
    return withSuppression(sampleRate, Suppression::high);
}

std::unique_ptr<EchoCancellerEngine> WebRtcEchoCanceller::withSuppression(int sampleRate,
                                                                          Suppression suppression) {
    if (sampleRate <= 0 || sampleRate / 100 > maxFrameSamples) return nullptr;
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create(config));
    if (!processing) return nullptr;
    const webrtc::ProcessingConfig streams{
        {webrtc::StreamConfig(sampleRate, 1), webrtc::StreamConfig(sampleRate, 1),
         webrtc::StreamConfig(sampleRate, 1), webrtc::StreamConfig(sampleRate, 1)}};
    if (processing->Initialize(streams) != webrtc::AudioProcessing::kNoError) return nullptr;
    auto* echo = processing->echo_cancellation();
    const auto level = suppression == Suppression::low ? webrtc::EchoCancellation::kLowSuppression
                       : suppression == Suppression::moderate
                           ? webrtc::EchoCancellation::kModerateSuppression
                           : webrtc::EchoCancellation::kHighSuppression;
    if (echo->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
        echo->set_suppression_level(level) != webrtc::AudioProcessing::kNoError ||
        echo->Enable(true) != webrtc::AudioProcessing::kNoError) {
        return nullptr;
    }
    return std::unique_ptr<EchoCancellerEngine>(
        new WebRtcEchoCanceller(sampleRate, std::move(processing)));
}

WebRtcEchoCanceller::WebRtcEchoCanceller(int rate,
                                         std::unique_ptr<webrtc::AudioProcessing> processing)
    : rate_(rate), processing_(std::move(processing)) {}

WebRtcEchoCanceller::~WebRtcEchoCanceller() = default;

void WebRtcEchoCanceller::analyzeFar(const float* frame) {
    const webrtc::StreamConfig mono(rate_, 1);
    const float* const channels[] = {frame};
    // The far frame is only analysed; what the library would write back is not used.
    float copy[maxFrameSamples];
    float* const out[] = {copy};
    processing_->ProcessReverseStream(channels, mono, mono, out);
}

void WebRtcEchoCanceller::processNear(float* frame, int farLeadMs) {
    const webrtc::StreamConfig mono(rate_, 1);
    processing_->set_stream_delay_ms(farLeadMs);
    const float* const in[] = {frame};
    float* const out[] = {frame};
    processing_->ProcessStream(in, mono, mono, out);
}

}  // namespace kv
