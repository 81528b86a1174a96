#include "PulseRecorder.h"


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

bool contextSettled(pa_context_state_t state) {
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

bool streamSettled(pa_stream_state_t state) {
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
}

// Waits, with the loop locked, until the operation is done or the connection is gone.
void await(pa_threaded_mainloop* loop, pa_operation* operation) {
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        pa_threaded_mainloop_wait(loop);
    }
    pa_operation_unref(operation);
}

std::string errorText(pa_context* context) {
    return pa_strerror(pa_context_errno(context));
}

}  // namespace

PulseConnection::PulseConnection(const std::string& clientName) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) throw PlatformError("the audio server's event loop could not be created");
    pa_threaded_mainloop_set_name(loop_, clientName.c_str());
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "KestravaTranscriber");
    if (context_ == nullptr) {
        pa_threaded_mainloop_free(loop_);
        throw PlatformError("the audio server connection could not be created");
    }
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    std::string failure;
    {
        LoopLock lock(loop_);
        // Never spawn a server of our own: no server is an error the user should see.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop_) < 0) {
            failure = lastError();
        } else {
            while (!contextSettled(pa_context_get_state(context_))) {
                pa_threaded_mainloop_wait(loop_);
            }
            if (pa_context_get_state(context_) != PA_CONTEXT_READY) failure = lastError();
        }
    }
    if (!failure.empty()) {
        release();
        throw PlatformError("audio server: " + failure);
    }
}

PulseConnection::~PulseConnection() {
    release();
}

void PulseConnection::release() {
    if (context_ != nullptr) {
        {
            LoopLock lock(loop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        context_ = nullptr;
    }
    if (loop_ != nullptr) {
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

std::string PulseConnection::lastError() const {
    return errorText(context_);
}

std::vector<PulseConnection::Device> PulseConnection::sinks() {
    struct Query {
        pa_threaded_mainloop* loop;
        std::vector<Device> found;
    } query{loop_, {}};
    LoopLock lock(loop_);
    await(loop_, pa_context_get_sink_info_list(
                     context_,
                     [](pa_context*, const pa_sink_info* info, int, void* data) {
                         auto* q = static_cast<Query*>(data);
                         if (info != nullptr) {
                             q->found.push_back({info->index, info->name, info->monitor_source_name,
                                                 info->sample_spec, info->channel_map});
                         }
                         pa_threaded_mainloop_signal(q->loop, 0);
                     },
                     &query));
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        throw PlatformError("audio server: " + lastError());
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
    pa_context_set_subscribe_callback(connection_.context(), &PulseRecorder::onServerEvent, this);
    auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK);
    await(connection_.loop(), pa_context_subscribe(
                                  connection_.context(), mask,
                                  [](pa_context*, int, void* loop) {
                                      pa_threaded_mainloop_signal(
                                          static_cast<pa_threaded_mainloop*>(loop), 0);
                                  },
                                  connection_.loop()));
}

PulseRecorder::~PulseRecorder() {
    stop();
}

// The lookup of the current default device runs as a chain of server callbacks, so that the
// loop's own thread can follow a change without ever waiting on itself.
struct PulseRecorder::Lookup {
    PulseRecorder* recorder;
    std::function<void(std::optional<Target>, std::string whyNot)> done;
    std::optional<Target> found;

    void finish(std::string whyNot) {
        done(std::move(found), std::move(whyNot));
        delete this;
    }
};

void PulseRecorder::lookupLocked(
    std::function<void(std::optional<Target>, std::string whyNot)> done) {
    auto* lookup = new Lookup{this, std::move(done), std::nullopt};
    pa_operation* operation = pa_context_get_server_info(
        connection_.context(),
        [](pa_context* context, const pa_server_info* info, void* data) {
            auto* l = static_cast<Lookup*>(data);
            const bool source = l->recorder->follow_ == Follow::DefaultSource;
            const char* name = info == nullptr ? nullptr
                               : source        ? info->default_source_name
                                               : info->default_sink_name;
            if (name == nullptr || *name == '\0') {
                l->finish(source ? "the audio server has no default source"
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
                            lk->finish(lk->found ? "" : "no source: " + errorText(c));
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
                            lk->finish(lk->found ? "" : "no sink: " + errorText(c));
                        }
                    },
                    l);
            }
            if (next == nullptr) {
                l->finish(errorText(context));
                return;
            }
            pa_operation_unref(next);
        },
        lookup);
    if (operation == nullptr) {
        lookup->finish(connection_.lastError());
        return;
    }
    pa_operation_unref(operation);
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
    while (!answered) pa_threaded_mainloop_wait(connection_.loop());
    return target;
}

pa_sample_spec PulseRecorder::currentFormat() {
    LoopLock lock(connection_.loop());
    std::string whyNot;
    auto target = awaitLookupLocked(whyNot);
    if (!target) throw PlatformError("audio server: " + whyNot);
    return format_(target->spec);
}

void PulseRecorder::start(Delivery deliver) {
    LoopLock lock(connection_.loop());
    std::string whyNot;
    auto target = awaitLookupLocked(whyNot);
    if (!target) throw PlatformError("audio server: " + whyNot);
    deliver_ = std::move(deliver);
    openLocked(*target);
    while (stream_ != nullptr && !streamSettled(pa_stream_get_state(stream_))) {
        pa_threaded_mainloop_wait(connection_.loop());
    }
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        std::string failure = connection_.lastError();
        deliver_ = nullptr;
        closeStreamLocked();
        throw PlatformError("audio server: recording from " + target->device +
                            " failed: " + failure);
    }
    recording_ = true;
}

void PulseRecorder::stop() {
    LoopLock lock(connection_.loop());
    recording_ = false;
    deliver_ = nullptr;
    closeStreamLocked();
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
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    device_.clear();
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

void PulseRecorder::onRead(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<PulseRecorder*>(data);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    while (pa_stream_readable_size(stream) > 0) {
        const void* samples = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) return;
        // A hole (no data) is dropped: it carries no samples.
        if (samples != nullptr && self->deliver_) self->deliver_(samples, bytes, *spec);
        pa_stream_drop(stream);
    }
}

void PulseRecorder::onStreamState(pa_stream*, void* data) {
    // A stream whose device went away fails; the server's events about that (removal, a new
    // default) reopen it, so a failure alone never loops on a device that refuses us.
    pa_threaded_mainloop_signal(static_cast<PulseRecorder*>(data)->connection_.loop(), 0);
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
