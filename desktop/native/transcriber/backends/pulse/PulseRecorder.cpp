#include "PulseRecorder.h"

#include <time.h>

#include <algorithm>

#include "ports/PlatformError.h"

namespace kv {
namespace {

bool streamSettled(pa_stream_state_t state) {
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
}

constexpr std::chrono::milliseconds kFirstRetry{100};

}  // namespace

double bootSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

PulseRecorder::PulseRecorder(const std::string& clientName, Follow follow,
                             std::optional<std::string> device, FormatChoice format,
                             uint32_t bufferFrames)
    : connection_(clientName),
      follow_(follow),
      chosen_(std::move(device)),
      format_(std::move(format)),
      bufferFrames_(bufferFrames) {
    LoopLock lock(connection_.loop());
    retryTimer_ = connection_.makeTimerLocked([this] { retryLocked(); });
    answerTimer_ = connection_.makeTimerLocked(
        [this] { connectionLostLocked("no answer within " + secondsText(kServerAnswerTimeout)); });
    watchTimer_ = connection_.makeTimerLocked([this] { watchLocked(); });
    connection_.setStateHandlerLocked([this] { onContextStateLocked(); });
    try {
        subscribeLocked();
    } catch (const PlatformError&) {
        connection_.setStateHandlerLocked(nullptr);
        retryTimer_.reset();
        answerTimer_.reset();
        watchTimer_.reset();
        throw;
    }
}

PulseRecorder::~PulseRecorder() {
    stop();
    LoopLock lock(connection_.loop());
    connection_.setStateHandlerLocked(nullptr);
    retryTimer_.reset();
    answerTimer_.reset();
    watchTimer_.reset();
}

void PulseRecorder::subscribeLocked() {
    pa_context* context = connection_.context();
    pa_context_set_subscribe_callback(context, &PulseRecorder::onServerEvent, this);
    auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK);
    pa_operation* operation = pa_context_subscribe(
        context, mask,
        [](pa_context*, int, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        connection_.loop());
    if (recording_) {
        // On the loop's thread after a reconnection: nothing may wait here.
        if (operation != nullptr) pa_operation_unref(operation);
        return;
    }
    connection_.awaitLocked(operation, "subscribing to server events");
}

pa_sample_spec PulseRecorder::currentFormat() {
    LoopLock lock(connection_.loop());
    std::string whyNot;
    auto target = awaitLookupLocked(whyNot);
    if (!target) throw PlatformError("audio server: " + whyNot, missingCode());
    return format_(target->spec);
}

void PulseRecorder::start(Delivery deliver, InterruptionHandler interruption) {
    LoopLock lock(connection_.loop());
    std::string whyNot;
    auto target = awaitLookupLocked(whyNot);
    if (!target) throw PlatformError("audio server: " + whyNot, missingCode());
    deliver_ = std::move(deliver);
    interruption_ = std::move(interruption);
    openLocked(*target);
    std::string failure;
    try {
        connection_.waitLocked(
            [this] { return stream_ == nullptr || streamSettled(pa_stream_get_state(stream_)); },
            "opening " + target->device);
        if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            failure = "audio server: recording from " + target->device +
                      " failed: " + connection_.lastError();
        }
    } catch (const PlatformError& error) {
        failure = error.what();
    }
    if (!failure.empty()) {
        deliver_ = nullptr;
        interruption_ = nullptr;
        closeStreamLocked();
        throw PlatformError(failure);
    }
    recording_ = true;
    lastWatch_ = bootSeconds();
    lastAudio_ = lastWatch_;
    connection_.armLocked(*watchTimer_, kWatchInterval);
}

void PulseRecorder::stop() {
    LoopLock lock(connection_.loop());
    recording_ = false;
    flushLocked();  // the tail of the last buffer is audio the host was listening to
    held_.clear();  // behind silence not handed on yet: it would come after the stop
    heldSeconds_ = 0;
    deliver_ = nullptr;
    interruption_ = nullptr;
    connection_.cancelLocked(*retryTimer_);
    connection_.cancelLocked(*answerTimer_);
    connection_.cancelLocked(*watchTimer_);
    cancelLookupsLocked();
    closeStreamLocked();
    discarding_ = false;
}

void PulseRecorder::openLocked(const Target& target) {
    pa_sample_spec spec = format_(target.spec);
    pa_channel_map map = target.map;
    if (spec.channels != target.spec.channels) {
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    stream_ = pa_stream_new(connection_.context(), "capture", &spec, &map);
    if (stream_ == nullptr) return;
    device_ = target.device;
    freshStream_ = true;
    if (clock_.next()) settling_ = false;
    pa_stream_set_state_callback(stream_, &PulseRecorder::onStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseRecorder::onRead, this);
    pa_stream_set_suspended_callback(stream_, &PulseRecorder::onSuspended, this);
    // The server's default fragment is seconds long; ask for one collected buffer at a time.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(collectFrames(spec) * pa_frame_size(&spec));
    // DONT_MOVE: the server kills the stream when its device goes away instead of moving it
    // somewhere we did not choose; we then follow the new default ourselves.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, target.device.c_str(), &attr, flags) < 0) {
        closeStreamLocked();
    }
}

void PulseRecorder::closeStreamLocked() {
    flushLocked();
    suspended_ = false;  // a new stream learns its device's state for itself
    streamSpec_.reset();
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    device_.clear();
    discarding_ = false;
}

void PulseRecorder::reopenLocked() {
    if (!recording_ || reopenQueued_) return;
    if (pa_context_get_state(connection_.context()) != PA_CONTEXT_READY) return;
    reopenQueued_ = true;
    lookupLocked([this](std::optional<Target> target, std::string whyNot) {
        reopenQueued_ = false;
        if (!recording_) return;
        if (!target) {
            // The chosen device went away (unplugged): silence until it is back, never another
            // device. A lost connection is reported by the connection's own state.
            if (chosen_ && pa_context_get_state(connection_.context()) == PA_CONTEXT_READY) {
                closeStreamLocked();
                interruptedLocked(
                    (follow_ == Follow::DefaultSource ? "the source \"" : "the sink \"") +
                    *chosen_ + "\" went away (" + whyNot + ")");
            }
            return;
        }
        const bool alive = stream_ != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
        if (alive && target->device == device_) return;
        closeStreamLocked();
        openLocked(*target);
    });
}

void PulseRecorder::onContextStateLocked() {
    if (!recording_) return;  // start-up waits see the state themselves
    const pa_context_state_t state = pa_context_get_state(connection_.context());
    if (state == PA_CONTEXT_READY) {
        if (interrupted_) {
            subscribeLocked();
            reopenLocked();
        }
        return;
    }
    if (!PA_CONTEXT_IS_GOOD(state)) connectionLostLocked(connection_.lastError());
}

void PulseRecorder::connectionLostLocked(const std::string& why) {
    cancelLookupsLocked();
    closeStreamLocked();
    connection_.cancelLocked(*answerTimer_);
    if (!recording_) return;
    if (!interrupted_) retryDelay_ = std::chrono::milliseconds(0);
    interruptedLocked("the audio server went away (" + why + ")");
    retryDelay_ = std::clamp(retryDelay_ * 2, kFirstRetry, kReconnectMaxInterval);
    connection_.armLocked(*retryTimer_, retryDelay_);
}

void PulseRecorder::interruptedLocked(const std::string& why) {
    flushLocked();
    if (interrupted_) return;
    interrupted_ = true;
    settling_ = false;
    gapSeconds_ = 0;
    if (interruption_) interruption_({CaptureInterruption::Kind::Interrupted, why, 0.0});
}

void PulseRecorder::restartLocked() {
    if (!recording_) return;
    cancelLookupsLocked();
    closeStreamLocked();
    connection_.cancelLocked(*answerTimer_);
    connection_.cancelLocked(*retryTimer_);
    retryDelay_ = std::chrono::milliseconds(0);
    // At once: a server that still does not answer is given up on after kServerAnswerTimeout and
    // retried like one that went away.
    retryLocked();
}

void PulseRecorder::retryLocked() {
    if (!recording_) return;
    if (!connection_.reconnectLocked()) {
        connectionLostLocked(connection_.lastError());
        return;
    }
    // A server that accepts but never answers (frozen, overloaded) is given up on and retried.
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(connection_.context())))
        connection_.armLocked(*answerTimer_, kServerAnswerTimeout);
}

void PulseRecorder::onRead(pa_stream* stream, size_t readable, void* data) {
    auto* self = static_cast<PulseRecorder*>(data);
    // Every libpulse call checks for a fork with a system call, and pieces come every few
    // milliseconds: the format is the one the stream was made ready with, and the readable size
    // the one the callback is given, counted down.
    if (!self->streamSpec_) self->streamSpec_ = *pa_stream_get_sample_spec(stream);
    const pa_sample_spec* spec = &*self->streamSpec_;
    const auto perSecond = static_cast<double>(pa_bytes_per_second(spec));
    while (readable > 0 && readable != static_cast<size_t>(-1)) {
        const void* samples = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) break;
        // A loop that ran late finds several pieces waiting; only the newest ends about now.
        const size_t behind = readable > bytes ? readable - bytes : 0;
        // A hole (no samples) is audio the server does not have; the timeline's gap rules fill it.
        if (samples != nullptr && !self->discarding_ && perSecond > 0) {
            self->deliverLocked(samples, bytes, *spec, static_cast<double>(behind) / perSecond);
        }
        pa_stream_drop(stream);
        readable = behind;
    }
    self->discarding_ = false;
}

void PulseRecorder::onStreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseRecorder*>(data);
    if (pa_stream_get_state(stream) == PA_STREAM_READY) {
        self->streamSpec_ = *pa_stream_get_sample_spec(stream);
        // The server sends at least one fragment per period; a few periods without one is a
        // stall. The window starts now.
        self->lastAudio_ = bootSeconds();
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
        const size_t perSecond = pa_bytes_per_second(pa_stream_get_sample_spec(stream));
        const double period =
            attr != nullptr && perSecond > 0
                ? static_cast<double>(attr->fragsize) / static_cast<double>(perSecond)
                : 0.0;
        self->stallAfter_ = std::clamp(4 * period, seconds(kStallMin), seconds(kStallMax));
        // A device the user suspended stays so for a stream connected to it.
        self->suspendedLocked(pa_stream_is_suspended(stream) == 1);
    }
    // A stream whose device went away fails; the server's events about that (removal, a new
    // default) reopen it, so a failure alone never loops on a device that refuses us.
    pa_threaded_mainloop_signal(self->connection_.loop(), 0);
}

void PulseRecorder::onSuspended(pa_stream* stream, void* data) {
    static_cast<PulseRecorder*>(data)->suspendedLocked(pa_stream_is_suspended(stream) == 1);
}

void PulseRecorder::suspendedLocked(bool suspended) {
    if (suspended == suspended_) return;
    suspended_ = suspended;
    // The first audio after the resume was heard the suspension's length after the last audio
    // before it: it starts a new run of the timeline, after the silence owed.
    freshStream_ = true;
    if (!suspended) {
        lastAudio_ = bootSeconds();  // the stall window starts at the resume
        return;
    }
    flushLocked();
    settling_ = false;
    suspendedAt_ = bootSeconds();
    suspendedFrom_ = clock_.next().value_or(0.0);
}

void PulseRecorder::onServerEvent(pa_context*, pa_subscription_event_type_t type, uint32_t,
                                  void* data) {
    auto* self = static_cast<PulseRecorder*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A new default device shows as a server change; a vanished one as a removal; a chosen one
    // plugged back in as a new device.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
        (kind == PA_SUBSCRIPTION_EVENT_REMOVE && facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) ||
        (self->chosen_ && kind == PA_SUBSCRIPTION_EVENT_NEW)) {
        self->reopenLocked();
    }
}

}  // namespace kv
