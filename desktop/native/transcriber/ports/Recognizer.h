#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Locale.h"
#include "audio/AudioBuffer.h"
#include "audio/AudioFormat.h"

namespace kv {

// The element of a recogniser's input stream: one audio buffer.
struct AnalyzerInput {
    PCMBufferRef buffer;
};

// Unbounded first-in first-out input of one analyzer. Producers (capture threads, any number)
// append without ever blocking; one consumer (the analyzer's own thread) reads. Appends after
// finish() are ignored.
class AnalyzerInputStream {
  public:
    // False when the stream was already finished (the element is dropped).
    bool yield(AnalyzerInput input);
    void finish();
    // Blocks until an element is available; nothing once finished and drained.
    std::optional<AnalyzerInput> next();
    bool finished() const;
    // For a producer that may wait: blocks while more than `seconds` of audio wait to be read,
    // until the stream is finished.
    void waitForRoom(double seconds);

  private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<AnalyzerInput> items_;
    double queuedSeconds_ = 0;
    bool finished_ = false;
};

// One run of result text; the recogniser may attach a confidence from 0 to 1, and where the run
// was spoken (on the same timeline as the result's range), which lets the channel split a result.
struct TextRun {
    TextRun() = default;
    TextRun(std::string runText, std::optional<double> runConfidence,
            std::optional<double> runStart = std::nullopt,
            std::optional<double> runDuration = std::nullopt)
        : text(std::move(runText)),
          confidence(runConfidence),
          start(runStart),
          duration(runDuration) {}

    std::string text;  // UTF-8
    std::optional<double> confidence;
    std::optional<double> start;
    std::optional<double> duration;
};

struct TranscriptionResult {
    std::vector<TextRun> text;
    // Time range on the timeline of the audio the analyzer consumed, in seconds.
    double rangeStart = 0;
    double rangeDuration = 0;
    bool isFinal = false;
};

// The results of one module, in time order. The recogniser's threads deliver; the channel's results
// task reads. Thread-safe.
class ResultStream {
  public:
    struct Ended {};
    struct Failed {
        std::string description;
    };
    using Item = std::variant<TranscriptionResult, Ended, Failed>;

    // Producer side. Nothing is accepted after finish() or fail().
    void deliver(TranscriptionResult result);
    void finish();
    void fail(std::string description);

    // Consumer side: blocks for the next item. After cancel() it still hands out everything that
    // was delivered before, then Ended instead of waiting for more.
    Item next();
    void cancel();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> items_;
    bool closed_ = false;
    bool cancelled_ = false;
};

struct ModuleOptions {
    bool volatileResults = true;
    bool audioTimeRange = true;
    bool transcriptionConfidence = true;
};

// One transcription module for one locale.
class TranscriptionModule {
  public:
    virtual ~TranscriptionModule() = default;
    // The same stream for the module's whole life; the analyzer delivers into it, and finishes it
    // after finalisation or fails it.
    virtual std::shared_ptr<ResultStream> results() = 0;
};

class AssetInstallationRequest {
  public:
    virtual ~AssetInstallationRequest() = default;
    // Blocks the run sequence's thread until the model is installed; throws PlatformError.
    virtual void downloadAndInstall() = 0;
};

// Runs one module over an input stream. Called from the run sequence's thread, except that
// finalizeAndFinishThroughEndOfInput may be called from any one thread. Destruction stops the
// analysis and joins any thread of its own.
class Analyzer {
  public:
    virtual ~Analyzer() = default;
    // The preferred input format, or nothing (then buffers arrive in the capture's format).
    virtual std::optional<AudioFormat> bestAvailableAudioFormat() = 0;
    // Returns once analysis runs; then consumes the stream on a thread of its own until it is
    // finished. Throws PlatformError.
    virtual void start(std::shared_ptr<AnalyzerInputStream> input) = 0;
    // Returns after all input up to the end of the finished stream was analysed and its final
    // results delivered to the module's results. Throws PlatformError.
    virtual void finalizeAndFinishThroughEndOfInput() = 0;
};

// The on-device recogniser. Every operation is called from the run sequence's thread and may block
// it.
class Recognizer {
  public:
    virtual ~Recognizer() = default;
    // Locales whose models are installed, in the platform's order; may be empty.
    virtual std::vector<Locale> installedLocales() = 0;
    // A supported locale equivalent to the given one, or nothing.
    virtual std::optional<Locale> supportedLocale(const Locale& locale) = 0;
    virtual std::shared_ptr<TranscriptionModule> makeModule(const Locale& locale,
                                                            const ModuleOptions& options) = 0;
    // A request when the module's model is not installed, nullptr when it is. Throws PlatformError.
    virtual std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(
        const std::shared_ptr<TranscriptionModule>& module) = 0;
    virtual std::unique_ptr<Analyzer> makeAnalyzer(
        const std::shared_ptr<TranscriptionModule>& module) = 0;
    // Announces how many analyzers of the locale the run will make, before the first: the
    // recogniser may prepare them side by side, and prepares no more. Optional.
    virtual void expectAnalyzers(const Locale& /*locale*/, int /*count*/) {}
    // The host's vocabulary (entries as it wrote them: words or phrases), before the first
    // analyzer is announced or made: its words are recognised and come out as written. Returns the
    // entries no pronunciation can be made for, which are left out. Optional: a recogniser without
    // one ignores the entries.
    virtual std::vector<std::string> useVocabulary(const std::vector<std::string>& /*entries*/) {
        return {};
    }
};

}  // namespace kv
