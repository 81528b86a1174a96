/*
 * Removes the echo of the far signal from the near one with WebRTC's audio processing. make()
 * configures the processor; after that analyzeFar() shows it the far frames and processNear()
 * cleans the near frames in place, both as mono at the rate given to make().
 */
#include "WebRtcEchoCanceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace kv {

std::unique_ptr<EchoCancellerEngine> WebRtcEchoCanceller::make(int sampleRate) {
    webrtc::Config config;
    // The config takes ownership of the option objects.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create(config));
    if (!processing) return nullptr;
    // In order: near input, near output, far input, far output.
    const webrtc::ProcessingConfig streams{
        {webrtc::StreamConfig(sampleRate, 1), webrtc::StreamConfig(sampleRate, 1),
         webrtc::StreamConfig(sampleRate, 1), webrtc::StreamConfig(sampleRate, 1)}};
    // A refused setting gives the caller null rather than a half-configured canceller.
    if (processing->Initialize(streams) != webrtc::AudioProcessing::kNoError) return nullptr;
    auto* echo = processing->echo_cancellation();
    if (echo->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
        echo->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) !=
            webrtc::AudioProcessing::kNoError ||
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
    // The library insists on an output for the far signal, which is dropped here. It writes 10 ms,
    // so 480 samples suffice up to 48000 Hz; a higher rate would overrun the array.
    float copy[480];
    float* const out[] = {copy};
    processing_->ProcessReverseStream(channels, mono, mono, out);
}

void WebRtcEchoCanceller::processNear(float* frame, int farLeadMs) {
    const webrtc::StreamConfig mono(rate_, 1);
    // The delay applies to the next ProcessStream() call, so it is set before each frame.
    processing_->set_stream_delay_ms(farLeadMs);
    const float* const in[] = {frame};
    float* const out[] = {frame};
    processing_->ProcessStream(in, mono, mono, out);
}

}  // namespace kv
