/*
 * Turns a channel's audio into a loudness curve and sends it out as "env" events. Samples of any
 * supported layout are averaged to mono and their squares summed until a frame is full; the
 * frame's log level joins pending_, and a full batch is written from a separate queue so that the
 * audio thread does not wait for output. All running state is guarded by lock_. Event times come
 * from the first buffer's time plus the count of frames already sent.
 */
#include "Envelope.h"

#include <cmath>

#include "Wire.h"

namespace kv {

// At least 1, also for a zero or NaN rate, since NaN fails the comparison too; a frame therefore
// always holds a sample to divide by.
std::int64_t envelopeFrameSamples(double sampleRate) {
    const double samples = std::round(sampleRate * EnvelopeMeter::frameSeconds);
    return samples >= 1 ? static_cast<std::int64_t>(samples) : 1;
}

EnvelopeMeter::EnvelopeMeter(std::string channel)
    : channel_(std::move(channel)), queue_("kv.envelope") {
    pending_.reserve(framesPerEvent);
}

namespace {

// Adds each mono sample (the plain average of the channels, scaled to [-1, 1]) to `sink`.
template <typename T, typename Sink>
void forEachMono(const PCMBuffer& buffer, std::uint32_t channels, double scale, Sink&& sink,
                 const T* (PCMBuffer::*data)(std::uint32_t) const) {
    const std::uint32_t frames = buffer.frameLength();
    // Interleaved channels share one array: in stereo, frame 3 is at indices 6 and 7. Otherwise
    // each channel has an array of its own.
    if (buffer.format().interleaved) {
        const T* samples = (buffer.*data)(0);
        for (std::uint32_t i = 0; i < frames; ++i) {
            double sum = 0;
            for (std::uint32_t j = 0; j < channels; ++j) {
                sum += static_cast<double>(samples[std::size_t{i} * channels + j]) * scale;
            }
            sink(sum / channels);
        }
        return;
    }
    if (channels == 1) {
        const T* samples = (buffer.*data)(0);
        for (std::uint32_t i = 0; i < frames; ++i) sink(static_cast<double>(samples[i]) * scale);
        return;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (std::uint32_t j = 0; j < channels; ++j) {
            sum += static_cast<double>((buffer.*data)(j)[i]) * scale;
        }
        sink(sum / channels);
    }
}

}  // namespace

void EnvelopeMeter::append(const PCMBuffer& buffer) {
    if (buffer.frameLength() == 0) return;
    std::lock_guard guard(lock_);
    const auto& format = buffer.format();
    // Only the frame size follows a new rate; a frame already begun keeps its sum and count.
    if (!(format.sampleRate == sampleRate_)) {
        sampleRate_ = format.sampleRate;
        frameSamples_ = envelopeFrameSamples(sampleRate_);
    }
    // Read once, at the first buffer that has samples; every later t0 is counted from it.
    if (!firstSampleAt_) firstSampleAt_ = secondsSinceEpoch();
    const std::uint32_t channels = format.channelCount == 0 ? 1 : format.channelCount;

    auto sink = [this](double m) {
        sumSq_ += m * m;
        count_ += 1;
        // Not an equality test, because a drop in rate can leave count_ above the new frame size.
        if (count_ >= frameSamples_) {
            // Half the log of the mean square is the natural log of the RMS level. An RMS of 0.1
            // gives about -2.30, and the small addend keeps silence finite at about -9.21.
            pending_.push_back(0.5 * std::log(sumSq_ / static_cast<double>(count_) + 1e-8));
            sumSq_ = 0;
            count_ = 0;
            if (pending_.size() >= framesPerEvent) flushLocked();
        }
    };
    switch (format.sampleType) {
        case SampleType::Float32:
            forEachMono<float>(buffer, channels, 1.0, sink, &PCMBuffer::floatData);
            break;
        case SampleType::Int16:
            forEachMono<std::int16_t>(buffer, channels, 1.0 / 32768.0, sink, &PCMBuffer::int16Data);
            break;
        case SampleType::Int32:
            forEachMono<std::int32_t>(buffer, channels, 1.0 / 2147483648.0, sink,
                                      &PCMBuffer::int32Data);
            break;
        case SampleType::Float64:
            break;  // no sample source for this type: the buffer only sets rate and start
    }
}

// Sends the whole frames gathered so far; a frame still being summed stays behind.
void EnvelopeMeter::flush() {
    std::lock_guard guard(lock_);
    flushLocked();
}

// Expects lock_ to be held by the caller.
void EnvelopeMeter::flushLocked() {
    if (pending_.empty() || !firstSampleAt_) return;
    std::vector<double> values;
    values.reserve(pending_.size());
    for (double v : pending_) values.push_back(std::round(v * 1000) / 1000);
    // Computed before framesEmitted_ grows, so it marks the first frame of this batch, not the one
    // after it.
    const double t0 = *firstSampleAt_ + static_cast<double>(framesEmitted_) * frameSeconds;
    framesEmitted_ += static_cast<std::int64_t>(pending_.size());
    pending_.clear();
    queue_.async([channel = channel_, t0, values = std::move(values)]() mutable {
        emit({{"type", std::string("env")},
              {"channel", std::move(channel)},
              {"t0", t0},
              {"e", std::move(values)}});
    });
}

// flush only queues its event, so a caller about to end the process has to wait here afterwards.
bool EnvelopeMeter::waitForWrites(std::chrono::milliseconds limit) {
    return queue_.waitIdle(limit);
}

}  // namespace kv
