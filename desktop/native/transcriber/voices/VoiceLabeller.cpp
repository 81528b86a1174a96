/*
 * Turns one channel's audio into numbered voices. Frames are tested against a moving noise floor;
 * speech gathers in the open stretch until a pause or the size cap closes it. The closed stretch
 * then joins the cluster whose Gaussian fits or founds a candidate, and a candidate with enough
 * speech gets a number or merges into a numbered voice. Stretches refer to clusters by index, so
 * removing a cluster means renumbering them. Queries read the recorded stretches and the open
 * one's provisional voice.
 */
#include "voices/VoiceLabeller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kv {
namespace {

// Half the hop between the first sample of a frame and the span it stands for.
constexpr double kFrameCentreOffset =
    static_cast<double>(CepstralFrames::kWindow - CepstralFrames::kHop) / 2 /
    CepstralFrames::kSampleRate;

}  // namespace

// Keeps running sums from which mean and covariance can be derived later, so two Stats merge by
// plain addition.
void VoiceLabeller::Stats::add(const CepstralFrames::Frame& frame) {
    frames += 1;
    for (int d = 0; d < CepstralFrames::kCoefficients; ++d) {
        sum[d] += frame.cepstrum[d];
        for (int e = 0; e < CepstralFrames::kCoefficients; ++e) {
            products[d * CepstralFrames::kCoefficients + e] +=
                static_cast<double>(frame.cepstrum[d]) * frame.cepstrum[e];
        }
    }
    // A log pitch of exactly 0 marks a frame without pitch: it counts in frames but leaves the
    // pitch mean and spread alone.
    if (frame.logPitch != 0) {
        voiced += 1;
        pitchSum += frame.logPitch;
        pitchSquares += static_cast<double>(frame.logPitch) * frame.logPitch;
    }
}

void VoiceLabeller::Stats::add(const Stats& other) {
    frames += other.frames;
    for (int d = 0; d < CepstralFrames::kCoefficients; ++d) {
        sum[d] += other.sum[d];
    }
    for (std::size_t i = 0; i < products.size(); ++i) products[i] += other.products[i];
    voiced += other.voiced;
    pitchSum += other.pitchSum;
    pitchSquares += other.pitchSquares;
}

VoiceLabeller::VoiceLabeller(VoiceSettings settings) : settings_(settings) {}

// The centre offset cancels when two results are subtracted, so gaps and ages depend on frame
// counts alone.
double VoiceLabeller::seconds(long frame) const {
    return static_cast<double>(frame) * CepstralFrames::kFrameSeconds + kFrameCentreOffset;
}

void VoiceLabeller::append(const float* samples, std::size_t count) {
    samplesHeard_ += static_cast<long long>(count);
    frames_.clear();
    analysis_.append(samples, count, frames_);
    for (const auto& frame : frames_) onFrame(frame);
}

void VoiceLabeller::onFrame(const CepstralFrames::Frame& frame) {
    const long index = frameIndex_++;
    const double rise = settings_.floorRiseDbPerSecond * CepstralFrames::kFrameSeconds;
    // The first frame sets the floor to its own level and a lower level pulls it down at once;
    // otherwise it creeps up. As the floor moves before the test, a frame that sets it cannot
    // count as speech while the margin is positive.
    floorDb_ = !floorDb_ || frame.levelDb < *floorDb_ ? frame.levelDb : *floorDb_ + rise;
    const bool speech = frame.levelDb > *floorDb_ + settings_.speechAboveFloorDb &&
                        frame.levelDb > settings_.minSpeechLevelDb;
    if (speech) {
        if (openFirst_ < 0) openFirst_ = index;
        openLast_ = index;
        open_.add(frame);
        const auto held = static_cast<int>(open_.frames);
        // With the defaults this classifies at 40, 60 and 80 speech frames, which spares the
        // matrix work of distance on the frames between.
        if (held >= settings_.provisionalFrames && (held - settings_.provisionalFrames) % 20 == 0) {
            openVoice_ = classify(open_).second;
        }
        // The cap counts speech frames, not elapsed ones, so short gaps inside a stretch do not
        // use it up.
        if (held >= settings_.maxStretchFrames) closeStretch();
    } else if (openFirst_ >= 0 && index - openLast_ >= settings_.pauseFrames) {
        // With pauseFrames at 8, the eighth silent frame in a row gets here; a shorter gap leaves
        // the stretch open.
        closeStretch();
    }
}

namespace {

constexpr int kDims = CepstralFrames::kCoefficients;
using Matrix = std::array<double, kDims * kDims>;

// Cholesky factor in place (lower triangle); false when the matrix is not positive definite.
bool cholesky(Matrix& a) {
    // Entries above the diagonal keep their old values, so whoever reads the factor must ignore
    // them, as distance does by filling in zeros.
    for (int j = 0; j < kDims; ++j) {
        double diagonal = a[j * kDims + j];
        for (int k = 0; k < j; ++k) diagonal -= a[j * kDims + k] * a[j * kDims + k];
        if (diagonal <= 0) return false;
        a[j * kDims + j] = std::sqrt(diagonal);
        for (int i = j + 1; i < kDims; ++i) {
            double value = a[i * kDims + j];
            for (int k = 0; k < j; ++k) value -= a[i * kDims + k] * a[j * kDims + k];
            a[i * kDims + j] = value / a[j * kDims + j];
        }
    }
    return true;
}

// Solves L y = b in place for the lower factor L.
void forward(const Matrix& l, double* b) {
    // Row i needs the solved values of the rows before it, so the order is fixed and b can be
    // overwritten on the way.
    for (int i = 0; i < kDims; ++i) {
        double value = b[i];
        for (int k = 0; k < i; ++k) value -= l[i * kDims + k] * b[k];
        b[i] = value / l[i * kDims + i];
    }
}

// Expects the Cholesky factor, not the matrix itself: the determinant is the squared product of
// the factor's diagonal.
double logDeterminant(const Matrix& l) {
    double sum = 0;
    for (int i = 0; i < kDims; ++i) sum += 2 * std::log(l[i * kDims + i]);
    return sum;
}

}  // namespace

// Weighs the sample covariance against the prior as n to priorFrames: 50 frames against 200 of
// prior count for a fifth. With no frames, the prior alone remains.
Matrix VoiceLabeller::covariance(const Stats& stats, const Matrix* prior, double priorFrames) {
    Matrix out{};
    const double n = stats.frames;
    if (!prior) priorFrames = 0;
    for (int d = 0; d < kDims; ++d) {
        for (int e = 0; e < kDims; ++e) {
            const double own =
                n > 0 ? stats.products[d * kDims + e] / n - (stats.sum[d] / n) * (stats.sum[e] / n)
                      : 0;
            const double shared = prior ? (*prior)[d * kDims + e] : 0;
            out[d * kDims + e] = (n * own + priorFrames * shared) / std::max(n + priorFrames, 1e-9);
        }
        // A small addition to the diagonal helps covariances from few or nearly identical frames
        // stay positive definite for cholesky.
        out[d * kDims + d] += 1e-4;
    }
    return out;
}

const Matrix& VoiceLabeller::genericSpeech() {
    // Speech in general spreads its cepstrum the less the higher the coefficient; before the
    // channel has said much, this keeps its first voice from looking narrower than it is.
    static const Matrix generic = [] {
        // The first coefficient gets a variance of 30, the second 30 / 2^1.3, about 12.2.
        Matrix m{};
        for (int d = 0; d < kDims; ++d) m[d * kDims + d] = 30.0 / std::pow(d + 1.0, 1.3);
        return m;
    }();
    return generic;
}

// Not symmetric: the second argument supplies the covariance the difference is measured in. Both
// need at least one frame, since the means divide by frames.
double VoiceLabeller::distance(const Stats& stretch, const Stats& cluster) const {
    // The divergence of the stretch's Gaussian from the voice's:
    // (tr(C^-1 S) + (m - c)' C^-1 (m - c) - k + ln|C| - ln|S|) / 2, per coefficient.
    const Matrix channel = covariance(all_, &genericSpeech(), settings_.genericPriorFrames);
    // Each covariance leans on the one before it: channel on generic speech, voice on channel,
    // stretch on voice. The stretch's must be formed before cholesky overwrites voice with its
    // factor.
    Matrix voice = covariance(cluster, &channel, settings_.voicePriorFrames);
    const Matrix own = covariance(stretch, &voice, settings_.stretchPriorFrames);
    Matrix ownFactor = own;
    // Infinity makes a comparison that cannot be computed lose to any finite one.
    if (!cholesky(voice) || !cholesky(ownFactor)) return std::numeric_limits<double>::infinity();
    double trace = 0;
    std::array<double, kDims> column{};
    for (int e = 0; e < kDims; ++e) {
        // tr(C^-1 S) = sum over columns of |L^-1 s_e|^2 with S = s s'... computed through S's
        // factor.
        for (int d = 0; d < kDims; ++d) column[d] = d >= e ? ownFactor[d * kDims + e] : 0;
        forward(voice, column.data());
        for (double v : column) trace += v * v;
    }
    std::array<double, kDims> shift{};
    for (int d = 0; d < kDims; ++d)
        shift[d] = stretch.sum[d] / stretch.frames - cluster.sum[d] / cluster.frames;
    forward(voice, shift.data());
    double mahalanobis = 0;
    for (double v : shift) mahalanobis += v * v;
    double total =
        0.5 * (trace + mahalanobis - kDims + logDeterminant(voice) - logDeterminant(ownFactor));
    total /= CepstralFrames::kCoefficients;
    // Pitch: the distance of the stretch's mean log pitch from the voice's, in the voice's spread.
    if (stretch.voiced >= 5 && cluster.voiced >= 5) {
        // With the defaults, a mean log pitch 0.1 away from a voice at the least spread adds 0.3 *
        // 0.5 * 0.01 / 0.0025 = 0.6, more than newVoiceDistance by itself.
        const double mc = cluster.pitchSum / cluster.voiced;
        const double spread = settings_.minPitchSpread * settings_.minPitchSpread;
        const double vc = std::max(cluster.pitchSquares / cluster.voiced - mc * mc, spread);
        const double ma = stretch.pitchSum / stretch.voiced;
        total += settings_.pitchWeight * 0.5 * (ma - mc) * (ma - mc) / vc;
    }
    return total;
}

// Gives 0 when no cluster has a number or each numbered one is infinitely far; on a tie the
// earlier cluster wins.
int VoiceLabeller::nearestNumbered(const Stats& stats) const {
    int voice = 0;
    double best = std::numeric_limits<double>::infinity();
    for (const auto& cluster : clusters_) {
        if (cluster.voice == 0) continue;
        const double d = distance(stats, cluster.stats);
        if (d < best) {
            best = d;
            voice = cluster.voice;
        }
    }
    return voice;
}

// The returned voice need not be the cluster's own: a candidate borrows the nearest numbered one.
// Reads openFirst_ for the gap to the last stretch, so call it before the open state is cleared.
std::pair<int, int> VoiceLabeller::classify(const Stats& stats) const {
    if (clusters_.empty()) return {-1, 0};
    std::vector<double> d(clusters_.size());
    std::size_t best = 0;
    for (std::size_t c = 0; c < clusters_.size(); ++c) {
        d[c] = distance(stats, clusters_[c].stats);
        if (d[c] < d[best]) best = c;
    }
    // A voice usually goes on after a short pause: the previous stretch's voice keeps it unless
    // another is clearly closer.
    if (!stretches_.empty()) {
        const Stretch& last = stretches_.back();
        if (seconds(openFirst_) - seconds(last.endFrame) <= settings_.continueSeconds) {
            // Matched by voice, not index, because the last stretch may sit in a candidate under a
            // borrowed voice. With a margin of 0.1, that voice at 0.35 still wins over another at
            // 0.28.
            for (std::size_t c = 0; c < clusters_.size(); ++c) {
                if (clusters_[c].voice != 0 && clusters_[c].voice == last.voice &&
                    d[c] <= d[best] + settings_.continueMargin) {
                    best = c;
                }
            }
        }
    }
    // A young voice's statistics are uncertain: a stretch must lie further from it to be new.
    bool farFromAll = true;
    for (std::size_t c = 0; c < clusters_.size(); ++c) {
        // By default, a voice with 100 frames gets an allowance of 1 + 300 / 100 = 4 and so a
        // threshold of 2.0; at 3000 frames it is 0.55. A cluster takes in its first stretch in the
        // call that creates it, so frames is not zero here.
        const double allowance = 1 + settings_.youngVoiceFrames / clusters_[c].stats.frames;
        if (d[c] <= settings_.newVoiceDistance * allowance) farFromAll = false;
    }
    const bool tooShort = stats.frames < settings_.minStretchFrames;
    // A stretch too short to found a candidate falls through to the closest cluster, however far
    // that is.
    if (farFromAll && !tooShort) {
        return {-1, nearestNumbered(stats)};
    }
    const int voice = clusters_[best].voice != 0 ? clusters_[best].voice : nearestNumbered(stats);
    return {static_cast<int>(best), voice};
}

void VoiceLabeller::closeStretch() {
    Stretch stretch;
    stretch.firstFrame = openFirst_;
    stretch.endFrame = openLast_ + 1;
    auto [cluster, voice] = classify(open_);
    const bool tooShort = open_.frames < settings_.minStretchFrames;
    // A short stretch heard before any cluster exists leaves no record, as there is no voice for
    // it to follow.
    if (!(tooShort && clusters_.empty())) {
        if (cluster < 0) {
            clusters_.push_back({});
            cluster = static_cast<int>(clusters_.size()) - 1;
            // The first voice has nothing to be confused with.
            if (numbered_ == 0) clusters_[cluster].voice = ++numbered_;
        }
        // Bound after the push_back, which may reallocate. The erase in the merge below
        // invalidates it, so its voice is copied out first.
        Cluster& target = clusters_[cluster];
        // Short stretches leave the statistics alone but still refresh lastHeard, which keeps a
        // candidate from being forgotten.
        if (!tooShort) {
            target.stats.add(open_);
            all_.add(open_);
        }
        target.lastHeard = seconds(stretch.endFrame);
        if (target.voice == 0 &&
            target.stats.frames * CepstralFrames::kFrameSeconds >= settings_.confirmSeconds) {
            // With enough speech to compare, a candidate close to a numbered voice is that voice
            // heard in another way, not a new one.
            int closest = -1;
            double best = settings_.sameVoiceDistance;
            for (std::size_t c = 0; c < clusters_.size(); ++c) {
                if (clusters_[c].voice == 0) continue;
                const double d = distance(target.stats, clusters_[c].stats);
                if (d < best) {
                    best = d;
                    closest = static_cast<int>(c);
                }
            }
            if (closest >= 0) {
                clusters_[closest].stats.add(target.stats);
                clusters_[closest].lastHeard = target.lastHeard;
                target.voice = clusters_[closest].voice;
                // Indices are mended in two steps: the candidate's stretches move to the closest
                // cluster, then, after the erase, indices above the gap drop by one. If candidate
                // 2 joins cluster 3, its stretches go to 3 and end up, with that cluster, at 2.
                for (auto& earlier : stretches_) {
                    if (earlier.cluster == cluster) earlier.cluster = closest;
                }
                stretch.cluster = closest;
                stretch.voice = target.voice;
                clusters_.erase(clusters_.begin() + cluster);
                for (auto& earlier : stretches_) {
                    if (earlier.cluster > cluster) --earlier.cluster;
                }
                if (stretch.cluster > cluster) --stretch.cluster;
                stretches_.push_back(stretch);
                open_ = {};
                openFirst_ = -1;
                openLast_ = -1;
                openVoice_ = 0;
                forgetOld();
                return;
            }
            target.voice = ++numbered_;
            // Recent stretches swap their borrowed voice for the new number; older ones keep the
            // voice they were given.
            for (auto& earlier : stretches_) {
                if (earlier.cluster == cluster &&
                    seconds(stretch.endFrame) - seconds(earlier.endFrame) <=
                        settings_.relabelSeconds) {
                    earlier.voice = target.voice;
                }
            }
        }
        voice = target.voice != 0 ? target.voice : (voice != 0 ? voice : nearestNumbered(open_));
        stretch.cluster = cluster;
        stretch.voice = voice;
        if (stretch.voice != 0) stretches_.push_back(stretch);
    }
    open_ = {};
    openFirst_ = -1;
    openLast_ = -1;
    openVoice_ = 0;
    forgetOld();
}

// Stretches are in time order, so the oldest leave from the front. Numbered clusters stay however
// long they are silent, so a returning voice can get its old number.
void VoiceLabeller::forgetOld() {
    const double now = seconds(frameIndex_);
    while (!stretches_.empty() &&
           now - seconds(stretches_.front().endFrame) > settings_.keepSeconds) {
        stretches_.pop_front();
    }
    // A candidate not heard for as long is a stray sound, not a voice.
    std::vector<int> renumber(clusters_.size(), -1);
    std::vector<Cluster> kept;
    for (std::size_t c = 0; c < clusters_.size(); ++c) {
        if (clusters_[c].voice == 0 && now - clusters_[c].lastHeard > settings_.keepSeconds)
            continue;
        // If the second of three clusters is dropped, renumber holds 0, -1, 1, and stretches of
        // cluster 2 then point at 1.
        renumber[c] = static_cast<int>(kept.size());
        kept.push_back(clusters_[c]);
    }
    if (kept.size() == clusters_.size()) return;
    clusters_ = std::move(kept);
    for (auto& stretch : stretches_)
        stretch.cluster = stretch.cluster >= 0 ? renumber[stretch.cluster] : -1;
}

std::vector<VoiceSpan> VoiceLabeller::spans(double start, double end) const {
    std::vector<VoiceSpan> out;
    // Selects whole stretches without clipping them to the query. Stretches of one voice at 1 to 2
    // s and 2.5 to 3 s come back as a single span from 1 to 3 s, pause included.
    auto add = [&](double from, double to, int voice) {
        if (to <= start || from >= end || voice == 0) return;
        if (!out.empty() && out.back().voice == voice) {
            out.back().end = to;
        } else {
            out.push_back({from, to, voice});
        }
    };
    for (const auto& stretch : stretches_)
        add(seconds(stretch.firstFrame), seconds(stretch.endFrame), stretch.voice);
    if (openFirst_ >= 0) add(seconds(openFirst_), seconds(openLast_ + 1), openVoice_);
    return out;
}

// The open stretch is added after the closed ones, which are in time order, so the last span is
// the latest.
std::optional<int> VoiceLabeller::latestVoice(double start, double end) const {
    auto found = spans(start, end);
    if (found.empty()) return std::nullopt;
    return found.back().voice;
}

}  // namespace kv
