#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/FormatConverter.h"
#include "audio/ProcessClock.h"
#include "ports/Recognizer.h"
#include "recognition/NoiseSuppression.h"
#include "voices/LiveVoiceLabeller.h"
#include "wire/Wire.h"

namespace kv {

// The recognition pipeline of one channel: a module, its analyzer, an unbounded input stream and a
// results task that turns results into "segment" events labelled with the speaker.
class ChannelTranscriber {
  public:
    // Asks for the model, downloading it after a "downloading-model" status when it is missing.
    // Throws PlatformError.
    static std::shared_ptr<ChannelTranscriber> create(const std::string& speaker,
                                                      const Locale& locale, Recognizer& recognizer);
    ~ChannelTranscriber();
    ChannelTranscriber(const ChannelTranscriber&) = delete;
    ChannelTranscriber& operator=(const ChannelTranscriber&) = delete;

    // Starts the analyzer and the results task. Throws PlatformError.
    void start();
    // Ends the input and starts finalising on a thread of its own, so that channels finalise side
    // by side.
    void beginFinish();
    // Ends the input, finalises (ignoring a failure) and lets the results task write every result
    // delivered so far before it ends. With a deadline, the wait for finalisation ends then: what
    // it has not delivered by that time is never written, except that an utterance whose last
    // result was volatile is written again as final.
    void finish(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // The most audio that waits for the analyzer before appendCaptured blocks a caller handing on
    // audio heard more than catchUpSeconds ago: a gap's silence handed on at once after an outage
    // or a sleep, which would otherwise pile up in memory. Audio handed on as it is heard never
    // waits, however far behind the analyzer is: the capture thread also feeds the echo
    // canceller's reference and the meters, which must keep up with the other channel.
    static constexpr double maxInputBacklogSeconds = 10;
    static constexpr double catchUpSeconds = 2;

    // From a capture thread: the buffer converted to targetFormat (or as captured when there is
    // none) joins the input stream; dropped when the conversion gives nothing. The first buffer's
    // stamp places the channel's timeline. `now` is the capture clock (seconds since
    // processEpoch) that the buffer's stamp is on.
    void appendCaptured(const PCMBufferRef& buffer, FormatConverter& converter,
                        double now = secondsSinceEpoch());
    // Before the first appendCaptured: the converted audio goes through this suppressor.
    void setNoiseSuppression(std::unique_ptr<NoiseSuppression> suppression) {
        suppression_ = std::move(suppression);
    }

    // Before the first appendCaptured: every segment carries the voice that spoke it (`voice`),
    // and a final whose words change voice is written as one segment per voice.
    void enableVoiceLabels(VoiceSettings settings = {}) {
        voices_ = std::make_shared<LiveVoiceLabeller>(settings);
    }
    // The labeller, when voice labels are on.
    LiveVoiceLabeller* voiceLabels() { return voices_.get(); }

    const std::string& speaker() const { return speaker_; }
    const std::optional<AudioFormat>& targetFormat() const { return targetFormat_; }
    // Where the analyzer's timeline begins, in seconds since processEpoch: the first captured
    // buffer's stamp (when its first sample was heard), or, when audio only ever came through
    // input(), when the analyzer started. 0 before either.
    double startOffset() const;
    AnalyzerInputStream& input() { return *input_; }

  private:
    ChannelTranscriber(std::string speaker, std::shared_ptr<TranscriptionModule> module);

    const std::string speaker_;
    std::shared_ptr<TranscriptionModule> transcriber_;
    std::unique_ptr<Analyzer> analyzer_;
    std::shared_ptr<AnalyzerInputStream> input_;
    std::thread resultsTask_;
    // Set once by the first captured buffer, before it joins the input, so that audio queued
    // before start() cannot shift the timeline; the results task reads it with each result.
    struct Timeline {
        std::atomic<bool> claimed{false};
        std::atomic<bool> anchored{false};
        std::atomic<double> origin{0};
        std::atomic<double> startedAt{0};
        double offset() const;
    };
    std::shared_ptr<Timeline> timeline_ = std::make_shared<Timeline>();
    std::optional<AudioFormat> targetFormat_;
    std::unique_ptr<NoiseSuppression> suppression_;  // the capture thread's
    // Fed by the capture thread, asked by the results task; none without voice labels.
    std::shared_ptr<LiveVoiceLabeller> voices_;
    // The last volatile result not yet followed by a final; results task only, until it is joined.
    std::optional<TranscriptionResult> pendingVolatile_;
    std::future<void> finalizing_;  // last: its destruction waits while the analyzer still lives
};

}  // namespace kv
