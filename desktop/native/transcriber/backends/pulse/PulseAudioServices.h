// Microphone and system-audio capture on a PulseAudio server (PipeWire's pulse server works the
// same), and the authorisation answer of a platform without a speech privacy control.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PulseRecorder.h"
#include "ports/AudioDevice.h"
#include "ports/Authorization.h"
#include "ports/MicrophoneEngine.h"
#include "ports/PlatformError.h"
#include "ports/SystemAudioService.h"

namespace kv {

// Linux has no speech-recognition privacy control: recognition is on-device and always allowed.
class LinuxAuthorization final : public Authorization {
  public:
    AuthorizationStatus requestAuthorization() override { return AuthorizationStatus::Authorized; }
};

// The largest buffer both captures hand on (a gap's silence comes in pieces this long; audio is
// handed on every kCollectPeriod).
inline constexpr std::uint32_t kCaptureBufferFrames = 4096;
// The most system-audio buffers waiting on their queue (about 3 s of collected audio) before the
// capture waits.
inline constexpr std::size_t kMaxQueuedBuffers = 100;

// A buffer in our format for samples in the server's; nothing for an unusable block.
std::shared_ptr<PCMBuffer> pcmBufferFromPulse(const void* data, size_t bytes,
                                              const pa_sample_spec& spec);

// The server's sources that are not monitors (microphones) and its sinks (system audio), the
// defaults marked. Throws PlatformError ("server-unreachable" without a server).
std::vector<AudioDevice> listPulseDevices();

// Before the first connection, on the only thread: libpulse's own messages (such as its shared
// memory set-up failing under a file-size limit) go to the system log instead of standard error,
// unless the user routed them already.
void routePulseLogging();

// The chosen source, or the default one, in its own format. The tap runs on the connection's
// event-loop thread.
class PulseMicrophoneEngine final : public MicrophoneEngine {
  public:
    // No source name: the default source, followed when it changes.
    explicit PulseMicrophoneEngine(std::optional<std::string> source = std::nullopt)
        : source_(std::move(source)) {}
    ~PulseMicrophoneEngine() override;

    // The default source's format; when the server cannot be reached, a stand-in format and
    // start() then reports why.
    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferSize, const AudioFormat& format, TapBlock tap) override;
    void setInterruptionHandler(InterruptionHandler handler) override {
        interruption_ = std::move(handler);
    }
    void prepare() override {}
    void start() override;
    void removeTap() override;
    void stop() override;

    // The sample format we record a source in: its own where we have a buffer type for it.
    static pa_sample_spec recordingFormat(const pa_sample_spec& device);

  private:
    PulseRecorder& recorder();

    std::optional<std::string> source_;
    std::unique_ptr<PulseRecorder> recorder_;
    std::uint32_t bufferFrames_ = kCaptureBufferFrames;
    TapBlock tap_;
    InterruptionHandler interruption_;
    std::optional<PlatformError> unreachable_;  // why the server could not be reached, once tried
};

// The monitor of the chosen sink, or of the default one, as 48 kHz mono float unless configured
// otherwise; the "displays" are the server's sinks.
class PulseSystemAudioService final : public SystemAudioService {
  public:
    // Asked at each new stream for the sink's name; none (or no function): the default sink,
    // followed when it changes.
    using SinkChoice = std::function<std::optional<std::string>()>;
    explicit PulseSystemAudioService(SinkChoice sink = nullptr) : sink_(std::move(sink)) {}

    ShareableContent shareableContent() override;
    std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration) override;

  private:
    SinkChoice sink_;
};

class PulseCaptureStream final : public CaptureStream {
  public:
    PulseCaptureStream(const StreamConfiguration& configuration,
                       std::optional<std::string> sink = std::nullopt);
    ~PulseCaptureStream() override;

    void addStreamOutput(StreamOutput& output, StreamOutputType type, TaskQueue& queue) override;
    void setInterruptionHandler(InterruptionHandler handler) override {
        interruption_ = std::move(handler);
    }
    void startCapture() override;
    void stopCapture(std::function<void(std::optional<std::string> error)> completion) override;

  private:
    StreamConfiguration configuration_;
    std::optional<std::string> sink_;
    StreamOutput* output_ = nullptr;
    TaskQueue* queue_ = nullptr;
    InterruptionHandler interruption_;
    std::unique_ptr<PulseRecorder> recorder_;
};

}  // namespace kv
