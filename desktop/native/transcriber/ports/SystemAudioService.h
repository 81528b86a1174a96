#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureInterruption.h"
#include "TaskQueue.h"
#include "audio/AudioBuffer.h"
#include "audio/AudioFormat.h"

namespace kv {

struct Display {
    std::uint32_t displayID = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ShareableContent {
    std::vector<Display> displays;
};

// What to capture: a whole display, minus the listed applications, plus the listed windows.
struct ContentFilter {
    Display display;
    std::vector<std::string> excludedApplications;
    std::vector<std::uint32_t> exceptedWindows;
};

struct StreamConfiguration {
    bool capturesAudio = false;
    bool excludesCurrentProcessAudio = false;
    int sampleRate = 48000;
    int channelCount = 2;
    int width = 0;                    // pixels
    int height = 0;                   // pixels
    double minimumFrameInterval = 0;  // seconds
};

enum class StreamOutputType { Screen = 0, Audio = 1, Microphone = 2 };

class StreamOutput {
  public:
    virtual ~StreamOutput() = default;
    // Runs on the serial queue given to addStreamOutput, one call at a time.
    virtual void didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) = 0;
};

// One capture stream. Its operations are called from the run sequence's thread.
class CaptureStream {
  public:
    // Destruction stops delivery: after it returns, nothing more is submitted to the queue.
    virtual ~CaptureStream() = default;
    // Registers `output` for `type`; samples are then delivered by submitting calls of
    // output.didOutputSampleBuffer to `queue`. Both must outlive the stream. Throws PlatformError.
    virtual void addStreamOutput(StreamOutput& output, StreamOutputType type, TaskQueue& queue) = 0;
    // Optional: told when the service goes away and comes back. Set before startCapture.
    virtual void setInterruptionHandler(InterruptionHandler) {}
    // Returns once capture runs. Throws PlatformError.
    virtual void startCapture() = 0;
    // Asks the stream to stop and returns without waiting; the completion runs once, on any
    // thread, with an error description or nothing. Buffers already submitted may still run.
    virtual void stopCapture(std::function<void(std::optional<std::string> error)> completion) = 0;
};

// The system's mixed audio output (what the computer plays).
class SystemAudioService {
  public:
    virtual ~SystemAudioService() = default;
    // The displays that can be captured, possibly none. Blocks the run sequence's thread; throws
    // PlatformError, for instance when capture access is refused.
    virtual ShareableContent shareableContent() = 0;
    virtual std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration) = 0;
};

}  // namespace kv
