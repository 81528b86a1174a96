#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ports/Platform.h"
#include "ports/PlatformError.h"

namespace kv::fake {

// One scripted recognition step: a result, or a failure of the results stream.
struct ScriptedResult {
    // Delivered once the analyzer has consumed this many input buffers; steps not reached by the
    // end of input are delivered during finalisation.
    std::size_t afterBuffers = 0;
    // A text run "{peak}" reads as the largest sample the analyzer has heard so far ("0.25").
    std::optional<TranscriptionResult> result;
    std::optional<std::string> error;
};

// What the recogniser does for one channel, in build order ("Me" first, then "others").
struct ChannelScript {
    std::optional<std::string> assetRequestError;
    bool needsDownload = false;
    std::optional<std::string> downloadError;
    std::optional<AudioFormat> bestFormat = AudioFormat{SampleType::Float32, 16000, 1, false, 0};
    std::optional<std::string> startError;
    std::optional<std::string> finalizeError;
    // How long finalisation takes before its last results, as on a starved machine.
    int finalizeDelayMs = 0;
    std::vector<ScriptedResult> steps;
};

// A synthetic signal: a sine of `frequency` Hz at `amplitude`, `buffers` buffers of `frames`
// frames, `intervalMs` apart (0: as fast as the consumer takes them).
struct SignalScript {
    AudioFormat format{SampleType::Float32, 48000, 1, false, 0};
    int buffers = 0;
    std::uint32_t frames = 4096;
    int intervalMs = 0;
    double frequency = 440;
    double amplitude = 0.5;
};

struct MicrophoneScript {
    SignalScript signal;
    std::optional<std::string> startError;
    std::string startErrorCode = "start-failed";
};

struct SystemAudioScript {
    SignalScript signal;
    std::optional<std::string> contentError;
    int displays = 1;
    std::optional<std::string> addOutputError;
    std::optional<std::string> startError;
    std::string startErrorCode = "start-failed";
    // A screen sample buffer before the audio, which the capture must ignore.
    bool screenBuffer = true;
};

struct Scenario {
    AuthorizationStatus authorization = AuthorizationStatus::Authorized;
    int authorizationDelayMs = 0;
    std::string currentLocale = "en_US";
    std::vector<std::string> installedLocales{"en-US"};
    // Requested BCP-47 identifier to the supported locale the platform names for it.
    std::map<std::string, std::string> supportedLocales;
    // Vocabulary entries the recogniser can make no pronunciation for; it takes all others.
    std::vector<std::string> unpronounceable;
    std::vector<ChannelScript> channels;
    MicrophoneScript microphone;
    SystemAudioScript systemAudio;
    // A noise suppressor that scales each channel's audio by this gain; none when absent.
    std::optional<float> noiseSuppressorGain;
    // The devices the platform lists. With a list, a chosen device that is not in it fails its
    // capture's start as a real one would ("no-microphone", "no-system-audio-device"); without
    // one, the platform offers no listing and takes any name.
    std::optional<std::vector<AudioDevice>> devices;
    // The listing fails with this description (code "server-unreachable").
    std::optional<std::string> devicesError;
};

// The start failure of a chosen device that is not among the scenario's devices, if it is not.
std::exception_ptr missingDevice(const Scenario& scenario, AudioDevice::Kind kind,
                                 const std::optional<std::string>& chosen);

// A PCM buffer of the signal's format holding frames [first, first + frames) of its sine.
std::shared_ptr<PCMBuffer> makeSignalBuffer(const SignalScript& signal, std::uint64_t firstFrame);

class FakeAuthorization final : public Authorization {
  public:
    explicit FakeAuthorization(const Scenario& scenario) : scenario_(scenario) {}
    AuthorizationStatus requestAuthorization() override;

  private:
    const Scenario& scenario_;
};

class FakeRecognizer final : public Recognizer {
  public:
    explicit FakeRecognizer(const Scenario& scenario) : scenario_(scenario) {}
    std::vector<Locale> installedLocales() override;
    std::optional<Locale> supportedLocale(const Locale& locale) override;
    std::shared_ptr<TranscriptionModule> makeModule(const Locale& locale,
                                                    const ModuleOptions& options) override;
    std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(
        const std::shared_ptr<TranscriptionModule>& module) override;
    std::unique_ptr<Analyzer> makeAnalyzer(
        const std::shared_ptr<TranscriptionModule>& module) override;
    std::vector<std::string> useVocabulary(const std::vector<std::string>& entries) override;

  private:
    const Scenario& scenario_;
    std::size_t modules_ = 0;
};

class FakeMicrophoneEngine final : public MicrophoneEngine {
  public:
    // `failure`: how start fails whatever the script says (a chosen device that is missing).
    explicit FakeMicrophoneEngine(const MicrophoneScript& script,
                                  std::exception_ptr failure = nullptr)
        : script_(script), failure_(std::move(failure)) {}
    ~FakeMicrophoneEngine() override;
    AudioFormat inputFormat() override { return script_.signal.format; }
    void installTap(std::uint32_t bufferSize, const AudioFormat& format, TapBlock tap) override;
    void prepare() override {}
    void start() override;
    void removeTap() override;
    void stop() override;

    // Buffers handed to the tap so far.
    int delivered() const { return delivered_; }

  private:
    void halt();

    const MicrophoneScript& script_;
    std::exception_ptr failure_;
    TapBlock tap_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> delivered_{0};
};

class FakeSystemAudioService final : public SystemAudioService {
  public:
    explicit FakeSystemAudioService(const SystemAudioScript& script) : script_(script) {}
    ShareableContent shareableContent() override;
    std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration) override;

    // What the last stream was made with.
    std::optional<StreamConfiguration> lastConfiguration;
    // Set by the platform: the device a new stream captures, and how its start fails when that
    // device is missing.
    std::function<std::optional<std::string>()> chosenDevice;
    std::function<std::exception_ptr(const std::optional<std::string>&)> checkDevice;
    // The device the last stream was made for; nothing: the default.
    std::optional<std::string> lastDevice;
    // Audio sample buffers submitted to a capture queue by any stream so far.
    std::atomic<int> submitted{0};

  private:
    const SystemAudioScript& script_;
};

// The whole scripted platform for one run.
class FakePlatform {
  public:
    explicit FakePlatform(Scenario scenario);
    Platform& platform() { return platform_; }
    const Scenario& scenario() const { return scenario_; }

  private:
    Scenario scenario_;
    FakeAuthorization authorization_;
    FakeRecognizer recognizer_;
    FakeSystemAudioService systemAudio_;
    Platform platform_;
};

}  // namespace kv::fake
