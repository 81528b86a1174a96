#include "EchoPresence.h"

#include <algorithm>
#include <cmath>

#include "audio/FrameCutter.h"

namespace kv {

namespace {

constexpr double pi = 3.14159265358979323846;
// Room for every lag of one microphone frame, and a far end up to a frame ahead of it.
constexpr std::size_t farKept = EchoPresence::maxLag + 4 * EchoPresence::frameSamples;
constexpr float preEmphasis = 0.9f;

// A windowed sinc at 1.76 kHz, under the decimated rate's 2 kHz.
const std::array<float, 32>& lowPassTaps() {
    static const std::array<float, 32> taps = [] {
        std::array<float, 32> t{};
        constexpr double cutoff = 0.11;  // of the input rate
        const double middle = (t.size() - 1) / 2.0;
        double sum = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            const double m = static_cast<double>(i) - middle;
            const double window = 0.54 - 0.46 * std::cos(2 * pi * static_cast<double>(i) /
                                                         static_cast<double>(t.size() - 1));
            const double value = std::sin(2 * pi * cutoff * m) / (pi * m) * window;
            t[i] = static_cast<float>(value);
            sum += value;
        }
        for (auto& x : t) x = static_cast<float>(x / sum);
        return t;
    }();
    return taps;
}

// A second-order Butterworth high-pass at 300 Hz on the decimated rate: b0, b1, b2, a1, a2.
const std::array<float, 5>& highPass() {
    static const std::array<float, 5> coefficients = [] {
        const double k = std::tan(pi * 300 / EchoPresence::rate);
        const double q = std::sqrt(0.5);
        const double norm = 1 / (1 + k / q + k * k);
        return std::array<float, 5>{static_cast<float>(norm), static_cast<float>(-2 * norm),
                                    static_cast<float>(norm),
                                    static_cast<float>(2 * (k * k - 1) * norm),
                                    static_cast<float>((1 - k / q + k * k) * norm)};
    }();
    return coefficients;
}

}  // namespace

void EchoPresence::Decimator::run(const float* in, float* out) {
    constexpr std::size_t inSamples = inputRate / 100;
    constexpr std::size_t kept = std::tuple_size_v<decltype(history_)>;
    std::array<float, kept + inSamples> all;
    std::copy(history_.begin(), history_.end(), all.begin());
    std::copy_n(in, inSamples, all.begin() + kept);
    const auto& taps = lowPassTaps();
    for (std::size_t n = 0; n < frameSamples; ++n) {
        const float* newest = all.data() + kept + n * decimation + decimation - 1;
        float y = 0;
        for (std::size_t k = 0; k < taps.size(); ++k) y += taps[k] * *(newest - k);
        // Mains hum at 50 or 60 Hz and its first harmonics is common to many recordings and
        // would correlate where no echo is.
        const auto& c = highPass();
        const float z = c[0] * y + c[1] * x1_ + c[2] * x2_ - c[3] * y1_ - c[4] * y2_;
        x2_ = x1_, x1_ = y, y2_ = y1_, y1_ = z;
        out[n] = z - preEmphasis * lastOut_;
        lastOut_ = z;
    }
    std::copy(all.end() - kept, all.end(), history_.begin());
}

void EchoPresence::Decimator::reset() {
    history_.fill(0);
    lastOut_ = x1_ = x2_ = y1_ = y2_ = 0;
}

EchoPresence::EchoPresence()
    : farHistory_(4 * farKept),
      head_(farHistory_.size() - farKept),
      blocks_(windowBlocks + 1, Sums(maxLag)) {}

void EchoPresence::Totals::add(const Sums& sums, double sign) {
    for (std::size_t lag = 0; lag < cross.size(); ++lag) {
        cross[lag] += sign * sums.cross[lag];
        far[lag] += sign * sums.far[lag];
        near[lag] += sign * sums.near[lag];
    }
}

double EchoPresence::Totals::correlation(std::size_t lag, double floor) const {
    const double energy = (std::max(near[lag], 0.0) + floor) * (std::max(far[lag], 0.0) + floor);
    return std::abs(cross[lag]) / std::sqrt(energy);
}

void EchoPresence::addFar(const float* frame, double heardAt) {
    // A far end that skipped or went back no longer lines up with what is kept of it.
    constexpr double slack = 0.02;
    if (farEndsAt_ && std::abs(heardAt - *farEndsAt_) > slack) {
        std::fill(farHistory_.begin(), farHistory_.end(), 0.0f);
        farDecimator_.reset();
    }
    farEndsAt_ = heardAt + 0.01;
    std::array<float, frameSamples> decimated;
    farDecimator_.run(frame, decimated.data());
    for (const float x : decimated) {
        if (head_ == 0) {
            std::copy_n(farHistory_.begin(), farKept, farHistory_.end() - farKept);
            head_ = farHistory_.size() - farKept;
        }
        farHistory_[--head_] = x;
    }
    farLevelAt_ = (farLevelAt_ + 1) % farLevels_.size();
    farLevels_[farLevelAt_] = meanSquare(frame, inputRate / 100);
}

bool EchoPresence::addNear(const float* frame, double heardAt) {
    std::array<float, frameSamples> near;
    nearDecimator_.run(frame, near.data());
    if (!farEndsAt_) return present_;
    // Far sample k back from the newest lines up with near sample j at lag d - j + k.
    const auto d = static_cast<std::ptrdiff_t>(std::lround((*farEndsAt_ - heardAt) * rate)) - 1;
    const std::ptrdiff_t lagFrom = std::max<std::ptrdiff_t>(0, frameSamples - 1 - d);
    const std::ptrdiff_t lagTo =
        std::min<std::ptrdiff_t>(maxLag, static_cast<std::ptrdiff_t>(farKept) - d - 1);
    nearOverEcho_.reset();
    if (lagFrom < lagTo) {
        Sums& sums = blocks_[block_];
        const float* far = farHistory_.data() + head_;
        const auto lags = static_cast<std::size_t>(lagTo - lagFrom);
        float nearEnergy = 0;
        for (std::size_t j = 0; j < frameSamples; ++j) {
            const float x = near[j];
            nearEnergy += x * x;
            const float* z = far + (d - static_cast<std::ptrdiff_t>(j) + lagFrom);
            float* into = sums.cross.data() + lagFrom;
            for (std::size_t i = 0; i < lags; ++i) into[i] += x * z[i];
        }
        // The far energy under the frame at each lag, sliding one sample per lag.
        const float* z = far + (d - static_cast<std::ptrdiff_t>(frameSamples) + 1 + lagFrom);
        double sliding = 0;
        for (std::size_t k = 0; k < frameSamples; ++k) sliding += double{z[k]} * z[k];
        // The loudest far end the echo and its room's tail may bring into this frame.
        double tailFar = 0;
        for (std::size_t i = 0; i < lags; ++i) {
            if (lagFrom + i >= echoLag_ && lagFrom + i <= echoLag_ + tailLags) {
                tailFar = std::max(tailFar, sliding);
            }
            sums.far[lagFrom + i] += static_cast<float>(sliding);
            sums.near[lagFrom + i] += nearEnergy;
            sliding += double{z[i + frameSamples]} * z[i + frameSamples] - double{z[i]} * z[i];
        }
        const double windowFar = newer_.far[echoLag_] + older_.far[echoLag_];
        if (present_ && windowFar > 0) {
            // What the echo alone may bring of this frame, at its gain over the window.
            const double gain = (newer_.cross[echoLag_] + older_.cross[echoLag_]) / windowFar;
            const double expected = gain * gain * tailFar;
            if (expected > audibleEcho * frameSamples) nearOverEcho_ = nearEnergy / expected;
        }
    }
    constexpr std::size_t blockFrames = 10;
    if (++blockFrames_ == blockFrames) judgeBlock();
    return present_;
}

void EchoPresence::judgeBlock() {
    constexpr double blockSeconds = 0.1;
    constexpr std::size_t halfBlocks = windowBlocks / 2;
    blockFrames_ = 0;
    double farLevel = 0;
    for (const double level : farLevels_) farLevel += level;
    farLevel /= static_cast<double>(farLevels_.size());
    if (farLevel > farAudible) {
        // The window slides over blocks of far speech only: silence tells nothing either way.
        const std::size_t count = blocks_.size();
        const Sums& middle = blocks_[(block_ + count - halfBlocks) % count];
        const std::size_t oldest = (block_ + 1) % count;
        newer_.add(blocks_[block_], 1);
        newer_.add(middle, -1);
        older_.add(middle, 1);
        older_.add(blocks_[oldest], -1);
        windowFilled_ = std::min(windowFilled_ + 1, windowBlocks);
        // A floor under any speech, so that a silent microphone correlates with nothing.
        const double floor = 1e-9 * static_cast<double>(halfBlocks) * blockSeconds * rate;
        double best = 0, steady = 0, atEcho = 0;
        std::size_t bestLag = 0, steadyLag = 0;
        for (std::size_t lag = 0; lag < maxLag; ++lag) {
            const double cross = newer_.cross[lag] + older_.cross[lag];
            const double energy = (std::max(newer_.near[lag] + older_.near[lag], 0.0) + 2 * floor) *
                                  (std::max(newer_.far[lag] + older_.far[lag], 0.0) + 2 * floor);
            const double whole = std::abs(cross) / std::sqrt(energy);
            const double both =
                std::min(newer_.correlation(lag, floor), older_.correlation(lag, floor));
            if (whole > best) best = whole, bestLag = lag;
            if (both > steady) steady = both, steadyLag = lag;
            if (lag + lagSlack >= echoLag_ && lag <= echoLag_ + lagSlack) {
                atEcho = std::max(atEcho, whole);
            }
        }
        correlation_ = best;
        steadyCorrelation_ = steady;
        // The first blocks of far speech decide on a clear correlation only, so that an echo
        // heard from the meeting's first words on is found before it becomes a word.
        constexpr std::size_t settled = 3;
        if (best > (windowFilled_ >= settled ? strongThreshold : firstThreshold)) {
            present_ = true;
            echoLag_ = bestLag;
            atEcho = best;
        } else if (windowFilled_ == windowBlocks && steady > onThreshold) {
            present_ = true;
            echoLag_ = steadyLag;
            atEcho = std::max(atEcho, steady);
        }
        echoCorrelation_ = present_ ? atEcho : 0;
        // A block whose echo would be too faint to hear tells nothing of whether it is heard.
        const std::optional<bool> unheard = present_ ? echoUnheard() : std::nullopt;
        if (!present_ || unheard == false) {
            unheardFor_ = 0;
        } else if (unheard && (unheardFor_ += blockSeconds) >= holdSeconds) {
            present_ = false;
            // What the window still holds of the echo would find it again at once.
            forgetWindow();
        }
        if (!present_ || atEcho >= offThreshold) {
            quietFor_ = 0;
        } else if ((quietFor_ += blockSeconds) >= holdSeconds) {
            present_ = false;
        }
        if (!present_) {
            echoCorrelation_ = 0;
            unheardFor_ = 0;
        }
        block_ = oldest;
    }
    Sums& next = blocks_[block_];
    std::fill(next.cross.begin(), next.cross.end(), 0.0f);
    std::fill(next.far.begin(), next.far.end(), 0.0f);
    std::fill(next.near.begin(), next.near.end(), 0.0f);
}

std::optional<bool> EchoPresence::echoUnheard() const {
    // The user's voice does not correlate with the far end, so it leaves the echo's gain as
    // measured over the window unbiased.
    const double far = newer_.far[echoLag_] + older_.far[echoLag_];
    if (far <= 0) return std::nullopt;
    const double gain = (newer_.cross[echoLag_] + older_.cross[echoLag_]) / far;
    const Sums& block = blocks_[block_];
    const double expected = gain * gain * block.far[echoLag_];
    constexpr double blockSamples = 10 * frameSamples;
    if (expected <= audibleEcho * blockSamples) return std::nullopt;
    return block.near[echoLag_] < unheardShare * expected;
}

void EchoPresence::forgetWindow() {
    for (auto& sums : blocks_) {
        std::fill(sums.cross.begin(), sums.cross.end(), 0.0f);
        std::fill(sums.far.begin(), sums.far.end(), 0.0f);
        std::fill(sums.near.begin(), sums.near.end(), 0.0f);
    }
    for (auto* totals : {&newer_, &older_}) {
        std::fill(totals->cross.begin(), totals->cross.end(), 0.0);
        std::fill(totals->far.begin(), totals->far.end(), 0.0);
        std::fill(totals->near.begin(), totals->near.end(), 0.0);
    }
    windowFilled_ = 0;
}

}  // namespace kv
