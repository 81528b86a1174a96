/*
 * Holds one libpulse context on a threaded main loop and lets other threads make blocking requests
 * through it. The constructor connects and waits until the context is ready; after that a query
 * takes the loop lock, starts an operation and sleeps until a callback on the loop thread signals
 * it. The wait also ends when the context fails or the answer timeout passes, and both surface as
 * PlatformError with the code "server-unreachable". Functions whose names end in Locked expect the
 * caller to hold the loop lock, which guards the context and the timers.
 */
#include "PulseConnection.h"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ports/PlatformError.h"

namespace kv {

// Drops this process's resident pages of the PulseAudio memory pools, at most once per 500 ms
// however many threads call it. A call at 10000 ms moves the due time to 10500, and calls before
// then return at once. If the maps file cannot be opened, the loop ends without doing anything.
void releaseSharedPoolPages() {
    constexpr auto kEvery = std::chrono::milliseconds(500);
    static std::atomic<std::int64_t> due{0};
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t expected = due.load();
    // When two threads both find the time due, the exchange succeeds for one and the other
    // returns, so the maps are scanned once.
    if (now < expected || !due.compare_exchange_strong(expected, now + kEvery.count())) return;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("memfd:pulseaudio") == std::string::npos &&
            line.find("/dev/shm/pulse-shm-") == std::string::npos) {
            continue;
        }
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        // Each maps line starts with the address range in hexadecimal, as begin-end.
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &begin, &end) != 2 ||
            end <= begin) {
            continue;
        }
        // A shared mapping keeps its contents in the memory object; only our references go.
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
}
namespace {

// libpulse words every socket that cannot be reached "Connection refused"; the system says why
// (no such file, permission denied). Only local sockets are asked again; nothing when the socket
// takes the connection after all.
std::optional<std::string> localSocketFailure(std::string_view server) {
    if (server.starts_with("unix:")) server.remove_prefix(5);
    sockaddr_un address{};
    // "unix:/run/a" has become "/run/a" by now; anything without a leading slash, such as a TCP
    // address, is not probed. The >= leaves room for the terminating zero, which the zeroed
    // address supplies.
    if (!server.starts_with('/') || server.size() >= sizeof address.sun_path) return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, server.data(), server.size());
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::nullopt;
    std::optional<std::string> failure;
    // The reason is taken before close, which may overwrite errno.
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        failure = std::strerror(errno);
    ::close(probe);
    return failure;
}

// Gives an absolute wall-clock time, as libpulse's time events expect, not a duration. The delay
// must not be negative, because pa_usec_t is unsigned.
timeval after(std::chrono::milliseconds delay) {
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(delay.count()) * PA_USEC_PER_MSEC);
    return when;
}

}  // namespace

std::string errorText(pa_context* context) {
    return context == nullptr ? "not connected" : pa_strerror(pa_context_errno(context));
}

std::string secondsText(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    return std::to_string(ms / 1000) +
           (ms % 1000 != 0 ? "." + std::to_string(ms % 1000 / 100) : "") + " s";
}

PulseConnection::PulseConnection(const std::string& clientName) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) throw PlatformError("the audio server's event loop could not be created");
    pa_threaded_mainloop_set_name(loop_, clientName.c_str());
    // The failure is collected as text and thrown after the lock is gone, because release() cannot
    // stop the loop while this thread holds it. The explicit release() is needed since a
    // constructor that throws never gets its destructor run.
    std::string failure;
    {
        LoopLock lock(loop_);
        if (!connectLocked() || pa_threaded_mainloop_start(loop_) < 0) {
            failure = unreachableLocked();
        } else {
            try {
                waitLocked([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                           "connecting to " + serverLocked());
            } catch (const PlatformError& error) {
                // A timeout leaves the context in a good state, and then the wait's own "no answer
                // within" text is kept. A context that really failed gets the message with the
                // server address and the system's reason.
                const bool failed =
                    context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
                failure = failed ? unreachableLocked() : error.what();
            }
        }
    }
    if (!failure.empty()) {
        release();
        throw PlatformError(failure, "server-unreachable");
    }
}

std::string PulseConnection::serverLocked() const {
    // The address libpulse tried last: PULSE_SERVER, the configured one or the default socket.
    const char* tried = context_ != nullptr ? pa_context_get_server(context_) : nullptr;
    if (tried != nullptr && *tried != '\0') return tried;
    // With no address from the context, the environment variable is the next best answer, and the
    // last resort is wording that still completes "cannot reach the audio server at".
    const char* configured = std::getenv("PULSE_SERVER");
    return configured != nullptr && *configured != '\0' ? configured : "its default address";
}

std::string PulseConnection::unreachableLocked() const {
    const std::string libraryReason = lastError();  // before asking for the server resets it
    const std::string server = serverLocked();
    const auto systemReason = localSocketFailure(server);
    // The system's reason wins where a local socket gave one, for example "No such file or
    // directory"; otherwise libpulse's own wording stays.
    return "cannot reach the audio server at " + server + ": " +
           systemReason.value_or(libraryReason);
}

PulseConnection::~PulseConnection() {
    release();
}

// True means the attempt has started, not that the server answered; readiness arrives through the
// state callback. On a refused attempt the context is kept, so that lastError() can still read its
// error.
bool PulseConnection::connectLocked() {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "KestravaTranscriber");
    if (context_ == nullptr) return false;
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* data) {
            auto* self = static_cast<PulseConnection*>(data);
            // Wakes a thread in waitLocked to look at the new state. The handler then runs with
            // the loop lock held, so it must not block.
            pa_threaded_mainloop_signal(self->loop_, 0);
            if (self->stateHandler_) self->stateHandler_();
        },
        this);
    // Never spawn a server of our own: no server is an error the user should see.
    return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

// A libpulse context cannot connect a second time, so a new one replaces it. Callbacks set on the
// old context, such as the subscription's, have to be set again.
bool PulseConnection::reconnectLocked() {
    dropContextLocked();
    return connectLocked();
}

void PulseConnection::dropContextLocked() {
    if (context_ == nullptr) return;
    // The callbacks go first because disconnecting changes the state and would otherwise call back
    // into this object.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

// The lock is held just for dropping the context: pa_threaded_mainloop_stop joins the loop thread,
// which needs the lock to finish. Clearing loop_ makes a second call do nothing. It must not run
// on the loop thread itself.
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

// Sleeps until done() holds, giving up the lock during each sleep so that the loop thread can
// work. Call it from any thread but the loop's own, which would be waiting for itself. The timer
// points at expiry in this frame, so it is freed before the function returns or throws.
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
        // Tested again after each wake and ahead of done(): losing the context also ends its
        // operations, which would otherwise look like a finished request. The pointer may be null
        // if the context was dropped during the sleep.
        if (context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            failure = "audio server: " + lastError() + " (" + what + ")";
            break;
        }
        // Checked before the expiry, so an answer that arrives together with the timeout still
        // counts.
        if (done()) break;
        if (expiry.expired) {
            failure = "audio server: no answer within " + secondsText(kServerAnswerTimeout) + " (" +
                      what + ")";
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    api->time_free(timer);
    if (!failure.empty()) throw PlatformError(failure, "server-unreachable");
}

// Takes over the caller's reference to the operation and gives it up on success and on timeout
// alike. A null operation means libpulse refused the request at once.
void PulseConnection::awaitLocked(pa_operation* operation, const std::string& what) {
    if (operation == nullptr)
        throw PlatformError("audio server: " + lastError() + " (" + what + ")",
                            "server-unreachable");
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
    // The event needs some time to be created with. It cannot fire at this one, because the lock
    // is held until it is disarmed below.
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

// Arming a timer that is already pending replaces its time, and each arming fires once.
void PulseConnection::armLocked(Timer& timer, std::chrono::milliseconds delay) {
    const timeval when = after(delay);
    timer.api->time_restart(timer.event, &when);
}

// The event is disarmed but not freed, so the timer can be armed again.
void PulseConnection::cancelLocked(Timer& timer) {
    timer.api->time_restart(timer.event, nullptr);
}

std::vector<PulseConnection::Device> PulseConnection::sinks() {
    struct Query {
        pa_threaded_mainloop* loop;
        std::vector<Device> found;
    } query{loop_, {}};
    LoopLock lock(loop_);
    // The callback runs once per sink and once more with a null info at the end. Each run signals,
    // and the waiter sleeps again until the operation itself is over.
    awaitLocked(pa_context_get_sink_info_list(
                    context_,
                    [](pa_context*, const pa_sink_info* info, int, void* data) {
                        auto* q = static_cast<Query*>(data);
                        if (info != nullptr) {
                            // The strings are copied here because libpulse's info is valid only
                            // during the callback.
                            q->found.push_back({info->index, info->name, info->monitor_source_name,
                                                info->sample_spec, info->channel_map,
                                                info->description ? info->description : "", false});
                        }
                        pa_threaded_mainloop_signal(q->loop, 0);
                    },
                    &query),
                "listing sinks");
    // The context may have been replaced during the wait and still be connecting, which passes as
    // good in waitLocked. The list could then be cut short, so it is refused instead of returned.
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        throw PlatformError("audio server: " + lastError() + " (listing sinks)",
                            "server-unreachable");
    }
    return query.found;
}

std::vector<PulseConnection::Device> PulseConnection::sources() {
    struct Query {
        pa_threaded_mainloop* loop;
        std::vector<Device> found;
    } query{loop_, {}};
    LoopLock lock(loop_);
    awaitLocked(pa_context_get_source_info_list(
                    context_,
                    [](pa_context*, const pa_source_info* info, int, void* data) {
                        auto* q = static_cast<Query*>(data);
                        if (info != nullptr) {
                            // Unlike a sink, a source has no monitor name to give; its last field
                            // tells whether it is itself the monitor of a sink.
                            q->found.push_back({info->index, info->name, "", info->sample_spec,
                                                info->channel_map,
                                                info->description ? info->description : "",
                                                info->monitor_of_sink != PA_INVALID_INDEX});
                        }
                        pa_threaded_mainloop_signal(q->loop, 0);
                    },
                    &query),
                "listing sources");
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        throw PlatformError("audio server: " + lastError() + " (listing sources)",
                            "server-unreachable");
    }
    return query.found;
}

PulseConnection::Defaults PulseConnection::defaults() {
    struct Query {
        pa_threaded_mainloop* loop;
        Defaults found;
    } query{loop_, {}};
    LoopLock lock(loop_);
    awaitLocked(pa_context_get_server_info(
                    context_,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* q = static_cast<Query*>(data);
                        if (info != nullptr) {
                            // Either name can be null when the server has no such default, and the
                            // field then keeps its initial value.
                            if (info->default_sink_name) q->found.sink = info->default_sink_name;
                            if (info->default_source_name)
                                q->found.source = info->default_source_name;
                        }
                        pa_threaded_mainloop_signal(q->loop, 0);
                    },
                    &query),
                "asking for the default devices");
    return query.found;
}

}  // namespace kv
