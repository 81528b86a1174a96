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
// Below these mean squares a stream is silent and tells nothing.
constexpr double farAudible = 1e-6;
constexpr double nearAudible = 1e-8;
constexpr double shareQuantile = 0.1;
// Whitens speech a little, so that its correlation peaks at the echo's delay rather than
// spreading over the low frequencies' long periods.
constexpr float preEmphasis = 0.9f;

double meanSquare(const float* samples, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += double{samples[i]} * samples[i];
    return sum / static_cast<double>(count);
}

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
    return withConfig(sampleRate, tune, DoubleTalk{});
}

std::unique_ptr<EchoCancellerEngine> Aec3EchoCanceller::withConfig(
    int sampleRate, const std::function<void(webrtc::EchoCanceller3Config&)>& tune,
    DoubleTalk doubleTalk) {
    if (!ApmModule::supportedRate(sampleRate)) return nullptr;
    webrtc::EchoCanceller3Config aec3;
    tune(aec3);
    // Validate corrects settings out of range and says so; a tool's setting it had to correct is
    // refused rather than measured as something else.
    if (!webrtc::EchoCanceller3Config::Validate(&aec3)) return nullptr;
    const bool judge = sampleRate == linearRate && std::isfinite(doubleTalk.marginDb);
    aec3.filter.export_linear_aec_output = judge;
    webrtc::AudioProcessing::Config config;
    config.echo_canceller.enabled = true;
    config.echo_canceller.mobile_mode = false;
    // AEC3 expects the capture without DC or rumble: the module's own high-pass filter is part of
    // its set-up.
    config.echo_canceller.enforce_high_pass_filtering = true;
    config.echo_canceller.export_linear_aec_output = judge;
    webrtc::AudioProcessingBuilder builder;
    builder.SetConfig(config).SetEchoControlFactory(
        std::make_unique<webrtc::EchoCanceller3Factory>(aec3));
    std::optional<ApmModule> module = ApmModule::build(sampleRate, builder);
    if (!module) return nullptr;
    if (!judge) doubleTalk.marginDb = std::numeric_limits<double>::infinity();
    return std::unique_ptr<EchoCancellerEngine>(
        new Aec3EchoCanceller(std::move(*module), doubleTalk));
}

Aec3EchoCanceller::Aec3EchoCanceller(ApmModule module, DoubleTalk doubleTalk)
    : module_(std::move(module)), doubleTalk_(doubleTalk) {}

Aec3EchoCanceller::~Aec3EchoCanceller() = default;

void Aec3EchoCanceller::analyzeFar(const float* frame) {
    module_.analyzeFar(frame);
    if (!std::isfinite(doubleTalk_.marginDb)) return;
    share_.addFar(meanSquare(frame, linearFrame));
    if (doubleTalk_.maxFarCorrelation <= 1) correlation_.addFar(frame);
}

void Aec3EchoCanceller::processNear(float* frame, int farLeadMs) {
    nearSpeech_ = false;
    if (!std::isfinite(doubleTalk_.marginDb)) {
        module_.processNear(frame);
        return;
    }
    const double heard = meanSquare(frame, linearFrame);
    module_.processNear(frame);
    std::array<float, linearFrame> linear{};
    if (!module_.linearOutput(linear)) return;
    // Both judgements run on every frame, so that the share's percentile and the correlation's
    // window hold the recent past whatever the other one says.
    const bool standsOut =
        share_.standsOut(heard, meanSquare(linear.data(), linearFrame), doubleTalk_.marginDb);
    bool apart = true;
    if (doubleTalk_.maxFarCorrelation <= 1) {
        std::optional<double> correlation;
        if (echoDelay_) {
            correlation =
                correlation_.add(linear.data(), std::lround(*echoDelay_ * linearRate),
                                 static_cast<std::ptrdiff_t>(farLeadMs) * (linearRate / 1000));
        } else {
            correlation_.reset();
        }
        apart = correlation && *correlation < doubleTalk_.maxFarCorrelation;
    }
    nearSpeech_ = standsOut && apart;
    if (nearSpeech_ && doubleTalk_.linearOutput) std::copy(linear.begin(), linear.end(), frame);
}

void Aec3EchoCanceller::FarCorrelation::addFar(const float* frame) {
    for (std::size_t i = 0; i < linearFrame; ++i) {
        far_[farCount_ % historySamples] = frame[i] - preEmphasis * lastFar_;
        lastFar_ = frame[i];
        ++farCount_;
    }
}

void Aec3EchoCanceller::FarCorrelation::reset() {
    for (auto& sums : frames_) sums.valid = false;
    centre_.reset();
}

std::optional<double> Aec3EchoCanceller::FarCorrelation::add(const float* linear,
                                                             std::ptrdiff_t delaySamples,
                                                             std::ptrdiff_t leadSamples) {
    constexpr auto frame = static_cast<std::ptrdiff_t>(linearFrame);
    constexpr auto stride = static_cast<std::size_t>(step);
    std::array<float, linearFrame> near;
    for (std::size_t j = 0; j < linearFrame; ++j) {
        near[j] = linear[j] - preEmphasis * lastLinear_;
        lastLinear_ = linear[j];
    }
    // A delay that moved by more than the lags before it moves the window's lags with it.
    if (!centre_ || std::abs(delaySamples - *centre_) > -earliest / 2) {
        reset();
        centre_ = delaySamples;
    }
    FrameSums& sums = frames_[frameAt_];
    frameAt_ = (frameAt_ + 1) % windowFrames;
    sums = FrameSums{};
    // Microphone sample j hears, at lag k from the centre, the far sample this many back from
    // the newest: centre - lead + (frame - 1 - j) + k.
    const std::ptrdiff_t nearest = *centre_ - leadSamples + earliest;
    const std::ptrdiff_t farthest = *centre_ - leadSamples + frame - 1 + latest;
    const auto kept = static_cast<std::ptrdiff_t>(std::min(farCount_, historySamples));
    if (nearest >= 0 && farthest < kept) {
        // The far samples involved, oldest first: index latest + j - k for sample j at lag k.
        std::array<float, linearFrame + latest - earliest> segment;
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(segment.size()); ++i) {
            const auto back = static_cast<std::size_t>(farthest - i);
            segment[static_cast<std::size_t>(i)] = far_[(farCount_ - 1 - back) % historySamples];
        }
        for (std::size_t lag = 0; lag < lagCount; ++lag) {
            // k = earliest + lag * step.
            const float* z =
                segment.data() + (latest - earliest) - static_cast<std::ptrdiff_t>(lag) * step;
            float cross = 0, energy = 0;
            for (std::size_t j = 0; j < linearFrame; j += stride) {
                cross += near[j] * z[j];
                energy += z[j] * z[j];
            }
            sums.cross[lag] = cross;
            sums.far[lag] = energy;
        }
        for (std::size_t j = 0; j < linearFrame; j += stride) {
            sums.linear += double{near[j]} * near[j];
        }
        sums.valid = true;
    }
    if (!std::all_of(frames_.begin(), frames_.end(), [](const FrameSums& f) { return f.valid; })) {
        return std::nullopt;
    }
    double linearEnergy = 0;
    for (const auto& f : frames_) linearEnergy += f.linear;
    double best = 0;
    for (std::size_t lag = 0; lag < lagCount; ++lag) {
        double cross = 0, farEnergy = 0;
        for (const auto& f : frames_) cross += f.cross[lag], farEnergy += f.far[lag];
        // A floor, so that silence on either side correlates with nothing.
        constexpr double floor = 1e-9 * windowFrames * linearFrame / step;
        best = std::max(best,
                        std::abs(cross) / std::sqrt((farEnergy + floor) * (linearEnergy + floor)));
    }
    return best;
}

void Aec3EchoCanceller::LinearShare::addFar(double meanSquare) {
    farLevels_[farAt_] = meanSquare;
    farAt_ = (farAt_ + 1) % farLevels_.size();
}

bool Aec3EchoCanceller::LinearShare::standsOut(double micMeanSquare, double linearMeanSquare,
                                               double marginDb) {
    const bool farPlays = *std::max_element(farLevels_.begin(), farLevels_.end()) > farAudible;
    if (!farPlays || micMeanSquare < nearAudible) return false;
    const auto share =
        static_cast<float>(10 * std::log10((linearMeanSquare + 1e-12) / micMeanSquare));
    if (shares_.size() < windowFrames) {
        shares_.push_back(share);
    } else {
        shares_[shareAt_] = share;
        shareAt_ = (shareAt_ + 1) % windowFrames;
    }
    if (shares_.size() < minFrames) return false;
    sorted_.assign(shares_.begin(), shares_.end());
    const auto at =
        static_cast<std::ptrdiff_t>(shareQuantile * static_cast<double>(sorted_.size()));
    std::nth_element(sorted_.begin(), sorted_.begin() + at, sorted_.end());
    return share > sorted_[static_cast<std::size_t>(at)] + marginDb;
}

}  // namespace kv
