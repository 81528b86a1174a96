/*
 * Turns a stream of samples into frames carrying level, mel cepstrum and pitch. The constructor
 * works out the window, mel filters and cosine table once; append then buffers samples and steps
 * through them one hop at a time. For each frame it loads the windowed samples into the shared
 * transform buffers, which analyse overwrites with the spectrum, while logPitchAt reads the
 * unwindowed samples straight from the pending buffer. Samples that cannot yet fill a frame wait
 * for the next call.
 */
#include "voices/CepstralFrames.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv {
namespace {

constexpr int kFft = 512;
constexpr int kBands = 24;
constexpr double kLowHz = 100;
constexpr double kHighHz = 7000;
constexpr float kPreEmphasis = 0.97f;

double toMel(double hz) {
    return 2595.0 * std::log10(1.0 + hz / 700.0);
}

double fromMel(double mel) {
    return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

// In-place radix-2 transform of kFft complex values.
void fft(std::vector<float>& re, std::vector<float>& im) {
    // Bit-reversal reordering: j counts with its carry running down from the top bit, so i = 1
    // pairs with j = 256 and i = 2 with 128. Testing i < j swaps each pair once; without it the
    // second visit would undo the first.
    for (int i = 1, j = 0; i < kFft; ++i) {
        int bit = kFft >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int length = 2; length <= kFft; length <<= 1) {
        const double angle = -2 * std::numbers::pi / length;
        const float wr = static_cast<float>(std::cos(angle));
        const float wi = static_cast<float>(std::sin(angle));
        for (int i = 0; i < kFft; i += length) {
            float cr = 1;
            float ci = 0;
            for (int k = 0; k < length / 2; ++k) {
                const int a = i + k;
                const int b = a + length / 2;
                const float tr = re[b] * cr - im[b] * ci;
                const float ti = re[b] * ci + im[b] * cr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
                // The new real part is held back because the next line still needs the old cr.
                const float next = cr * wr - ci * wi;
                ci = cr * wi + ci * wr;
                cr = next;
            }
        }
    }
}

}  // namespace

CepstralFrames::CepstralFrames()
    : window_(kWindow), re_(kFft), im_(kFft), bands_(kBands), difference_(kMaxLag + 1) {
    for (int i = 0; i < kWindow; ++i) {
        window_[i] =
            static_cast<float>(0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (kWindow - 1)));
    }
    const double low = toMel(kLowHz);
    const double high = toMel(kHighHz);
    std::vector<double> edges(kBands + 2);
    // Band edges are equally spaced in mel but stored as fractional bins of 31.25 Hz, so 100 Hz
    // becomes 3.2 and 7000 Hz becomes 224. Each triangle takes three successive edges, hence two
    // more edges than bands. Band 0 has edges near 3.2, 5.6 and 8.3 and so covers bins 4 to 8.
    for (int b = 0; b < kBands + 2; ++b) {
        edges[b] = fromMel(low + (high - low) * b / (kBands + 1)) * kFft / kSampleRate;
    }
    filters_.resize(kBands);
    for (int b = 0; b < kBands; ++b) {
        for (int bin = static_cast<int>(std::ceil(edges[b])); bin <= static_cast<int>(edges[b + 2]);
             ++bin) {
            const double rise = (bin - edges[b]) / (edges[b + 1] - edges[b]);
            const double fall = (edges[b + 2] - bin) / (edges[b + 2] - edges[b + 1]);
            const double weight = std::min(rise, fall);
            if (weight > 0) filters_[b].emplace_back(bin, static_cast<float>(weight));
        }
    }
    dct_.assign(kCoefficients, std::vector<float>(kBands));
    for (int c = 0; c < kCoefficients; ++c) {
        for (int b = 0; b < kBands; ++b) {
            // Starting at c + 1 skips the constant row. Each remaining row sums to zero over the
            // bands, so a gain that shifts all log energies equally cancels out.
            dct_[c][b] =
                static_cast<float>(std::cos(std::numbers::pi * (c + 1) * (b + 0.5) / kBands));
        }
    }
}

void CepstralFrames::append(const float* samples, std::size_t count, std::vector<Frame>& out) {
    pending_.insert(pending_.end(), samples, samples + count);
    std::size_t at = 0;
    // The pitch search reaches further than the window, so 640 samples must be present. The first
    // 640 yield one frame and leave 480; another 160 complete the next.
    constexpr std::size_t needed = std::max(kWindow, kPitchWindow + kMaxLag);
    while (pending_.size() - at >= needed) {
        // The transform works in place, so the previous spectrum must be cleared; this also
        // zero-pads the 400 windowed samples to 512.
        std::fill(re_.begin(), re_.end(), 0.0f);
        std::fill(im_.begin(), im_.end(), 0.0f);
        double power = 0;
        // At the front of the buffer the preceding sample is already gone, so the first one stands
        // in for it.
        float previous = at > 0 ? pending_[at - 1] : pending_[at];
        for (int i = 0; i < kWindow; ++i) {
            const float x = pending_[at + i];
            power += static_cast<double>(x) * x;
            re_[i] = (x - kPreEmphasis * previous) * window_[i];
            previous = x;
        }
        Frame frame;
        // The small addend keeps the logarithm finite: pure silence gives -100 dB.
        frame.levelDb = 10 * std::log10(power / kWindow + 1e-10);
        analyse(frame);
        frame.logPitch = logPitchAt(at);
        out.push_back(frame);
        at += kHop;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

float CepstralFrames::logPitchAt(std::size_t from) {
    // The cumulative mean normalised difference (as in YIN): the first lag whose dip goes below
    // the threshold is the period.
    constexpr double threshold = 0.15;
    const float* x = pending_.data() + from;
    double running = 0;
    difference_[0] = 1;
    for (int lag = 1; lag <= kMaxLag; ++lag) {
        double d = 0;
        for (int j = 0; j < kPitchWindow; ++j) {
            const double delta = x[j] - x[j + lag];
            d += delta * delta;
        }
        running += d;
        // Dividing by the mean difference so far makes the threshold independent of loudness.
        // Silence leaves running at 0 and yields 1, which counts as unvoiced.
        difference_[lag] = running > 0 ? static_cast<float>(d * lag / running) : 1.0f;
    }
    // Stopping short of kMaxLag keeps the lag + 1 reads below inside the array.
    for (int lag = kMinLag; lag < kMaxLag; ++lag) {
        if (difference_[lag] >= threshold) continue;
        while (lag + 1 < kMaxLag && difference_[lag + 1] < difference_[lag]) ++lag;
        const double a = difference_[lag - 1];
        const double b = difference_[lag];
        const double c = difference_[lag + 1];
        const double bend = a - 2 * b + c;
        // A parabola through the dip and its neighbours refines the period below one sample. With
        // lag 100 and values 0.12, 0.05 and 0.08, bend is 0.10 and the shift 0.2, so the period is
        // 100.2 samples, about 160 Hz. A bend that is not positive has no minimum, so the whole
        // lag is kept.
        const double period = lag + (bend > 0 ? 0.5 * (a - c) / bend : 0.0);
        return static_cast<float>(std::log(kSampleRate / period));
    }
    return 0;
}

void CepstralFrames::analyse(Frame& frame) {
    fft(re_, im_);
    for (int b = 0; b < kBands; ++b) {
        double energy = 0;
        for (const auto& [bin, weight] : filters_[b]) {
            energy += weight * (static_cast<double>(re_[bin]) * re_[bin] +
                                static_cast<double>(im_[bin]) * im_[bin]);
        }
        // The floor keeps digital silence finite; it sits far below any recorded noise.
        bands_[b] = static_cast<float>(std::log(energy + 1e-9));
    }
    for (int c = 0; c < kCoefficients; ++c) {
        double sum = 0;
        for (int b = 0; b < kBands; ++b) sum += dct_[c][b] * bands_[b];
        frame.cepstrum[c] = static_cast<float>(sum * std::sqrt(2.0 / kBands));
    }
}

}  // namespace kv
