// One pocketsphinx decoder over one stream of 16 kHz mono audio. Not thread-safe: one thread
// feeds it and receives its results (the recogniser's own thread, never a capture thread, since a
// single 20 ms chunk can take 100 ms to decode).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DecoderSettings.h"
#include "NoiseFloor.h"
#include "SpeechModels.h"

struct ps_decoder_s;

namespace kv {

struct RecognizedWord {
    std::string text;
    double start = 0;  // seconds on the timeline of the audio fed since construction
    double end = 0;
    std::optional<double> confidence;  // word posterior, finals only
};

struct Recognition {
    std::vector<RecognizedWord> words;
    double start = 0;
    double end = 0;
    bool isFinal = false;

    // The words joined by single spaces.
    std::string text() const;
};

// The decoder could not be built, or failed while decoding; what() is the description the host
// sees.
class DecoderError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SharedLanguageModel;  // SharedLanguageModel.h
class ChannelAdapter;       // Adaptation.h

class SphinxDecoder {
  public:
    using ResultHandler = std::function<void(const Recognition&)>;

    static constexpr int kSampleRate = 16000;

    // Loads the acoustic model and builds the search (about half a second) over a shared language
    // model, or over one of its own when none is given; throws DecoderError when the decoder
    // cannot be built.
    SphinxDecoder(const SpeechModel& model, const DecoderSettings& settings, ResultHandler onResult,
                  std::shared_ptr<SharedLanguageModel> language = nullptr);
    ~SphinxDecoder();
    SphinxDecoder(const SphinxDecoder&) = delete;
    SphinxDecoder& operator=(const SphinxDecoder&) = delete;

    // Replaces the handler; call before feeding audio, from the feeding thread.
    void setResultHandler(ResultHandler onResult) { onResult_ = std::move(onResult); }

    // Decodes more audio; results come out through the handler before this returns. Throws
    // DecoderError when the library fails, and again on every later call.
    void process(const int16_t* samples, size_t count);
    // Ends the current utterance, delivering its final result, if it heard speech. Throws
    // DecoderError like process().
    void finish();

    // Seconds of audio processed so far.
    double consumedSeconds() const { return static_cast<double>(samplesFed_) / kSampleRate; }

    // A decoder word as shown to users: empty for fillers and silences ("<sil>", "[NOISE]"),
    // otherwise the word without its alternate-pronunciation mark ("read(2)" -> "read").
    static std::string displayWord(const std::string& word);

    // Transforms of the acoustic model learnt from this channel's words and applied so far, and
    // the processor time their learning took (on the adapter's own thread).
    int transformsApplied() const { return transformsApplied_; }
    double adaptationCpuSeconds() const;

  private:
    using DecoderCall = DecoderSettings::DecoderCall;

    // The utterance just ended, decoded again with its own cepstral mean when the channel's, which
    // it was decoded with, lies too far from it (settings_.secondLookDistance); true when it was.
    bool secondLook(const std::vector<float>& own);
    // The channel's first utterance, still going on, started again with its own mean so far.
    void firstLook();
    // Feeds the library the current utterance's audio again, in pieces between which the other
    // decoders have their turns; the library's result.
    int decodeAgain();
    // Lets the decoders waiting for the language model have their turns, then takes it back.
    void handOnTurn();
    // Hands the channel's mean to the library for the utterance starting.
    void startMeanOfUtterance();
    // Throws DecoderError when the library reported a failure (a negative result) or a fault was
    // injected for this call.
    void require(DecoderCall call, int result);
    void processChunk(const int16_t* samples, int count);
    void endUtterance();
    // The best path so far (or the final one after ps_end_utt), fillers dropped.
    Recognition currentWords(bool withConfidence);
    long framesFed() const { return static_cast<long>(samplesFed_ * frameRate_ / kSampleRate); }
    double frameSeconds(long frame) const { return static_cast<double>(frame) / frameRate_; }

    void processLocked(const int16_t* samples, size_t count);

    DecoderSettings settings_;
    ResultHandler onResult_;
    std::shared_ptr<SharedLanguageModel> language_;
    ps_decoder_s* ps_ = nullptr;
    int frameRate_ = 100;
    int64_t samplesFed_ = 0;
    std::optional<long> uttOnsetFrame_;  // frame at which the voice detector heard speech
    long lastWordEndFrame_ = 0;          // end of the last word of the latest best path
    long lastFinalEndFrame_ = 0;         // no word of a later utterance starts before this
    int64_t lastPartialAt_ = 0;          // samplesFed_ at the last look at the partial hypothesis
    std::string lastPartialText_;
    NoiseFloor noiseFloor_;
    std::vector<int16_t> floored_;  // the audio of one process() call with the noise floor added
    std::vector<int16_t> pending_;  // less than one chunk
    // The current utterance's audio from preRollSeconds before its onset, for a second look.
    std::vector<int16_t> utteranceAudio_;
    // The cepstral mean of the channel's speech so far (at first the model's), and how many
    // frames of speech it stands for.
    std::vector<float> channelMean_;
    double channelMeanFrames_ = 0;
    // Frames the library counted twice (audio decoded a second time): its frame numbers run
    // this far ahead of the stream's.
    long framesCountedTwice_ = 0;
    std::array<long, 3> calls_{};  // per DecoderCall, for injected faults
    std::optional<std::string> failure_;
    // The channel's first utterance was started again with its own mean (firstLookMean_), and
    // will be again at nextFirstLookAt_ of the library's frames.
    bool firstLooked_ = false;
    long nextFirstLookAt_ = 0;
    std::vector<float> firstLookMean_;
    std::unique_ptr<ChannelAdapter> adapter_;
    int transformsApplied_ = 0;
};

}  // namespace kv
