#include "DoubleTalkJudge.h"

#include "audio/FrameCutter.h"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

constexpr std::size_t linearFrame = DoubleTalkJudge::frameSamples;
constexpr int linearRate = DoubleTalkJudge::rate;
// Below these mean squares a stream is silent and tells nothing.
constexpr double farAudible = 1e-6;
constexpr double nearAudible = 1e-8;
constexpr double shareQuantile = 0.1;
// Whitens speech a little, so that its correlation peaks at the echo's delay rather than
// spreading over the low frequencies' long periods.
constexpr float preEmphasis = 0.9f;

}  // namespace

void DoubleTalkJudge::addFar(const float* frame) {
    if (!std::isfinite(settings_.marginDb)) return;
    share_.addFar(meanSquare(frame, linearFrame));
    if (settings_.maxFarCorrelation <= 1) correlation_.addFar(frame);
}

bool DoubleTalkJudge::processNear(EchoCancellerEngine& engine, float* frame, int farLeadMs,
                                  std::optional<double> echoDelay) {
    if (!std::isfinite(settings_.marginDb) || engine.sampleRate() != linearRate) {
        engine.processNear(frame, farLeadMs);
        return false;
    }
    const double heard = meanSquare(frame, linearFrame);
    engine.processNear(frame, farLeadMs);
    std::array<float, linearFrame> linear{};
    if (!engine.linearOutput(linear.data())) return false;
    // Both judgements run on every frame, so that the share's percentile and the correlation's
    // window hold the recent past whatever the other one says.
    const bool standsOut =
        share_.standsOut(heard, meanSquare(linear.data(), linearFrame), settings_.marginDb);
    bool apart = true;
    if (settings_.maxFarCorrelation <= 1) {
        std::optional<double> correlation;
        if (echoDelay) {
            correlation =
                correlation_.add(linear.data(), std::lround(*echoDelay * linearRate),
                                 static_cast<std::ptrdiff_t>(farLeadMs) * (linearRate / 1000));
        } else {
            correlation_.reset();
        }
        apart = correlation && *correlation < settings_.maxFarCorrelation;
    }
    const bool nearSpeech = standsOut && apart;
    if (nearSpeech && settings_.linearOutput) std::copy(linear.begin(), linear.end(), frame);
    return nearSpeech;
}

void DoubleTalkJudge::FarCorrelation::addFar(const float* frame) {
    for (std::size_t i = 0; i < linearFrame; ++i) {
        far_[farCount_ % historySamples] = frame[i] - preEmphasis * lastFar_;
        lastFar_ = frame[i];
        ++farCount_;
    }
}

void DoubleTalkJudge::FarCorrelation::reset() {
    for (auto& sums : frames_) sums.valid = false;
    centre_.reset();
}

std::optional<double> DoubleTalkJudge::FarCorrelation::add(const float* linear,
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

void DoubleTalkJudge::LinearShare::addFar(double meanSquare) {
    farLevels_[farAt_] = meanSquare;
    farAt_ = (farAt_ + 1) % farLevels_.size();
}

bool DoubleTalkJudge::LinearShare::standsOut(double micMeanSquare, double linearMeanSquare,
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
