/*
 * Plays a scripted scenario in place of a real platform's permission, recognition and audio
 * capture. Capture threads generate sine buffers and hand them to a microphone tap or to a stream
 * output's queue, while the analyzer counts the buffers it is fed and releases scripted results at
 * set counts. Scripted failures surface as PlatformError from the call they belong to, or through
 * the results stream. The parts hold references into the scenario owned by FakePlatform, which
 * must therefore outlive everything made from it.
 */
#include "FakePlatform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "FakeNoiseSuppressor.h"
#include "audio/CaptureTimeline.h"
#include "audio/ProcessClock.h"
#include "ports/PlatformError.h"

namespace kv::fake {

namespace {

// Modules keep a reference to their script, so the fallback for channels without one needs static
// lifetime.
const ChannelScript defaultChannel{};

// Waits before each buffer when the script paces them (an endless signal always is).
void pace(const SignalScript& signal) {
    if (signal.intervalMs > 0 || signal.buffers < 0) {
        // The minimum of 1 ms keeps an endless signal with no interval from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(signal.intervalMs, 1)));
    }
}

// Where the next of the signal's buffers sits on the capture's timeline: the first is placed where
// a device would have heard it, its arrival (now) less its duration.
double heardNow(CaptureTimeline& timeline, const SignalScript& signal) {
    const double rate = signal.format.sampleRate;
    // 4096 frames at 48000 Hz last about 85 ms, so a first buffer arriving at 2.000 s is put at
    // about 1.915 s.
    return timeline.count(secondsSinceEpoch() - signal.frames / rate, signal.frames, rate);
}

class FakeModule final : public TranscriptionModule {
  public:
    explicit FakeModule(const ChannelScript& channelScript) : script(channelScript) {}
    std::shared_ptr<ResultStream> results() override { return results_; }

    const ChannelScript& script;

  private:
    // Made with the module, so a reader can take the stream before the analyzer starts.
    std::shared_ptr<ResultStream> results_ = std::make_shared<ResultStream>();
};

// Installing changes nothing in the script: a later request for the same module offers a download
// again.
class FakeInstallation final : public AssetInstallationRequest {
  public:
    explicit FakeInstallation(const ChannelScript& script) : script_(script) {}
    void downloadAndInstall() override {
        if (script_.downloadError) throw PlatformError(*script_.downloadError);
    }

  private:
    const ChannelScript& script_;
};

// Consumes its input on a thread of its own and plays the channel's script against the number of
// buffers consumed.
class FakeAnalyzer final : public Analyzer {
  public:
    explicit FakeAnalyzer(std::shared_ptr<FakeModule> module) : module_(std::move(module)) {}
    // The thread waits in next(); finishing the input lets its loop end, so that the join returns.
    ~FakeAnalyzer() override {
        if (input_) input_->finish();
        if (thread_.joinable()) thread_.join();
    }

    std::optional<AudioFormat> bestAvailableAudioFormat() override {
        return module_->script.bestFormat;
    }

    void start(std::shared_ptr<AnalyzerInputStream> input) override {
        // Thrown before the input is stored or the thread exists, which leaves the destructor
        // nothing to finish or join.
        if (module_->script.startError) throw PlatformError(*module_->script.startError);
        input_ = std::move(input);
        thread_ = std::thread([this] {
            std::size_t consumed = 0;
            while (const auto item = input_->next()) {
                ++consumed;
                // The peak is updated before the script plays, so a "{peak}" step covers the very
                // buffer that triggers it.
                heard(item->buffer);
                play(consumed);
            }
        });
    }

    void finalizeAndFinishThroughEndOfInput() override {
        if (thread_.joinable()) thread_.join();  // the caller finished the input
        std::this_thread::sleep_for(std::chrono::milliseconds(module_->script.finalizeDelayMs));
        // No afterBuffers value exceeds SIZE_MAX, so this releases the steps the input did not
        // reach.
        play(SIZE_MAX);
        // The results end before a scripted failure is thrown, so their reader is not left
        // waiting.
        module_->results()->finish();
        if (module_->script.finalizeError) throw PlatformError(*module_->script.finalizeError);
    }

  private:
    // Only Float32 buffers raise the peak; a buffer in another format still counts towards the
    // steps.
    void heard(const PCMBufferRef& buffer) {
        if (!buffer || buffer->format().sampleType != SampleType::Float32) return;
        std::lock_guard guard(lock_);
        for (std::uint32_t c = 0; c < buffer->format().channelCount; ++c) {
            const float* samples = buffer->floatData(c);
            if (!samples) continue;
            for (std::uint32_t i = 0; i < buffer->frameLength(); ++i) {
                peak_ = std::max(peak_, std::abs(samples[i]));
            }
        }
    }

    // next_ persists between calls, so a step plays once, in list order. With steps at 2 and 5
    // buffers, the second buffer releases the first step and the fifth the other; a step listed
    // after a later one waits for it.
    void play(std::size_t consumed) {
        std::lock_guard guard(lock_);
        const auto& steps = module_->script.steps;
        while (next_ < steps.size() && steps[next_].afterBuffers <= consumed) {
            const auto& step = steps[next_++];
            if (step.result) {
                // The script is const and may be played again by another module, so the level is
                // written into a copy.
                TranscriptionResult result = *step.result;
                for (auto& run : result.text) {
                    // The whole run must be the placeholder; "{peak}" inside longer text stays as
                    // it is.
                    if (run.text != "{peak}") continue;
                    char level[32];
                    std::snprintf(level, sizeof level, "%.2f", double{peak_});
                    run.text = level;
                }
                module_->results()->deliver(result);
            }
            // A step with both a result and an error delivers the result first.
            if (step.error) module_->results()->fail(*step.error);
        }
    }

    std::shared_ptr<FakeModule> module_;
    std::shared_ptr<AnalyzerInputStream> input_;
    std::thread thread_;
    std::mutex lock_;
    std::size_t next_ = 0;
    float peak_ = 0;
};

// Generates the signal on its own thread but calls the output on the consumer's queue. Output and
// queue are kept as plain pointers, so both must outlive the capture and its queued tasks.
class FakeCaptureStream final : public CaptureStream {
  public:
    FakeCaptureStream(const SystemAudioScript& script, std::atomic<int>& submitted,
                      std::exception_ptr failure)
        : script_(script), submitted_(submitted), failure_(std::move(failure)) {}
    ~FakeCaptureStream() override { halt(); }

    void addStreamOutput(StreamOutput& output, StreamOutputType type, TaskQueue& queue) override {
        if (script_.addOutputError) throw PlatformError(*script_.addOutputError);
        output_ = &output;
        type_ = type;
        queue_ = &queue;
    }

    void startCapture() override {
        // The prepared failure of a missing device takes precedence over the scripted start error.
        if (failure_) std::rethrow_exception(failure_);
        if (script_.startError) throw PlatformError(*script_.startError, script_.startErrorCode);
        // Without an output the start succeeds, but no thread runs.
        if (!output_) return;
        thread_ = std::thread([this] {
            // The screen buffer is not counted in submitted_, which covers the signal's buffers
            // alone.
            if (script_.screenBuffer) submit(screenBuffer(), StreamOutputType::Screen);
            const auto& signal = script_.signal;
            CaptureTimeline timeline;
            for (int i = 0; (signal.buffers < 0 || i < signal.buffers) && !stopping_; ++i) {
                pace(signal);
                // The stop may have come during the wait; checking again avoids sending one more
                // buffer for it.
                if (stopping_) break;
                // Numbering frames from the start of the capture keeps the sine continuous: buffer
                // 3 of 4096 frames begins at frame 12288.
                auto buffer = sampleBuffer(std::uint64_t(i) * signal.frames);
                buffer->heardAt = heardNow(timeline, signal);
                submit(std::move(buffer), type_);
                ++submitted_;
            }
        });
    }

    // Sets the flag and reports success at once, on the caller's thread, without waiting for the
    // capture thread; the destructor joins it.
    void stopCapture(std::function<void(std::optional<std::string>)> completion) override {
        stopping_ = true;
        completion(std::nullopt);
    }

  private:
    void halt() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    void submit(std::shared_ptr<SampleBuffer> buffer, StreamOutputType type) {
        // The task shares ownership of the buffer and copies the output pointer. It does not use
        // the stream itself, which may be gone when the task runs.
        queue_->async(
            [output = output_, buffer, type] { output->didOutputSampleBuffer(*buffer, type); });
    }

    std::shared_ptr<SampleBuffer> sampleBuffer(std::uint64_t firstFrame) const {
        const auto pcm = makeSignalBuffer(script_.signal, firstFrame);
        auto buffer = std::make_shared<SampleBuffer>();
        const auto& format = pcm->format();
        buffer->formatDescription = StreamDescription{format.sampleType, format.sampleRate,
                                                      format.channelCount, format.interleaved};
        buffer->numSamples = pcm->frameLength();
        // The arrays are laid end to end, so channel 1 of planar audio starts bytesPerArray()
        // bytes in.
        for (std::uint32_t a = 0; a < pcm->arrayCount(); ++a) {
            buffer->data.insert(buffer->data.end(), pcm->bytes(a),
                                pcm->bytes(a) + pcm->bytesPerArray());
        }
        return buffer;
    }

    // Carries no samples and sets no format; the Screen type passed to submit tells the output
    // what it is.
    static std::shared_ptr<SampleBuffer> screenBuffer() {
        auto buffer = std::make_shared<SampleBuffer>();
        buffer->numSamples = 1;
        return buffer;
    }

    const SystemAudioScript& script_;
    std::atomic<int>& submitted_;
    std::exception_ptr failure_;
    StreamOutput* output_ = nullptr;
    StreamOutputType type_ = StreamOutputType::Audio;
    TaskQueue* queue_ = nullptr;
    std::thread thread_;
    // Atomic because the caller's thread sets it while the capture thread polls it.
    std::atomic<bool> stopping_{false};
};

}  // namespace

// Returns null when PCMBuffer::make does; otherwise the buffer is full and its channels all carry
// the same sine.
std::shared_ptr<PCMBuffer> makeSignalBuffer(const SignalScript& signal, std::uint64_t firstFrame) {
    auto buffer = PCMBuffer::make(signal.format, signal.frames);
    if (!buffer) return nullptr;
    buffer->setFrameLength(signal.frames);
    const auto& format = buffer->format();
    for (std::uint32_t i = 0; i < signal.frames; ++i) {
        // Time comes from the absolute frame number, so buffers join without a phase jump: frame
        // 12000 at 48000 Hz is 0.25 s.
        const double t = static_cast<double>(firstFrame + i) / format.sampleRate;
        const double x = signal.amplitude * std::sin(2 * std::numbers::pi * signal.frequency * t);
        for (std::uint32_t c = 0; c < format.channelCount; ++c) {
            const std::uint32_t array = format.interleaved ? 0 : c;
            const std::size_t index =
                format.interleaved ? std::size_t{i} * format.channelCount + c : i;
            switch (format.sampleType) {
                case SampleType::Float32:
                    buffer->floatData(array)[index] = static_cast<float>(x);
                    break;
                case SampleType::Int16:
                    // Integer samples are not clamped, so the amplitude must not exceed 1. At 0.5
                    // the peak is about 16384.
                    buffer->int16Data(array)[index] =
                        static_cast<std::int16_t>(std::lrint(x * 32767));
                    break;
                case SampleType::Int32:
                    buffer->int32Data(array)[index] =
                        static_cast<std::int32_t>(std::lrint(x * 2147483647.0));
                    break;
                case SampleType::Float64:
                    reinterpret_cast<double*>(buffer->bytes(array))[index] = x;
                    break;
            }
        }
    }
    return buffer;
}

AuthorizationStatus FakeAuthorization::requestAuthorization() {
    if (scenario_.authorizationDelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(scenario_.authorizationDelayMs));
    }
    return scenario_.authorization;
}

std::vector<Locale> FakeRecognizer::installedLocales() {
    std::vector<Locale> locales;
    for (const auto& id : scenario_.installedLocales) locales.push_back(Locale::fromIdentifier(id));
    return locales;
}

// The lookup takes the exact BCP-47 identifier, with no fallback from a region to its language.
std::optional<Locale> FakeRecognizer::supportedLocale(const Locale& locale) {
    const auto found = scenario_.supportedLocales.find(locale.bcp47());
    if (found == scenario_.supportedLocales.end()) return std::nullopt;
    return Locale::fromIdentifier(found->second);
}

// Returns the refused entries in the order given, duplicates included; accepted entries are not
// stored.
std::vector<std::string> FakeRecognizer::useVocabulary(const std::vector<std::string>& entries) {
    std::vector<std::string> skipped;
    for (const auto& entry : entries) {
        if (std::find(scenario_.unpronounceable.begin(), scenario_.unpronounceable.end(), entry) !=
            scenario_.unpronounceable.end()) {
            skipped.push_back(entry);
        }
    }
    return skipped;
}

std::shared_ptr<TranscriptionModule> FakeRecognizer::makeModule(const Locale&,
                                                                const ModuleOptions&) {
    // Scripts go to modules by order of creation, whatever the locale or options: the first takes
    // channels[0], and those past the list take the default. An extra module therefore shifts the
    // scripts of the ones after it.
    const std::size_t index = modules_++;
    return std::make_shared<FakeModule>(
        index < scenario_.channels.size() ? scenario_.channels[index] : defaultChannel);
}

// A null request means that there is nothing to download. The cast relies on the module having
// come from makeModule.
std::unique_ptr<AssetInstallationRequest> FakeRecognizer::assetInstallationRequest(
    const std::shared_ptr<TranscriptionModule>& module) {
    const auto& script = static_cast<FakeModule&>(*module).script;
    if (script.assetRequestError) throw PlatformError(*script.assetRequestError);
    if (!script.needsDownload) return nullptr;
    return std::make_unique<FakeInstallation>(script);
}

std::unique_ptr<Analyzer> FakeRecognizer::makeAnalyzer(
    const std::shared_ptr<TranscriptionModule>& module) {
    return std::make_unique<FakeAnalyzer>(std::static_pointer_cast<FakeModule>(module));
}

// The thread uses the tap and the script and must be joined before the members go; destroying a
// joinable std::thread ends the program.
FakeMicrophoneEngine::~FakeMicrophoneEngine() {
    halt();
}

// The requested size and format are ignored: the tap gets buffers as the script's signal describes
// them.
void FakeMicrophoneEngine::installTap(std::uint32_t, const AudioFormat&, TapBlock tap) {
    tap_ = std::move(tap);
}

void FakeMicrophoneEngine::start() {
    if (failure_) std::rethrow_exception(failure_);
    if (script_.startError) throw PlatformError(*script_.startError, script_.startErrorCode);
    if (!tap_) return;
    thread_ = std::thread([this] {
        const auto& signal = script_.signal;
        CaptureTimeline timeline;
        for (int i = 0; (signal.buffers < 0 || i < signal.buffers) && !stopping_; ++i) {
            pace(signal);
            if (stopping_) break;
            auto buffer = makeSignalBuffer(signal, std::uint64_t(i) * signal.frames);
            buffer->setHeardAt(heardNow(timeline, signal));
            // The tap runs directly on this thread, so a slow one delays the signal; the count
            // rises after it returns.
            tap_(std::move(buffer));
            ++delivered_;
        }
    });
}

// stopping_ is never cleared, so an engine started again after this delivers nothing. Calling this
// from inside the tap would make the thread join itself.
void FakeMicrophoneEngine::halt() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void FakeMicrophoneEngine::removeTap() {
    // The thread must be done before the tap is cleared, since it may be calling it.
    halt();
    tap_ = nullptr;
}

void FakeMicrophoneEngine::stop() {
    halt();
}

// Display ids count from 1; a count of 0 gives an empty list, as on a machine without a display.
ShareableContent FakeSystemAudioService::shareableContent() {
    if (script_.contentError) throw PlatformError(*script_.contentError);
    ShareableContent content;
    for (int i = 0; i < script_.displays; ++i) {
        content.displays.push_back(Display{static_cast<std::uint32_t>(i + 1), 1920, 1080});
    }
    return content;
}

std::unique_ptr<CaptureStream> FakeSystemAudioService::makeStream(
    const ContentFilter&, const StreamConfiguration& configuration) {
    lastConfiguration = configuration;
    // The device is read for each new stream, so a later choice does not affect streams already
    // made.
    lastDevice = chosenDevice ? chosenDevice() : std::nullopt;
    // A missing device does not fail here: the error travels with the stream and is thrown by
    // startCapture.
    return std::make_unique<FakeCaptureStream>(script_, submitted,
                                               checkDevice ? checkDevice(lastDevice) : nullptr);
}

// Null means that the start may go ahead: no device was chosen, there is no list, or kind and name
// both match. An output device with the chosen name does not satisfy a microphone choice.
std::exception_ptr missingDevice(const Scenario& scenario, AudioDevice::Kind kind,
                                 const std::optional<std::string>& chosen) {
    if (!chosen || !scenario.devices) return nullptr;
    for (const auto& device : *scenario.devices) {
        if (device.kind == kind && device.name == *chosen) return nullptr;
    }
    const bool microphone = kind == AudioDevice::Kind::Microphone;
    return std::make_exception_ptr(PlatformError(
        (microphone ? "no microphone named \"" : "no output device named \"") + *chosen + "\"",
        microphone ? "no-microphone" : "no-system-audio-device"));
}

// scenario_ is declared first, and so built before the parts that refer to it. The callbacks
// capture this, so the object must stay at one address while the platform is in use.
FakePlatform::FakePlatform(Scenario scenario)
    : scenario_(std::move(scenario)),
      authorization_(scenario_),
      recognizer_(scenario_),
      systemAudio_(scenario_.systemAudio),
      platform_{authorization_,
                recognizer_,
                [this] {
                    // Runs when an engine is requested, so it sees the microphone chosen by then,
                    // not the one at construction.
                    return std::make_unique<FakeMicrophoneEngine>(
                        scenario_.microphone,
                        missingDevice(scenario_, AudioDevice::Kind::Microphone,
                                      platform_.microphoneDevice));
                },
                systemAudio_,
                [this] { return Locale::fromIdentifier(scenario_.currentLocale); },
                &makeAudioConverter} {
    systemAudio_.chosenDevice = [this] { return platform_.systemAudioDevice; };
    systemAudio_.checkDevice = [this](const std::optional<std::string>& device) {
        return missingDevice(scenario_, AudioDevice::Kind::System, device);
    };
    if (scenario_.devices || scenario_.devicesError) {
        platform_.listDevices = [this] {
            // A scripted listing error wins over a device list.
            if (scenario_.devicesError) {
                throw PlatformError(*scenario_.devicesError, "server-unreachable");
            }
            return scenario_.devices.value_or(std::vector<AudioDevice>{});
        };
    }
    if (const auto gain = scenario_.noiseSuppressorGain) {
        // The gain is copied into the callback, since the local it comes from ends with the
        // constructor.
        platform_.makeNoiseSuppressor = [gain = *gain](int rate) {
            return std::make_unique<ScalingNoiseSuppressor>(rate, gain);
        };
    }
}

}  // namespace kv::fake
