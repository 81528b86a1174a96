// The on-device recogniser on Linux: pocketsphinx with the models installed in the system's model
// folders, one decoder per channel on a thread of its own.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DecoderSettings.h"
#include "SharedLanguageModel.h"
#include "SpeechModels.h"
#include "SphinxDecoder.h"
#include "ports/Recognizer.h"

namespace kv {

// A decoder being loaded on a thread of its own; loading takes most of a second.
using PendingDecoder = std::shared_future<std::shared_ptr<SphinxDecoder>>;

class SphinxModule final : public TranscriptionModule {
  public:
    SphinxModule(Locale locale, std::optional<SpeechModel> model)
        : locale_(std::move(locale)), model_(std::move(model)) {}
    std::shared_ptr<ResultStream> results() override { return results_; }

    const Locale& locale() const { return locale_; }
    const std::optional<SpeechModel>& model() const { return model_; }

  private:
    Locale locale_;
    std::optional<SpeechModel> model_;
    std::shared_ptr<ResultStream> results_ = std::make_shared<ResultStream>();
};

// Runs one decoder over one input stream of 16 kHz mono float buffers. The decoder thread is the
// only one that touches the decoder; it delivers into the module's results, and fails them when
// the decoder fails. A decoder still loading is waited for by that thread, input queueing
// meanwhile; one that cannot be loaded fails the results like a decoder failing mid-stream.
class SphinxAnalyzer final : public Analyzer {
  public:
    SphinxAnalyzer(std::shared_ptr<SphinxModule> module, PendingDecoder decoder);
    ~SphinxAnalyzer() override;

    std::optional<AudioFormat> bestAvailableAudioFormat() override;
    // Launches the decoder thread and returns.
    void start(std::shared_ptr<AnalyzerInputStream> input) override;
    // Throws PlatformError with the decoder's failure when it failed.
    void finalizeAndFinishThroughEndOfInput() override;

  private:
    void run(PendingDecoder pending, std::shared_ptr<AnalyzerInputStream> input);

    std::shared_ptr<SphinxModule> module_;
    PendingDecoder decoder_;  // until start() hands it to the thread
    std::shared_ptr<AnalyzerInputStream> input_;
    std::atomic<bool> abandon_{false};
    std::optional<std::string> failure_;  // written by the thread, read after joining it
    std::thread thread_;
};

class SphinxRecognizer final : public Recognizer {
  public:
    explicit SphinxRecognizer(std::vector<std::string> modelRoots = defaultModelRoots(),
                              DecoderSettings settings = {});
    ~SphinxRecognizer() override;

    std::vector<Locale> installedLocales() override;
    // The installed locale of the same language (exact match first), or nothing.
    std::optional<Locale> supportedLocale(const Locale& locale) override;
    std::shared_ptr<TranscriptionModule> makeModule(const Locale& locale,
                                                    const ModuleOptions& options) override;
    // A request whose download fails with what to install when the model is missing: there is no
    // network download.
    std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(
        const std::shared_ptr<TranscriptionModule>& module) override;
    // The first analyzer of a model waits until its decoder is loaded (about half a second) and
    // throws PlatformError when it cannot be; the model is then known to load, and later
    // analyzers return at once, their decoders loading one after the other behind the first.
    std::unique_ptr<Analyzer> makeAnalyzer(
        const std::shared_ptr<TranscriptionModule>& module) override;
    // Starts loading the first decoder, and queues that many in all, so that nothing loads that
    // the run will not use.
    void expectAnalyzers(const Locale& locale, int count) override;
    // Keeps the pronounceable entries (Pronouncer.h) for the language models loaded from here on;
    // their words join the model when it loads.
    std::vector<std::string> useVocabulary(const std::vector<std::string>& entries) override;

    // Decoders whose loading has begun, for tests.
    int decodersLoaded() const { return decodersLoaded_; }

  private:
    using PendingLanguage = std::shared_future<std::shared_ptr<SharedLanguageModel>>;

    // The rest are called with mutex_ held.
    PendingLanguage language(const SpeechModel& model);
    // A decoder loading after the previous one of its model, so that a second channel's load
    // does not compete with the first one's for the processor before "listening".
    PendingDecoder loadDecoder(const SpeechModel& model);
    // An announced decoder if one is left, else a new load.
    PendingDecoder takeDecoder(const SpeechModel& model);

    std::vector<std::string> modelRoots_;
    DecoderSettings settings_;
    std::mutex mutex_;
    std::vector<std::string> vocabulary_;
    // Per language model and dictionary: read once for every decoder of the recogniser.
    std::map<std::string, PendingLanguage> languages_;
    struct Decoders {
        std::vector<PendingDecoder> expected;  // loading for announced analyzers not yet made
        PendingDecoder last;                   // the latest load, which the next one follows
        bool proven = false;                   // one of them was loaded
    };
    // Per acoustic model.
    std::map<std::string, Decoders> decoders_;
    std::atomic<int> decodersLoaded_{0};
};

}  // namespace kv
