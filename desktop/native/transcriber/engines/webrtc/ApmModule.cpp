/*
 * Runs one WebRTC audio processing instance on mono 10 ms frames. build checks the rate, creates
 * the instance and fixes its stream formats before a wrapper exists, so the frame methods can
 * describe their buffers from rate_ alone. Frames carry no length: at 48000 each pointer must
 * reach 480 samples.
 */
#include "ApmModule.h"

#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>

namespace kv {

void ApmModule::Unref::operator()(webrtc::AudioProcessing* processing) const {
    processing->Release();
}

bool ApmModule::supportedRate(int sampleRate) {
    return sampleRate == 16000 || sampleRate == 32000 || sampleRate == 48000;
}

std::optional<ApmModule> ApmModule::build(int sampleRate, webrtc::AudioProcessingBuilder& builder) {
    if (!supportedRate(sampleRate)) return std::nullopt;
    // The library logs to stderr by default, where the transcriber's own diagnostics go.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::scoped_refptr<webrtc::AudioProcessing> built = builder.Create();
    if (!built) return std::nullopt;
    const webrtc::StreamConfig mono(sampleRate, 1);
    const webrtc::ProcessingConfig streams{{mono, mono, mono, mono}};
    if (built->Initialize(streams) != webrtc::AudioProcessing::kNoError) return std::nullopt;
    // release() gives up the scoped pointer's reference without dropping it, so the count stays
    // balanced when Unref later calls Release once.
    return ApmModule(sampleRate, Module(built.release()));
}

ApmModule::ApmModule(int rate, Module processing)
    : rate_(rate), processing_(std::move(processing)) {}

void ApmModule::analyzeFar(const float* frame) {
    const webrtc::StreamConfig mono(rate_, 1);
    const float* const channels[] = {frame};
    processing_->AnalyzeReverseStream(channels, mono);
}

void ApmModule::processNear(float* frame) {
    const webrtc::StreamConfig mono(rate_, 1);
    const float* const in[] = {frame};
    float* const out[] = {frame};
    processing_->ProcessStream(in, mono, mono, out);
}

bool ApmModule::linearOutput(std::array<float, 160>& into) const {
    // The view holds one channel of 160 samples; false means no linear output was available.
    return processing_->GetLinearAecOutput(rtc::ArrayView<std::array<float, 160>>(&into, 1));
}

}  // namespace kv
