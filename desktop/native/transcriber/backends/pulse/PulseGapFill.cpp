// Handing the server's audio on, on the capture's timeline: pieces collected into buffers,
// stale audio dropped, and gaps (a stall, an outage, a sleep) filled with silence as time passes.
#include <malloc.h>

#include <algorithm>
#include <cmath>

#include "PulseRecorder.h"
#include "audio/ProcessClock.h"

namespace kv {
namespace {

// A watch that comes this late says the loop itself did not run (starved or stopped), not that
// the server is silent; the stream then gets a fresh window.
constexpr double kLateWatchSeconds = 1.0;
// The gap is filled up to this long before now: a new stream's first audio, heard before it
// arrived, must never land on silence already handed on.
constexpr double kFillMarginSeconds = 0.2;

// Audio that arrives more than this after where the timeline stands went missing (a sleep): more
// than a loop held up by a busy machine ever falls behind, and such a loop's audio is still in the
// server's buffer.
constexpr double kMissingSeconds = 5.0;

// Audio heard after a sleep is held while the sleep's silence is handed on, up to this much (at
// 30 times real time, the wake-up from a sleep of five minutes); beyond it the oldest goes.
constexpr double kHoldSeconds = 10.0;

// How long after a gap closed its silence may still be on its way through the consumers.
constexpr double kTrimAfterSeconds = 1.0;

std::uint64_t fillLimitFrames(const pa_sample_spec& spec) {
    return static_cast<std::uint64_t>(seconds(kFillPerWatch) * spec.rate);
}

}  // namespace

void PulseRecorder::watchLocked() {
    if (!recording_) return;
    const double now = bootSeconds();
    if (now - lastWatch_ > kLateWatchSeconds) lastAudio_ = std::max(lastAudio_, now);
    lastWatch_ = now;
    // A suspended device (by the user, or idle) is not expected to send anything; its silence
    // is filled all the same, and a long suspension is an interruption of its own.
    const bool running = stream_ != nullptr && !discarding_ && !suspended_ &&
                         pa_stream_get_state(stream_) == PA_STREAM_READY;
    if (suspended_ && !interrupted_ && now - suspendedAt_ > stallAfter_) {
        interruptedLocked("the device \"" + device_ + "\" is suspended");
        // The silence filled since the suspension is part of the gap.
        gapSeconds_ = std::max(0.0, clock_.next().value_or(suspendedFrom_) - suspendedFrom_);
    }
    if (running && now - lastAudio_ > stallAfter_) {
        // Alive but silent (a frozen server, a device that stopped) counts as gone.
        interruptedLocked(
            "the audio server sent no audio for " +
            secondsText(std::chrono::milliseconds(std::llround((now - lastAudio_) * 1000))));
        restartLocked();
    }
    fillGapLocked(secondsSinceEpoch());
    releaseSharedPoolPages();
    if (trimAt_ && now > *trimAt_) {
        // The gap's silence passed through every consumer's queue at many times real time; the
        // allocator keeps what they freed in its arenas unless told otherwise.
        trimAt_.reset();
        malloc_trim(0);
    }
    connection_.armLocked(*watchTimer_, kWatchInterval);
}

void PulseRecorder::fillGapLocked(double now) {
    if ((!interrupted_ && !suspended_) || !deliver_ || !lastSpec_) return;
    // A stream that delivers owns the timeline; one not yet heard from does not.
    if (held_.empty() && stream_ != nullptr && !freshStream_ && !discarding_ && !suspended_) return;
    const auto next = clock_.next();
    const pa_sample_spec spec = *lastSpec_;
    if (!next || spec.rate == 0) return;
    // Audio held since the wake-up marks where the silence ends.
    const double until = held_.empty() ? now - kFillMarginSeconds
                                       : held_.front().arrivedAt - held_.front().duration();
    const double due = until - *next;
    const auto frames =
        due <= 0 ? std::uint64_t{0}
                 : std::min(static_cast<std::uint64_t>(due * spec.rate), fillLimitFrames(spec));
    if (frames > 0) {
        flushLocked();
        deliverSilenceLocked(frames * pa_frame_size(&spec), spec,
                             clock_.count(*next, frames, spec.rate));
        gapSeconds_ += static_cast<double>(frames) / spec.rate;
    }
    releaseHeldLocked();
}

void PulseRecorder::deliverLocked(const void* data, size_t bytes, const pa_sample_spec& spec,
                                  double backlog) {
    const size_t frameBytes = pa_frame_size(&spec);
    if (frameBytes == 0 || !deliver_ || discarding_) return;
    lastAudio_ = bootSeconds();
    if (interrupted_) connection_.cancelLocked(*answerTimer_);  // the server answers again
    // Where this piece would have arrived had the loop read it as soon as it came: taken as its
    // arrival, a late first piece would anchor the timeline late, and every piece after it that
    // came on time would then look early and lose samples as stale.
    const double now = secondsSinceEpoch() - backlog;
    if (!held_.empty()) {
        // Behind what is held: the order it was heard in is the order it is handed on in.
        holdLocked(data, bytes, spec, now, freshStream_);
        return;
    }
    placeLocked(data, bytes, spec, now);
}

void PulseRecorder::placeLocked(const void* data, size_t bytes, const pa_sample_spec& spec,
                                double arrivedAt) {
    const size_t frameBytes = pa_frame_size(&spec);
    uint64_t frames = bytes / frameBytes;
    // The server hands audio on as soon as it has it: its first sample was heard its length ago.
    double heardAt = arrivedAt - static_cast<double>(frames) / spec.rate;
    if (freshStream_) {
        // The audio between the last stream's end and this one's start is gone; silence in its
        // place keeps every later sample at the time it was heard.
        const uint64_t owed = clock_.silenceBefore(heardAt, spec.rate);
        if (owed > fillLimitFrames(spec)) {
            // More than one watch may hand on at once: the watch fills the gap in steps, and
            // this stream's audio waits until the silence has caught up with it.
            interruptedLocked("the audio server sent no audio for " +
                              secondsText(std::chrono::milliseconds(
                                  std::llround(1000.0 * static_cast<double>(owed) / spec.rate))));
            holdLocked(data, bytes, spec, arrivedAt, true);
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
            trimAt_ = bootSeconds() + kTrimAfterSeconds;
        }
    } else if (const auto next = clock_.next();
               next && heardAt - *next > kMissingSeconds + heldUpSeconds_) {
        // The server, or this process, was stopped (a sleeping laptop). What the stream holds
        // now was rendered before we woke, or in a burst catching up: dropped unread, so that
        // neither its audio nor the memory it sits in is taken on. The stream goes on; its next
        // audio waits for the sleep's silence.
        interruptedLocked(
            "the audio server sent no audio for " +
            secondsText(std::chrono::milliseconds(std::llround(1000.0 * (heardAt - *next)))));
        discarding_ = true;
        freshStream_ = true;
        return;
    }
    if (const auto stale = clock_.staleFrames(arrivedAt, frames, spec.rate, settling_)) {
        // The oldest part goes: what arrives last is the closest to now.
        if (stale == frames) return;
        frames -= stale;
        bytes -= stale * frameBytes;
        heardAt += static_cast<double>(stale) / spec.rate;
        if (data != nullptr) data = static_cast<const std::byte*>(data) + stale * frameBytes;
    }
    lastSpec_ = spec;
    // What our own consumers held the loop up by is still in the server's buffer, not missing;
    // the stream's audio lags arrival by no more than that once the loop catches up.
    if (const auto next = clock_.next()) {
        heldUpSeconds_ = std::clamp(heardAt - *next, 0.0, heldUpSeconds_);
    }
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
    const double end = at + static_cast<double>(frames) / spec.rate;
    if (loud(data, bytes, spec)) loudUntil_ = end + seconds(kQuietHold);
    const bool quiet = !loudUntil_ || end > *loudUntil_;
    const uint32_t target =
        quiet ? std::max(collectFrames(spec), bufferFrames_) : collectFrames(spec);
    // The first piece goes on alone: the host's timelines start where the first buffer they get
    // was heard (its arrival less its length), and a stream's first pieces can come in a burst.
    if (collected_.size() >= target * frameBytes || !handedOn_) flushLocked();
}

bool PulseRecorder::loud(const void* data, size_t bytes, const pa_sample_spec& spec) {
    const auto above = [&](const auto* samples, double scale) {
        const size_t count = bytes / sizeof(*samples);
        for (size_t i = 0; i < count; ++i) {
            if (std::abs(static_cast<double>(samples[i])) * scale > kQuietPeak) return true;
        }
        return false;
    };
    switch (spec.format) {
        case PA_SAMPLE_S16LE:
            return above(static_cast<const int16_t*>(data), 1.0 / 32768.0);
        case PA_SAMPLE_S32LE:
            return above(static_cast<const int32_t*>(data), 1.0 / 2147483648.0);
        case PA_SAMPLE_FLOAT32LE:
            return above(static_cast<const float*>(data), 1.0);
        default:
            return true;
    }
}

uint32_t PulseRecorder::collectFrames(const pa_sample_spec& spec) const {
    const auto frames = static_cast<uint32_t>(std::lround(seconds(kCollectPeriod) * spec.rate));
    return std::clamp<uint32_t>(frames, 1, std::max<uint32_t>(bufferFrames_, 1));
}

void PulseRecorder::holdLocked(const void* data, size_t bytes, const pa_sample_spec& spec,
                               double arrivedAt, bool startsStream) {
    if (!held_.empty()) {
        // A server catching up sends faster than real time: what would sit later than it arrived,
        // behind what is held, is dropped before it is read.
        const Held& first = held_.front();
        const double end = first.arrivedAt - first.duration() + heldSeconds_;
        const size_t frameBytes = pa_frame_size(&spec);
        const double ahead = end + static_cast<double>(bytes / frameBytes) / spec.rate - arrivedAt -
                             CaptureTimeline::kAheadSlackSeconds;
        if (ahead > 0) {
            const size_t stale =
                std::min(bytes / frameBytes, static_cast<size_t>(std::llround(ahead * spec.rate)));
            bytes -= stale * frameBytes;
            if (bytes == 0) return;
            if (data != nullptr) data = static_cast<const std::byte*>(data) + stale * frameBytes;
        }
    }
    Held piece{arrivedAt, spec, {}, data == nullptr, startsStream};
    if (data == nullptr) {
        piece.bytes.resize(bytes);
    } else {
        const auto* in = static_cast<const std::byte*>(data);
        piece.bytes.assign(in, in + bytes);
    }
    freshStream_ = false;  // what follows it on this stream is held behind it
    heldSeconds_ += piece.duration();
    held_.push_back(std::move(piece));
    while (heldSeconds_ > kHoldSeconds && held_.size() > 1) {
        heldSeconds_ -= held_.front().duration();
        held_.pop_front();
        // What went is owed as silence before the next piece.
        held_.front().startsStream = true;
    }
}

void PulseRecorder::releaseHeldLocked() {
    const bool freshNow = freshStream_;
    while (!held_.empty()) {
        Held& piece = held_.front();
        if (piece.startsStream) {
            const double heardAt = piece.arrivedAt - piece.duration();
            if (clock_.silenceBefore(heardAt, piece.spec.rate) > fillLimitFrames(piece.spec)) break;
        }
        freshStream_ = piece.startsStream;
        placeLocked(piece.hole ? nullptr : piece.bytes.data(), piece.bytes.size(), piece.spec,
                    piece.arrivedAt);
        heldSeconds_ -= piece.duration();
        held_.pop_front();
    }
    if (held_.empty()) heldSeconds_ = 0;
    freshStream_ = freshNow;
}

void PulseRecorder::handOnLocked(const void* data, size_t bytes, const pa_sample_spec& spec,
                                 double heardAt, bool filled) {
    const double before = bootSeconds();
    deliver_(data, bytes, spec, heardAt, filled);
    heldUpSeconds_ += bootSeconds() - before;
}

void PulseRecorder::flushLocked() {
    if (!collected_.empty() && deliver_) {
        handOnLocked(collected_.data(), collected_.size(), collectedSpec_, collectedAt_);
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
        handOnLocked(silence_.data(), chunk, spec, heardAt, true);
        heardAt += static_cast<double>(chunk / frameBytes) / spec.rate;
        left -= chunk;
    }
}

}  // namespace kv
