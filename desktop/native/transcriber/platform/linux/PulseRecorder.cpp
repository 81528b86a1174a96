#include "PulseRecorder.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "audio/ProcessClock.h"
#include "platform/PlatformError.h"

namespace kv {
namespace {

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

bool streamSettled(pa_stream_state_t state) {
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
}

std::string errorText(pa_context* context) {
    return context == nullptr ? "not connected" : pa_strerror(pa_context_errno(context));
}

std::string secondsText(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    return std::to_string(ms / 1000) +
           (ms % 1000 != 0 ? "." + std::to_string(ms % 1000 / 100) : "") + " s";
}

timeval after(std::chrono::milliseconds delay) {
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(delay.count()) * PA_USEC_PER_MSEC);
    return when;
}

constexpr std::chrono::milliseconds kFirstRetry{100};

double seconds(std::chrono::milliseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

// Seconds on a clock that keeps running while the machine sleeps or the process is stopped.
double bootSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A watch that comes this late says the loop itself did not run (starved or stopped), not that
// the server is silent; the stream then gets a fresh window.
constexpr double kLateWatchSeconds = 1.0;
// The gap is filled up to this long before now: a new stream's first audio, heard before it
// arrived, must never land on silence already handed on.
constexpr double kFillMarginSeconds = 0.2;

// No audio can have been heard after it arrived. A server that resumes (after a freeze, a sleep)
// first sends what it rendered catching up, faster than real time: audio that would be placed
// more than this after now is stale, and dropped.
constexpr double kAheadSlackSeconds = 0.05;
// Audio that arrives more than this after where the timeline stands went missing (a sleep): more
// than a loop held up by a busy machine ever falls behind, and such a loop's audio is still in the
// server's buffer.
constexpr double kMissingSeconds = 5.0;

std::uint64_t fillLimitFrames(const pa_sample_spec& spec) {
    return static_cast<std::uint64_t>(seconds(kFillPerWatch) * spec.rate);
}

}  // namespace

struct PulseConnection::Timer {
    pa_mainloop_api* api = nullptr;
    pa_time_event* event = nullptr;
    std::function<void()> action;

    ~Timer() {
        if (event != nullptr) api->time_free(event);
    }
};

PulseConnection::PulseConnection(const std::string& clientName) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) throw PlatformError("the audio server's event loop could not be created");
    pa_threaded_mainloop_set_name(loop_, clientName.c_str());
    std::string failure;
    {
        LoopLock lock(loop_);
        if (!connectLocked() || pa_threaded_mainloop_start(loop_) < 0) {
            failure = "audio server: " + lastError();
        } else {
            try {
                waitLocked([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                           "connecting");
            } catch (const PlatformError& error) {
                failure = error.what();
            }
        }
    }
    if (!failure.empty()) {
        release();
        throw PlatformError(failure);
    }
}

PulseConnection::~PulseConnection() {
    release();
}

bool PulseConnection::connectLocked() {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "KestravaTranscriber");
    if (context_ == nullptr) return false;
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* data) {
            auto* self = static_cast<PulseConnection*>(data);
            pa_threaded_mainloop_signal(self->loop_, 0);
            if (self->stateHandler_) self->stateHandler_();
        },
        this);
    // Never spawn a server of our own: no server is an error the user should see.
    return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

bool PulseConnection::reconnectLocked() {
    dropContextLocked();
    return connectLocked();
}

void PulseConnection::dropContextLocked() {
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void PulseConnection::release() {
    if (loop_ == nullptr) return;
    {
        LoopLock lock(loop_);
        dropContextLocked();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

std::string PulseConnection::lastError() const {
    return errorText(context_);
}

void PulseConnection::waitLocked(const std::function<bool()>& done, const std::string& what) {
    struct Expiry {
        pa_threaded_mainloop* loop;
        bool expired = false;
    } expiry{loop_};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    const timeval deadline = after(kServerAnswerTimeout);
    pa_time_event* timer = api->time_new(
        api, &deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            auto* e = static_cast<Expiry*>(data);
            e->expired = true;
            pa_threaded_mainloop_signal(e->loop, 0);
        },
        &expiry);
    std::string failure;
    for (;;) {
        if (context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            failure = "audio server: " + lastError() + " (" + what + ")";
            break;
        }
        if (done()) break;
        if (expiry.expired) {
            failure = "audio server: no answer within " + secondsText(kServerAnswerTimeout) + " (" +
                      what + ")";
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    api->time_free(timer);
    if (!failure.empty()) throw PlatformError(failure);
}

void PulseConnection::awaitLocked(pa_operation* operation, const std::string& what) {
    if (operation == nullptr)
        throw PlatformError("audio server: " + lastError() + " (" + what + ")");
    try {
        waitLocked(
            [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
            what);
    } catch (const PlatformError&) {
        // The callback refers to the caller's frame: it must never run now.
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
        throw;
    }
    pa_operation_unref(operation);
}

std::unique_ptr<PulseConnection::Timer> PulseConnection::makeTimerLocked(
    std::function<void()> action) {
    auto timer = std::make_unique<Timer>();
    timer->api = pa_threaded_mainloop_get_api(loop_);
    timer->action = std::move(action);
    const timeval now = after(std::chrono::milliseconds(0));
    timer->event = timer->api->time_new(
        timer->api, &now,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            static_cast<Timer*>(data)->action();
        },
        timer.get());
    timer->api->time_restart(timer->event, nullptr);  // disarmed until armLocked
    return timer;
}

void PulseConnection::armLocked(Timer& timer, std::chrono::milliseconds delay) {
    const timeval when = after(delay);
    timer.api->time_restart(timer.event, &when);
}

void PulseConnection::cancelLocked(Timer& timer) {
    timer.api->time_restart(timer.event, nullptr);
}

std::vector<PulseConnection::Device> PulseConnection::sinks() {
    struct Query {
        pa_threaded_mainloop* loop;
        std::vector<Device> found;
    } query{loop_, {}};
    LoopLock lock(loop_);
    awaitLocked(pa_context_get_sink_info_list(
                    context_,
                    [](pa_context*, const pa_sink_info* info, int, void* data) {
                        auto* q = static_cast<Query*>(data);
                        if (info != nullptr) {
                            q->found.push_back({info->index, info->name, info->monitor_source_name,
                                                info->sample_spec, info->channel_map});
                        }
                        pa_threaded_mainloop_signal(q->loop, 0);
                    },
                    &query),
                "listing sinks");
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        throw PlatformError("audio server: " + lastError() + " (listing sinks)");
    }
    return query.found;
}

PulseRecorder::PulseRecorder(const std::string& clientName, Follow follow, FormatChoice format,
                             uint32_t bufferFrames)
    : connection_(clientName),
      follow_(follow),
      format_(std::move(format)),
      bufferFrames_(bufferFrames) {
    LoopLock lock(connection_.loop());
    retryTimer_ = connection_.makeTimerLocked([this] { retryLocked(); });
    answerTimer_ = connection_.makeTimerLocked(
        [this] { connectionLostLocked("no answer within " + secondsText(kServerAnswerTimeout)); });
    watchTimer_ = connection_.makeTimerLocked([this] { watchLocked(); });
    restartTimer_ = connection_.makeTimerLocked([this] { restartLocked(); });
    connection_.setStateHandlerLocked([this] { onContextStateLocked(); });
    try {
        subscribeLocked();
    } catch (const PlatformError&) {
        connection_.setStateHandlerLocked(nullptr);
        retryTimer_.reset();
        answerTimer_.reset();
        watchTimer_.reset();
        restartTimer_.reset();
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
    restartTimer_.reset();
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

PulseRecorder::Lookup* PulseRecorder::lookupLocked(LookupDone done) {
    lookups_.push_back(std::make_unique<Lookup>(Lookup{this, std::move(done), std::nullopt}));
    Lookup* lookup = lookups_.back().get();
    pa_operation* operation = pa_context_get_server_info(
        connection_.context(),
        [](pa_context* context, const pa_server_info* info, void* data) {
            auto* l = static_cast<Lookup*>(data);
            PulseRecorder* self = l->recorder;
            const bool source = self->follow_ == Follow::DefaultSource;
            const char* name = info == nullptr ? nullptr
                               : source        ? info->default_source_name
                                               : info->default_sink_name;
            if (name == nullptr || *name == '\0') {
                self->finishLookupLocked(l, source ? "the audio server has no default source"
                                                   : "the audio server has no default sink");
                return;
            }
            pa_operation* next = nullptr;
            if (source) {
                next = pa_context_get_source_info_by_name(
                    context, name,
                    [](pa_context* c, const pa_source_info* i, int eol, void* d) {
                        auto* lk = static_cast<Lookup*>(d);
                        if (i != nullptr)
                            lk->found = Target{i->name, i->sample_spec, i->channel_map};
                        if (eol != 0 || i == nullptr) {
                            lk->recorder->finishLookupLocked(
                                lk, lk->found ? "" : "no source: " + errorText(c));
                        }
                    },
                    l);
            } else {
                next = pa_context_get_sink_info_by_name(
                    context, name,
                    [](pa_context* c, const pa_sink_info* i, int eol, void* d) {
                        auto* lk = static_cast<Lookup*>(d);
                        if (i != nullptr) {
                            lk->found =
                                Target{i->monitor_source_name, i->sample_spec, i->channel_map};
                        }
                        if (eol != 0 || i == nullptr) {
                            lk->recorder->finishLookupLocked(
                                lk, lk->found ? "" : "no sink: " + errorText(c));
                        }
                    },
                    l);
            }
            if (next == nullptr) {
                self->finishLookupLocked(l, errorText(context));
                return;
            }
            l->follow(next);
        },
        lookup);
    if (operation == nullptr) {
        finishLookupLocked(lookup, connection_.lastError());
        return nullptr;
    }
    lookup->follow(operation);
    return lookup;
}

void PulseRecorder::finishLookupLocked(Lookup* lookup, std::string whyNot) {
    auto it = std::find_if(lookups_.begin(), lookups_.end(),
                           [lookup](const auto& l) { return l.get() == lookup; });
    if (it == lookups_.end()) return;
    std::unique_ptr<Lookup> owned = std::move(*it);
    lookups_.erase(it);
    owned->follow(nullptr);
    owned->done(std::move(owned->found), std::move(whyNot));
}

void PulseRecorder::cancelLookupsLocked() {
    for (auto& lookup : lookups_) {
        if (lookup->pending != nullptr &&
            pa_operation_get_state(lookup->pending) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(lookup->pending);
        }
        lookup->follow(nullptr);
    }
    lookups_.clear();
    reopenQueued_ = false;
}

std::optional<PulseRecorder::Target> PulseRecorder::awaitLookupLocked(std::string& whyNot) {
    bool answered = false;
    std::optional<Target> target;
    lookupLocked([&](std::optional<Target> found, std::string why) {
        target = std::move(found);
        whyNot = std::move(why);
        answered = true;
        pa_threaded_mainloop_signal(connection_.loop(), 0);
    });
    try {
        connection_.waitLocked([&] { return answered; }, follow_ == Follow::DefaultSource
                                                             ? "looking up the default source"
                                                             : "looking up the default sink");
    } catch (const PlatformError&) {
        cancelLookupsLocked();
        throw;
    }
    return target;
}

pa_sample_spec PulseRecorder::currentFormat() {
    LoopLock lock(connection_.loop());
    std::string whyNot;
    auto target = awaitLookupLocked(whyNot);
    if (!target) throw PlatformError("audio server: " + whyNot);
    return format_(target->spec);
}

void PulseRecorder::start(Delivery deliver, InterruptionHandler interruption) {
    LoopLock lock(connection_.loop());
    std::string whyNot;
    auto target = awaitLookupLocked(whyNot);
    if (!target) throw PlatformError("audio server: " + whyNot);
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
    deliver_ = nullptr;
    interruption_ = nullptr;
    connection_.cancelLocked(*retryTimer_);
    connection_.cancelLocked(*answerTimer_);
    connection_.cancelLocked(*watchTimer_);
    connection_.cancelLocked(*restartTimer_);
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
    pa_stream_set_state_callback(stream_, &PulseRecorder::onStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseRecorder::onRead, this);
    // The server's default fragment is seconds long; ask for about one buffer at a time.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(bufferFrames_ * pa_frame_size(&spec));
    // DONT_MOVE: the server kills the stream when its device goes away instead of moving it
    // somewhere we did not choose; we then follow the new default ourselves.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, target.device.c_str(), &attr, flags) < 0) {
        closeStreamLocked();
    }
}

void PulseRecorder::closeStreamLocked() {
    flushLocked();
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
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
    lookupLocked([this](std::optional<Target> target, std::string) {
        reopenQueued_ = false;
        if (!recording_ || !target) return;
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

void PulseRecorder::watchLocked() {
    if (!recording_) return;
    const double now = bootSeconds();
    if (now - lastWatch_ > kLateWatchSeconds) lastAudio_ = std::max(lastAudio_, now);
    lastWatch_ = now;
    // A suspended device (by the user, or idle) is not expected to send anything.
    const bool running = stream_ != nullptr && !discarding_ &&
                         pa_stream_get_state(stream_) == PA_STREAM_READY &&
                         pa_stream_is_suspended(stream_) != 1;
    if (running && now - lastAudio_ > stallAfter_) {
        // Alive but silent (a frozen server, a device that stopped) counts as gone.
        interruptedLocked(
            "the audio server sent no audio for " +
            secondsText(std::chrono::milliseconds(std::llround((now - lastAudio_) * 1000))));
        restartLocked();
    }
    fillGapLocked(secondsSinceEpoch());
    connection_.armLocked(*watchTimer_, kWatchInterval);
}

void PulseRecorder::fillGapLocked(double now) {
    if (!interrupted_ || !deliver_ || !lastSpec_) return;
    // A stream that delivers owns the timeline; one not yet heard from does not.
    if (stream_ != nullptr && !freshStream_ && !discarding_) return;
    const auto next = clock_.next();
    const pa_sample_spec spec = *lastSpec_;
    if (!next || spec.rate == 0) return;
    const double due = now - kFillMarginSeconds - *next;
    if (due <= 0) return;
    const auto frames =
        std::min(static_cast<std::uint64_t>(due * spec.rate), fillLimitFrames(spec));
    if (frames == 0) return;
    flushLocked();
    deliverSilenceLocked(frames * pa_frame_size(&spec), spec,
                         clock_.count(*next, frames, spec.rate));
    gapSeconds_ += static_cast<double>(frames) / spec.rate;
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

void PulseRecorder::deliverLocked(const void* data, size_t bytes, const pa_sample_spec& spec) {
    const size_t frameBytes = pa_frame_size(&spec);
    if (frameBytes == 0 || !deliver_ || discarding_) return;
    const double now = secondsSinceEpoch();
    uint64_t frames = bytes / frameBytes;
    // The server hands audio on as soon as it has it: its first sample was heard its length ago.
    double heardAt = now - static_cast<double>(frames) / spec.rate;
    lastAudio_ = bootSeconds();
    if (interrupted_) connection_.cancelLocked(*answerTimer_);  // the server answers again
    if (freshStream_) {
        // The audio between the last stream's end and this one's start is gone; silence in its
        // place keeps every later sample at the time it was heard.
        const uint64_t owed = clock_.silenceBefore(heardAt, spec.rate);
        if (owed > fillLimitFrames(spec)) {
            // More than one watch may hand on at once: the watch fills the gap in steps, and
            // this stream's audio is dropped until the silence has caught up.
            interruptedLocked("the audio server sent no audio for " +
                              secondsText(std::chrono::milliseconds(
                                  std::llround(1000.0 * static_cast<double>(owed) / spec.rate))));
            return;
        }
        freshStream_ = false;
        flushLocked();
        if (owed > 0) {
            deliverSilenceLocked(owed * frameBytes, spec, clock_.count(heardAt, owed, spec.rate));
        }
        if (interrupted_) {
            gapSeconds_ += static_cast<double>(owed) / spec.rate;
            interrupted_ = false;
            retryDelay_ = std::chrono::milliseconds(0);
            if (interruption_) interruption_({CaptureInterruption::Kind::Resumed, "", gapSeconds_});
        }
    } else if (const auto next = clock_.next(); next && heardAt - *next > kMissingSeconds) {
        // The server, or this process, was stopped (a sleeping laptop). What the stream still
        // holds may be stale, so it is dropped for a fresh stream, and the gap filled with
        // silence meanwhile.
        interruptedLocked(
            "the audio server sent no audio for " +
            secondsText(std::chrono::milliseconds(std::llround(1000.0 * (heardAt - *next)))));
        discarding_ = true;
        // Not from here: the stream is inside its own read callback.
        connection_.armLocked(*restartTimer_, std::chrono::milliseconds(0));
        return;
    }
    if (const auto next = clock_.next()) {
        const double ahead =
            *next + static_cast<double>(frames) / spec.rate - now - kAheadSlackSeconds;
        if (ahead > 0) {
            // The oldest part goes: what arrives last is the closest to now.
            const auto stale =
                std::min(frames, static_cast<uint64_t>(std::ceil(ahead * spec.rate)));
            if (stale == frames) return;
            frames -= stale;
            bytes -= stale * frameBytes;
            heardAt += static_cast<double>(stale) / spec.rate;
            if (data != nullptr) data = static_cast<const std::byte*>(data) + stale * frameBytes;
        }
    }
    lastSpec_ = spec;
    const double at = clock_.count(heardAt, frames, spec.rate);
    if (data == nullptr) {
        // A hole in the server's buffer: silence of its length keeps the timeline.
        flushLocked();
        deliverSilenceLocked(bytes, spec, at);
        return;
    }
    if (!collected_.empty() && !pa_sample_spec_equal(&collectedSpec_, &spec)) flushLocked();
    if (collected_.empty()) collectedAt_ = at;
    collectedSpec_ = spec;
    const auto* bytesIn = static_cast<const std::byte*>(data);
    collected_.insert(collected_.end(), bytesIn, bytesIn + bytes);
    // The first piece goes on alone: the host's timelines start where the first buffer they get
    // was heard (its arrival less its length), and a stream's first pieces can come in a burst.
    if (collected_.size() >= bufferFrames_ * frameBytes || !handedOn_) flushLocked();
}

void PulseRecorder::flushLocked() {
    if (!collected_.empty() && deliver_) {
        deliver_(collected_.data(), collected_.size(), collectedSpec_, collectedAt_);
        handedOn_ = true;
    }
    collected_.clear();
}

void PulseRecorder::deliverSilenceLocked(size_t bytes, const pa_sample_spec& spec, double heardAt) {
    // Zero bytes are silence in every sample format we record; pieces no longer than a buffer.
    const size_t frameBytes = pa_frame_size(&spec);
    const size_t piece = bufferFrames_ * frameBytes;
    silence_.assign(std::min(bytes, piece), std::byte{0});
    for (size_t left = bytes; left > 0;) {
        const size_t chunk = std::min(left, piece);
        deliver_(silence_.data(), chunk, spec, heardAt);
        heardAt += static_cast<double>(chunk / frameBytes) / spec.rate;
        left -= chunk;
    }
}

void PulseRecorder::onRead(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<PulseRecorder*>(data);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    while (!self->discarding_ && pa_stream_readable_size(stream) > 0) {
        const void* samples = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) return;
        self->deliverLocked(samples, bytes, *spec);
        pa_stream_drop(stream);
    }
}

void PulseRecorder::onStreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseRecorder*>(data);
    if (pa_stream_get_state(stream) == PA_STREAM_READY) {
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
    }
    // A stream whose device went away fails; the server's events about that (removal, a new
    // default) reopen it, so a failure alone never loops on a device that refuses us.
    pa_threaded_mainloop_signal(self->connection_.loop(), 0);
}

void PulseRecorder::onServerEvent(pa_context*, pa_subscription_event_type_t type, uint32_t,
                                  void* data) {
    auto* self = static_cast<PulseRecorder*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A new default device shows as a server change; a vanished one as a removal.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
        (kind == PA_SUBSCRIPTION_EVENT_REMOVE && facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT)) {
        self->reopenLocked();
    }
}

}  // namespace kv
