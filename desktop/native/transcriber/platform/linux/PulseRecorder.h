// A record stream on a PulseAudio (or PipeWire-pulse) server that follows the server's default
// device: the default source for the microphone, the monitor of the default sink for system audio.
// One connection and one threaded main loop per recorder; every callback of the main loop, and so
// every delivery, runs on that loop's thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// A connection to the server, with the main loop that serves it. Operations block the caller
// until the server answers; they are for the owner's thread, not the loop's.
class PulseConnection {
  public:
    // Connects; throws PlatformError with the server's description of the failure.
    explicit PulseConnection(const std::string& clientName);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    struct Device {
        uint32_t index = 0;
        std::string name;
        std::string monitorSource;  // sinks only
        pa_sample_spec spec{};
        pa_channel_map map{};
    };
    // Throws PlatformError when the server does not answer.
    std::vector<Device> sinks();

    // The server's description of the context's last error.
    std::string lastError() const;

  private:
    void release();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

class PulseRecorder {
  public:
    enum class Follow { DefaultSource, DefaultSinkMonitor };
    // A block of interleaved samples in `spec`, straight from the server's buffer: valid only
    // during the call.
    using Delivery =
        std::function<void(const void* data, size_t bytes, const pa_sample_spec& spec)>;
    // Chooses the stream's format for a device's own format.
    using FormatChoice = std::function<pa_sample_spec(const pa_sample_spec& device)>;

    // Connects to the server; throws PlatformError with the server's description.
    PulseRecorder(const std::string& clientName, Follow follow, FormatChoice format,
                  uint32_t bufferFrames);
    // Stops recording; no delivery runs or starts after it returns.
    ~PulseRecorder();
    PulseRecorder(const PulseRecorder&) = delete;
    PulseRecorder& operator=(const PulseRecorder&) = delete;

    // The format the stream would have on the current default device.
    pa_sample_spec currentFormat();
    // Records from the current default device until stop(), reopening the stream whenever the
    // default changes or the device goes away. Throws PlatformError (no server, no device, no
    // access); nothing is delivered then.
    void start(Delivery deliver);
    // Ends recording; no delivery runs or starts after it returns. Safe to call more than once.
    void stop();

  private:
    struct Target {
        std::string device;
        pa_sample_spec spec{};
        pa_channel_map map{};
    };
    struct Lookup;
    // With the loop locked. Finds the current default device and calls `done` on the loop's
    // thread with it, or with why there is none.
    void lookupLocked(std::function<void(std::optional<Target>, std::string whyNot)> done);
    std::optional<Target> awaitLookupLocked(std::string& whyNot);
    void openLocked(const Target& target);
    void closeStreamLocked();
    void reopenLocked();
    static void onRead(pa_stream* stream, size_t bytes, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onServerEvent(pa_context* context, pa_subscription_event_type_t type,
                              uint32_t index, void* self);

    PulseConnection connection_;
    Follow follow_;
    FormatChoice format_;
    uint32_t bufferFrames_;
    Delivery deliver_;  // set while recording; read on the loop's thread
    pa_stream* stream_ = nullptr;
    std::string device_;
    bool recording_ = false;
    bool reopenQueued_ = false;
};

}  // namespace kv
