// A record stream on a PulseAudio (or PipeWire-pulse) server: the microphone records a source,
// the system audio a sink's monitor, either the one the user chose by name or the server's default,
// followed when it changes.
// One connection and one threaded main loop per recorder; every callback of the main loop, and so
// every delivery, runs on that loop's thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PulseConnection.h"
#include "audio/CaptureTimeline.h"
#include "ports/CaptureInterruption.h"

namespace kv {

// The longest pause between two reconnection attempts.
inline constexpr std::chrono::milliseconds kReconnectMaxInterval{1000};
// How often a recording checks that its audio flows, and fills a gap with silence as time passes.
inline constexpr std::chrono::milliseconds kWatchInterval{100};
// How long a running stream may send nothing before it counts as stalled: four of its fragment
// periods, within these bounds (a server sends at least one fragment per period).
inline constexpr std::chrono::milliseconds kStallMin{2000};
inline constexpr std::chrono::milliseconds kStallMax{4000};
// The most silence one watch hands on: a gap that opened at once (a sleep) is filled at 30 times
// real time, so that the consumers' queues stay short.
inline constexpr std::chrono::milliseconds kFillPerWatch{3000};

// How much audio the recorder collects before handing it on: downstream (conversion, meters,
// dump, queue, decoder) wakes up this often per capture instead of once per server piece of a few
// milliseconds, and a word's first samples wait at most this long for it. The record stream asks
// the server for fragments of this length too.
inline constexpr std::chrono::milliseconds kCollectPeriod{30};
// While a capture is quiet it collects up to a whole buffer (the tap's 4096 frames, 85 ms at
// 48 kHz) instead: each hand-on wakes the threads downstream (queue, decoder), a cost per buffer
// rather than per second of audio, and a channel is quiet for most of a meeting. Quiet: no
// sample above kQuietPeak (full scale 1.0: -50 dBFS) for kQuietHold. The first louder piece
// ends a long collection as soon as it holds kCollectPeriod, so a word's first samples wait no
// longer than with short buffers only; the hold outlasts the voice detector's 0.3 s of silence
// after speech, so an utterance's end is not held back either.
inline constexpr double kQuietPeak = 0.00316;
inline constexpr std::chrono::milliseconds kQuietHold{1000};

constexpr double seconds(std::chrono::milliseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

// Seconds on a clock that keeps running while the machine sleeps or the process is stopped.
double bootSeconds();

class PulseRecorder {
  public:
    enum class Follow { DefaultSource, DefaultSinkMonitor };
    // A block of interleaved samples in `spec`, valid only during the call, with when its first
    // sample was heard on the capture's timeline (seconds since processEpoch); `filled`: silence
    // standing in for audio the device never sent (a gap, a suspension, a sleep).
    using Delivery = std::function<void(const void* data, size_t bytes, const pa_sample_spec& spec,
                                        double heardAt, bool filled)>;
    // Chooses the stream's format for a device's own format.
    using FormatChoice = std::function<pa_sample_spec(const pa_sample_spec& device)>;

    // Connects to the server; throws PlatformError with the server's description. With a
    // `device` name, the recorder keeps to that source (or that sink's monitor) instead of the
    // default.
    PulseRecorder(const std::string& clientName, Follow follow, std::optional<std::string> device,
                  FormatChoice format, uint32_t bufferFrames);
    // Stops recording; no delivery runs or starts after it returns.
    ~PulseRecorder();
    PulseRecorder(const PulseRecorder&) = delete;
    PulseRecorder& operator=(const PulseRecorder&) = delete;

    // The format the stream would have on the current default device.
    pa_sample_spec currentFormat();
    // Records from the current default device until stop(), reopening the stream whenever the
    // default changes or the device goes away, and reconnecting when the server goes away or its
    // stream sends nothing for a few fragment periods. A chosen device that goes away is an
    // interruption until it is back. Audio missed is delivered as silence, as time passes and in
    // bounded steps, so the delivered samples keep time with the wall clock. Throws PlatformError
    // (no server: "server-unreachable"; no such device: "no-microphone" for a source,
    // "no-system-audio-device" for a sink; no access, no answer); nothing is delivered then.
    void start(Delivery deliver, InterruptionHandler interruption = {});
    // Ends recording and any reconnection; no delivery runs or starts after it returns. Safe to
    // call more than once.
    void stop();

  private:
    struct Target {
        std::string device;
        pa_sample_spec spec{};
        pa_channel_map map{};
    };
    struct Lookup;
    using LookupDone = std::function<void(std::optional<Target>, std::string whyNot)>;
    // With the loop locked. Finds the chosen or the current default device and calls `done` on
    // the loop's thread with it, or with why there is none. Cancelled lookups never call `done`.
    Lookup* lookupLocked(LookupDone done);
    // The next step of a lookup: the device of that name.
    pa_operation* describeLocked(Lookup* lookup, const char* name);
    // The PlatformError code of a device that is not there.
    const char* missingCode() const;
    void finishLookupLocked(Lookup* lookup, std::string whyNot);
    void cancelLookupsLocked();
    std::optional<Target> awaitLookupLocked(std::string& whyNot);
    void subscribeLocked();
    void openLocked(const Target& target);
    void closeStreamLocked();
    void reopenLocked();
    void onContextStateLocked();
    void connectionLostLocked(const std::string& why);
    void retryLocked();
    // Reports the interruption, once until audio flows again; hands on what was collected.
    void interruptedLocked(const std::string& why);
    // A stream that sends nothing, or audio that went missing: a fresh connection and stream.
    void restartLocked();
    void watchLocked();
    // The device of the stream was suspended (by the user, or idle) or resumed.
    void suspendedLocked(bool suspended);
    // While interrupted or suspended: silence up to shortly before `now`, at most kFillPerWatch
    // of it.
    void fillGapLocked(double now);
    // `backlog`: how much audio the stream still holds behind this piece, heard after it and
    // before now.
    void deliverLocked(const void* data, size_t bytes, const pa_sample_spec& spec, double backlog);
    // Places audio that arrived at `arrivedAt` on the timeline and hands it on.
    void placeLocked(const void* data, size_t bytes, const pa_sample_spec& spec, double arrivedAt);
    // Keeps audio that arrived while the gap before it is still being filled.
    void holdLocked(const void* data, size_t bytes, const pa_sample_spec& spec, double arrivedAt,
                    bool startsStream);
    // Hands on the audio held, as far as the silence before it has been filled.
    void releaseHeldLocked();
    void deliverSilenceLocked(size_t bytes, const pa_sample_spec& spec, double heardAt);
    // Hands on what was collected of the current buffer, if anything.
    void flushLocked();
    // The frames a buffer is handed on at: kCollectPeriod at the stream's rate, at most
    // bufferFrames_.
    uint32_t collectFrames(const pa_sample_spec& spec) const;
    // Whether any sample of a piece lies above kQuietPeak; a format we cannot read counts as loud.
    static bool loud(const void* data, size_t bytes, const pa_sample_spec& spec);
    // Calls deliver_, counting how long the consumers held the loop up.
    void handOnLocked(const void* data, size_t bytes, const pa_sample_spec& spec, double heardAt,
                      bool filled = false);
    static void onRead(pa_stream* stream, size_t bytes, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onSuspended(pa_stream* stream, void* self);
    static void onServerEvent(pa_context* context, pa_subscription_event_type_t type,
                              uint32_t index, void* self);

    PulseConnection connection_;
    Follow follow_;
    std::optional<std::string> chosen_;  // the device the user named; none: the default
    FormatChoice format_;
    uint32_t bufferFrames_;
    Delivery deliver_;  // set while recording; read on the loop's thread
    InterruptionHandler interruption_;
    pa_stream* stream_ = nullptr;
    std::string device_;
    std::vector<std::unique_ptr<Lookup>> lookups_;
    bool recording_ = false;
    bool reopenQueued_ = false;
    // No buffer of the current stream delivered yet, or none since its device was resumed: the
    // next one follows a gap.
    bool freshStream_ = false;
    bool interrupted_ = false;  // the server went away; cleared at the first buffer after it
    // The timeline rests on the first stream alone, never interrupted: while young, a late anchor
    // is mended in full (CaptureTimeline::staleFrames).
    bool settling_ = true;
    std::chrono::milliseconds retryDelay_{0};
    std::unique_ptr<PulseConnection::Timer> retryTimer_;
    std::unique_ptr<PulseConnection::Timer> answerTimer_;  // a reconnection that stalls
    std::unique_ptr<PulseConnection::Timer> watchTimer_;
    // On the boot clock, which also runs while the machine or this process is suspended.
    double lastWatch_ = 0;
    double lastAudio_ = 0;  // the last piece from the server, or the stream becoming ready
    double stallAfter_ = std::chrono::duration<double>(kStallMin).count();
    // A suspended device sends nothing, so its silence is filled as time passes; one suspended
    // longer than stallAfter_ is an interruption until its audio flows again.
    bool suspended_ = false;
    double suspendedAt_ = 0;
    double suspendedFrom_ = 0;  // where the timeline stood then
    // When the memory freed after a gap's silence went through is handed back to the system.
    std::optional<double> trimAt_;
    bool discarding_ = false;                 // what the stream holds was rendered before a wake-up
    double gapSeconds_ = 0;                   // silence handed on since the interruption
    std::optional<pa_sample_spec> lastSpec_;  // the format of the last audio handed on
    std::optional<pa_sample_spec> streamSpec_;  // the current stream's format, once it is ready
    CaptureTimeline clock_;
    std::vector<std::byte> silence_;
    // Audio heard after a sleep, waiting for the silence that stands for the sleep to be handed
    // on first; no more than kHoldSeconds of it.
    struct Held {
        double arrivedAt = 0;
        pa_sample_spec spec{};
        std::vector<std::byte> bytes;
        bool hole = false;          // the server's hole in its buffer: silence of bytes.size()
        bool startsStream = false;  // silence may be owed before it

        double duration() const {
            const size_t frameBytes = pa_frame_size(&spec);
            return frameBytes == 0 ? 0.0
                                   : static_cast<double>(bytes.size() / frameBytes) / spec.rate;
        }
    };
    std::deque<Held> held_;
    // How long deliveries held this loop up, as far as the stream has not caught up since.
    double heldUpSeconds_ = 0;
    double heldSeconds_ = 0;
    // The server sends a record stream's audio as the device renders it, in pieces of a few
    // milliseconds whatever the fragment size asked for; they are collected into buffers of
    // kCollectPeriod (never more than bufferFrames_), so that everything downstream wakes up per
    // buffer, not per piece.
    std::vector<std::byte> collected_;
    pa_sample_spec collectedSpec_{};
    double collectedAt_ = 0;           // where the first collected sample was heard
    std::optional<double> loudUntil_;  // the timeline's time up to which the capture counts as loud
    bool handedOn_ = false;            // a buffer of audio was handed on
};

// The lookup of the current default device runs as a chain of server callbacks, so that the
// loop's own thread can follow a change without ever waiting on itself. The recorder owns every
// lookup in flight, so a connection that drops their answers leaks nothing.
struct PulseRecorder::Lookup {
    PulseRecorder* recorder;
    LookupDone done;
    std::optional<Target> found;
    pa_operation* pending = nullptr;

    void follow(pa_operation* next) {
        if (pending != nullptr) pa_operation_unref(pending);
        pending = next;
    }
};

}  // namespace kv
