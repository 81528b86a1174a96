// Microphone and system-audio capture on a PulseAudio server (PipeWire's pulse server works the
// same), and the authorisation answer of a platform without a speech privacy control.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "PulseRecorder.h"
#include "platform/Authorization.h"
#include "platform/MicrophoneEngine.h"
#include "platform/SystemAudioService.h"

namespace kv {

// Linux has no speech-recognition privacy control: recognition is on-device and always allowed.
class LinuxAuthorization final : public Authorization {
  public:
    AuthorizationStatus requestAuthorization() override { return AuthorizationStatus::Authorized; }
};

// The buffer shape both captures ask the server for.
inline constexpr std::uint32_t kCaptureBufferFrames = 4096;
// The most system-audio buffers waiting on their queue (about 3 s) before the capture waits.
inline constexpr std::size_t kMaxQueuedBuffers = 32;

// A buffer in our format for samples in the server's; nothing for an unusable block.
std::shared_ptr<PCMBuffer> pcmBufferFromPulse(const void* data, size_t bytes,
                                              const pa_sample_spec& spec);

// The default source in its own format. The tap runs on the connection's event-loop thread.
class PulseMicrophoneEngine final : public MicrophoneEngine {
  public:
    PulseMicrophoneEngine() = default;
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

    std::unique_ptr<PulseRecorder> recorder_;
    std::uint32_t bufferFrames_ = kCaptureBufferFrames;
    TapBlock tap_;
    InterruptionHandler interruption_;
    std::optional<std::string> unreachable_;  // why the server could not be reached, once tried
};

// The monitor of the default sink, as 48 kHz mono float unless configured otherwise; the
// "displays" are the server's sinks.
class PulseSystemAudioService final : public SystemAudioService {
  public:
    ShareableContent shareableContent() override;
    std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration) override;
};

class PulseCaptureStream final : public CaptureStream {
  public:
    explicit PulseCaptureStream(const StreamConfiguration& configuration);
    ~PulseCaptureStream() override;

    void addStreamOutput(StreamOutput& output, StreamOutputType type, TaskQueue& queue) override;
    void setInterruptionHandler(InterruptionHandler handler) override {
        interruption_ = std::move(handler);
    }
    void startCapture() override;
    void stopCapture(std::function<void(std::optional<std::string> error)> completion) override;

  private:
    StreamConfiguration configuration_;
    StreamOutput* output_ = nullptr;
    TaskQueue* queue_ = nullptr;
    InterruptionHandler interruption_;
    std::unique_ptr<PulseRecorder> recorder_;
};

}  // namespace kv
