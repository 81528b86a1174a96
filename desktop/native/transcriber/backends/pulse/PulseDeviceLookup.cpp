/*
 * Finds the device to record from by asking the audio server, and passes the caller's callback
 * either a Target or the reason there is none. A chosen name is described directly; without one,
 * the server is first asked for its default's name, then about that device. lookups_ owns each
 * request while the server's callbacks hold only a raw pointer to it, so it ends through
 * finishLookupLocked or cancelLookupsLocked, which take it off the list. The Locked methods count
 * on the loop's lock, which callbacks on the loop's thread already hold.
 */
#include <algorithm>

#include "PulseRecorder.h"
#include "ports/PlatformError.h"

namespace kv {

// The lookup of the chosen or the current default device runs as a chain of server callbacks (the
// Lookup in PulseRecorder.h).

PulseRecorder::Lookup* PulseRecorder::lookupLocked(LookupDone done) {
    // The server's callbacks get the raw pointer as their data, so the entry is allocated on its
    // own and keeps its address when lookups_ changes.
    lookups_.push_back(std::make_unique<Lookup>(Lookup{this, std::move(done), std::nullopt}));
    Lookup* lookup = lookups_.back().get();
    pa_operation* operation = nullptr;
    if (chosen_) {
        operation = describeLocked(lookup, chosen_->c_str());
    } else {
        operation = pa_context_get_server_info(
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
                pa_operation* next = self->describeLocked(l, name);
                if (next == nullptr) {
                    self->finishLookupLocked(l, errorText(context));
                    return;
                }
                l->follow(next);
            },
            lookup);
    }
    if (operation == nullptr) {
        // The request could not be sent: done runs before this returns, and the lookup is already
        // destroyed, hence the null.
        finishLookupLocked(lookup, connection_.lastError());
        return nullptr;
    }
    lookup->follow(operation);
    return lookup;
}

pa_operation* PulseRecorder::describeLocked(Lookup* lookup, const char* name) {
    if (follow_ == Follow::DefaultSource) {
        return pa_context_get_source_info_by_name(
            connection_.context(), name,
            [](pa_context* c, const pa_source_info* i, int eol, void* d) {
                auto* lk = static_cast<Lookup*>(d);
                if (i != nullptr) lk->found = Target{i->name, i->sample_spec, i->channel_map};
                // A match brings two calls: one with the info and eol 0, which only stores it,
                // then one without info and eol 1, which finishes. A failure brings one call with
                // a negative eol. Finishing destroys lk, so nothing may use it afterwards.
                if (eol != 0 || i == nullptr) {
                    const auto& chosen = lk->recorder->chosen_;
                    lk->recorder->finishLookupLocked(lk, lk->found ? ""
                                                         : chosen
                                                             ? "no source named \"" + *chosen + "\""
                                                             : "no source: " + errorText(c));
                }
            },
            lookup);
    }
    return pa_context_get_sink_info_by_name(
        connection_.context(), name,
        [](pa_context* c, const pa_sink_info* i, int eol, void* d) {
            auto* lk = static_cast<Lookup*>(d);
            if (i != nullptr) {
                // A sink is recorded through its monitor source, so that name goes with the sink's
                // own sample spec and channel map.
                lk->found = Target{i->monitor_source_name, i->sample_spec, i->channel_map};
            }
            if (eol != 0 || i == nullptr) {
                const auto& chosen = lk->recorder->chosen_;
                lk->recorder->finishLookupLocked(lk, lk->found ? ""
                                                     : chosen  ? "no sink named \"" + *chosen + "\""
                                                               : "no sink: " + errorText(c));
            }
        },
        lookup);
}

const char* PulseRecorder::missingCode() const {
    return follow_ == Follow::DefaultSource ? "no-microphone" : "no-system-audio-device";
}

void PulseRecorder::finishLookupLocked(Lookup* lookup, std::string whyNot) {
    auto it = std::find_if(lookups_.begin(), lookups_.end(),
                           [lookup](const auto& l) { return l.get() == lookup; });
    if (it == lookups_.end()) return;
    // Taken off the list before done runs, so that done may start or cancel lookups without
    // destroying the one calling it.
    std::unique_ptr<Lookup> owned = std::move(*it);
    lookups_.erase(it);
    owned->follow(nullptr);
    owned->done(std::move(owned->found), std::move(whyNot));
}

// Ends every lookup without calling its done. A running operation is cancelled before its lookup
// is destroyed, or its callback would get a dangling pointer.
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
        const std::string device = chosen_ ? "\"" + *chosen_ + "\"" : "the default";
        connection_.waitLocked(
            [&] { return answered; },
            "looking up " + device + (follow_ == Follow::DefaultSource ? " source" : " sink"));
    } catch (const PlatformError&) {
        // The callback above writes to this frame's locals, so it must not outlive the throw; the
        // other pending lookups end with it.
        cancelLookupsLocked();
        throw;
    }
    return target;
}

}  // namespace kv
