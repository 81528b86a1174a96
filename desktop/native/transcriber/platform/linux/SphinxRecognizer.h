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
#include "SpeechModels.h"
#include "SphinxDecoder.h"
#include "platform/Recognizer.h"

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

// Runs one loaded decoder over one input stream of 16 kHz mono float buffers. The decoder thread is
// the only one that touches the decoder; it delivers into the module's results, and fails them
// when the decoder fails.
class SphinxAnalyzer final : public Analyzer {
  public:
    SphinxAnalyzer(std::shared_ptr<SphinxModule> module, std::shared_ptr<SphinxDecoder> decoder);
    ~SphinxAnalyzer() override;

    std::optional<AudioFormat> bestAvailableAudioFormat() override;
    // Launches the decoder thread and returns; the decoder is already loaded.
    void start(std::shared_ptr<AnalyzerInputStream> input) override;
    // Throws PlatformError with the decoder's failure when it failed.
    void finalizeAndFinishThroughEndOfInput() override;

  private:
    void run(std::shared_ptr<SphinxDecoder> decoder, std::shared_ptr<AnalyzerInputStream> input);

    std::shared_ptr<SphinxModule> module_;
    std::shared_ptr<SphinxDecoder> decoder_;  // until start() hands it to the thread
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
    // Waits until the analyzer's decoder is loaded (most of a second), so that the channel's
    // start follows at once; throws PlatformError when it cannot be loaded.
    std::unique_ptr<Analyzer> makeAnalyzer(
        const std::shared_ptr<TranscriptionModule>& module) override;

  private:
    PendingDecoder loadDecoder(const SpeechModel& model);
    // A spare loaded beside an earlier channel's decoder if there is one, else a new load (and a
    // spare started beside it).
    PendingDecoder takeDecoder(const SpeechModel& model);

    std::vector<std::string> modelRoots_;
    DecoderSettings settings_;
    // A meeting has two channels: the first analyzer of a model starts loading a second decoder
    // beside its own, so the two loads overlap instead of adding up before "listening".
    std::mutex mutex_;
    std::map<std::string, std::vector<PendingDecoder>> spare_;
};

}  // namespace kv
