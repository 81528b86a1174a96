// A channel's adaptation to the voices it hears: a linear transform of the acoustic model's means
// (the library's MLLR interface), estimated from the channel's own confident words and handed to
// its decoder for later speech. The estimation runs on a worker thread of the channel's own, never
// on the decoding thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DecoderSettings.h"

struct fe_s;
struct ps_decoder_s;

namespace kv {

// The acoustic model's Gaussian densities as the estimation needs them. The model ties its
// mixtures per base phone: one codebook per context-independent phone, in the order of the
// model's phone list, each with the same number of densities per feature stream.
class PhoneCodebooks {
  public:
    // Reads the means, variances and phone list of an acoustic model folder, once per folder for
    // the whole process; nothing when they are missing or not of that form (a model with a
    // codebook per state).
    static std::shared_ptr<const PhoneCodebooks> load(const std::string& acousticModel);
    // Codebooks from values laid out as the model's files hold them ([codebook][stream][density]
    // [dimension of the stream]); nothing when the sizes do not agree.
    static std::shared_ptr<const PhoneCodebooks> make(std::vector<std::string> phones,
                                                      std::vector<int> streamLength, int densities,
                                                      std::vector<float> means,
                                                      std::vector<float> variances);

    // The codebook of a base phone ("AA"), or -1.
    int codebookOf(const std::string& phone) const;
    int codebooks() const { return codebooks_; }
    int streams() const { return static_cast<int>(streamLength_.size()); }
    int streamLength(int stream) const { return streamLength_[static_cast<std::size_t>(stream)]; }
    int streamOffset(int stream) const { return streamOffset_[static_cast<std::size_t>(stream)]; }
    int densities() const { return densities_; }
    int dimensions() const { return dimensions_; }

    // One density's mean and variance (stream's length each) and its log normaliser.
    const float* mean(int codebook, int stream, int density) const;
    const float* variance(int codebook, int stream, int density) const;
    double logNormaliser(int codebook, int stream, int density) const;

    // The log likelihood of a feature vector (all streams) under a codebook, its densities
    // weighted alike; with posteriors, each stream's density posteriors are written there
    // (streams() * densities() values).
    double logLikelihood(const float* feature, int codebook, std::vector<double>* posteriors) const;

  private:
    std::size_t index(int codebook, int stream, int density) const;
    std::size_t densityIndex(int codebook, int stream, int density) const;

    int codebooks_ = 0;
    int densities_ = 0;
    int dimensions_ = 0;
    std::vector<int> streamLength_;
    std::vector<int> streamOffset_;
    std::vector<std::string> phones_;
    std::vector<float> means_;            // [codebook][stream][density][dimension of the stream]
    std::vector<float> variances_;        // the same layout
    std::vector<double> logNormalisers_;  // [codebook][stream][density]
};

// One utterance as its decoder heard it.
struct AdaptationUtterance {
    std::vector<int16_t> audio;  // starting at the stream's frame firstFrame
    long firstFrame = 0;
    std::vector<float> cepstralMean;  // the mean it was normalised with
    struct Word {
        std::vector<std::string> phones;
        long startFrame = 0;  // stream frames, end exclusive
        long endFrame = 0;
    };
    std::vector<Word> words;  // the confident ones
};

// Sufficient statistics of a mean transform per feature stream, and its solution. Every dimension
// is predicted from its stream's means and a bias (a block of the model's own stream structure);
// the solution is pulled towards no change by a prior worth priorFrames frames of speech.
class MeanTransformEstimator {
  public:
    using Form = AdaptationSettings::Form;
    MeanTransformEstimator(std::shared_ptr<const PhoneCodebooks> codebooks, Form form);

    // Adds one frame aligned to a codebook: its density posteriors weigh the statistics.
    void addFrame(const float* feature, int codebook, const std::vector<double>& posteriors);
    // Frames added so far.
    double frames() const { return frames_; }
    // The transform in the library's text format (one class, one block per stream), or nothing
    // when a system cannot be solved.
    std::optional<std::string> transformText(double priorFrames) const;

  private:
    std::shared_ptr<const PhoneCodebooks> codebooks_;
    Form form_;
    double frames_ = 0;
    // Per stream and dimension: the normal equations' matrix (n x n, n = stream length + 1, the
    // bias first) and right-hand side.
    std::vector<std::vector<double>> matrices_;
    std::vector<std::vector<double>> sides_;
};

// Per channel: takes its decoder's utterances, estimates on a thread of its own, and offers the
// newest transform back. offer() and takeTransform() are called by the decoding thread; neither
// waits for the estimation.
class ChannelAdapter {
  public:
    // An adapter for a decoder of the acoustic model at that folder, or nothing when the model is
    // not of a form it adapts.
    static std::unique_ptr<ChannelAdapter> forDecoder(ps_decoder_s* ps,
                                                      const std::string& acousticModel,
                                                      const AdaptationSettings& settings);

    // frontEnd: a front end configured as the decoder's (retained; used by the worker alone).
    ChannelAdapter(std::shared_ptr<const PhoneCodebooks> codebooks, fe_s* frontEnd,
                   AdaptationSettings settings);
    ~ChannelAdapter();
    ChannelAdapter(const ChannelAdapter&) = delete;
    ChannelAdapter& operator=(const ChannelAdapter&) = delete;

    // Queues an utterance; one arriving while too many wait is dropped (a busy machine learns
    // later, never decodes later).
    void offer(AdaptationUtterance utterance);
    // The newest transform not yet taken, in the library's text format.
    std::optional<std::string> takeTransform();
    // Waits until every utterance offered so far has been learnt from (tools and tests).
    void drain();
    // Seconds of processor time the worker has used.
    double cpuSeconds() const;

  private:
    void run();
    void learn(const AdaptationUtterance& utterance);

    std::shared_ptr<const PhoneCodebooks> codebooks_;
    fe_s* frontEnd_;
    AdaptationSettings settings_;
    MeanTransformEstimator estimator_;
    double nextAt_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<AdaptationUtterance> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::optional<std::string> transform_;
    double cpuSeconds_ = 0;
    std::thread worker_;
};

// The words of the decoder's final hypothesis whose posterior reaches minConfidence, with their
// pronunciations; the library's frames less framesCountedTwice are the stream's.
std::vector<AdaptationUtterance::Word> confidentWords(ps_decoder_s* ps, long framesCountedTwice,
                                                      double minConfidence);
// Hands the decoder a transform in the library's text format, for the frames it scores next;
// false when the library refused it (the model stays as it was).
bool applyTransform(ps_decoder_s* ps, const std::string& transformText);

}  // namespace kv
