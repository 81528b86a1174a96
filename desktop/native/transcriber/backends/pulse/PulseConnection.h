// One connection to a PulseAudio server with the threaded main loop that serves it, and what its
// users share: the loop's lock as a scope, the server's words for a failure, a duration in words.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// How long any step waits for the server before it counts as not answering.
inline constexpr std::chrono::milliseconds kServerAnswerTimeout{4000};

// Holds the loop's lock for a scope on the owner's thread.
class LoopLock {
  public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pa_threaded_mainloop* loop_;
};

// The server's description of the context's last error ("not connected" without a context).
std::string errorText(pa_context* context);
// A duration as the events word it: "4 s", "2.5 s".
std::string secondsText(std::chrono::milliseconds duration);

// A connection to the server, with the main loop that serves it. Blocking operations are for the
// owner's thread, not the loop's; each ends when the server answers, when the connection fails,
// or after kServerAnswerTimeout.
// Drops this process's page mappings of the audio servers' shared memory pools. The server hands
// audio on in its pool's blocks, and after a burst (a wake-up) it cycles through many of them: each
// page read once stays counted as this process's resident memory. Mapped again on the next read, so
// nothing is lost. Any recorder may call it as often as it likes: it does the work at most every
// half second for the whole process, whose mappings it covers at once.
void releaseSharedPoolPages();

class PulseConnection {
  public:
    // Connects; throws PlatformError (code "server-unreachable") naming the server address tried
    // and why it could not be reached.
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
        std::string description;
        bool monitor = false;  // sources only: the monitor of a sink
    };
    // Each throws PlatformError when the server does not answer.
    std::vector<Device> sinks();
    std::vector<Device> sources();
    // The default sink's and source's names; empty when there is none.
    struct Defaults {
        std::string sink;
        std::string source;
    };
    Defaults defaults();

    // The server's description of the context's last error.
    std::string lastError() const;

    // With the loop locked, on the owner's thread: waits until `done` holds. Throws PlatformError
    // (code "server-unreachable") naming `what` when the connection fails or the server does not
    // answer in time.
    void waitLocked(const std::function<bool()>& done, const std::string& what);
    // Waits for an operation and releases it; a late answer is cancelled.
    void awaitLocked(pa_operation* operation, const std::string& what);

    // With the loop locked: drops the current context and starts connecting a fresh one; its
    // state changes reach the handler on the loop's thread. False when it failed at once.
    bool reconnectLocked();
    // Runs on the loop's thread at every state change of the current context.
    void setStateHandlerLocked(std::function<void()> handler) {
        stateHandler_ = std::move(handler);
    }

    // With the loop locked: runs `action` on the loop's thread after `delay`, unless cancelled
    // (or re-armed) first. One timer per slot.
    struct Timer;
    std::unique_ptr<Timer> makeTimerLocked(std::function<void()> action);
    void armLocked(Timer& timer, std::chrono::milliseconds delay);
    void cancelLocked(Timer& timer);

  private:
    std::string serverLocked() const;
    std::string unreachableLocked() const;
    bool connectLocked();
    void dropContextLocked();
    void release();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::function<void()> stateHandler_;
};

// A timer slot on the loop; its event goes with it.
struct PulseConnection::Timer {
    pa_mainloop_api* api = nullptr;
    pa_time_event* event = nullptr;
    std::function<void()> action;

    ~Timer() {
        if (event != nullptr) api->time_free(event);
    }
};

}  // namespace kv
