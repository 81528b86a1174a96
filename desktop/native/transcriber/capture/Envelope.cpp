/*
 * Reduces captured PCM to one log loudness value per 20 ms and emits the values in batches from a
 * separate queue. append() picks the reader for the sample type, accumulate() adds squares to an
 * open frame that carries over between buffers, and finished frames collect until flushLocked()
 * stamps and queues them. Times come from the first buffer's stamp plus the number of frames
 * already sent, not from later stamps. The lock covers this running state. At the end of a run,
 * flush() has to precede waitForWrites(), which does not send a partial batch itself.
 */
#include "Envelope.h"

#include <cmath>

#include "wire/Events.h"

namespace kv {

std::int64_t envelopeFrameSamples(double sampleRate) {
    const double samples = std::round(sampleRate * EnvelopeMeter::frameSeconds);
    // Written as a negation so that NaN also gives 1. For example, 48000 Hz gives 960 samples,
    // while 10 Hz rounds 0.2 down to 0 and is raised to 1.
    if (!(samples >= 1)) return 1;
    // A rate no device has must not overflow the cast (undefined, and negative on x86).
    constexpr double largest = 0x1p62;
    return samples < largest ? static_cast<std::int64_t>(samples)
                             : static_cast<std::int64_t>(largest);
}

EnvelopeMeter::EnvelopeMeter(std::string channel)
    : channel_(std::move(channel)), queue_("kv.envelope") {
    pending_.reserve(framesPerEvent);
}

namespace {

// Sample i of the mono mix (the plain average of the channels), scaled to [-1, 1].
template <typename T>
struct MonoReader {
    const PCMBuffer& buffer;
    std::uint32_t channels;
    double scale;
    const T* (PCMBuffer::*data)(std::uint32_t) const;

    double operator()(std::uint32_t i) const {
        if (buffer.format().interleaved) {
            const T* samples = (buffer.*data)(0);
            double sum = 0;
            for (std::uint32_t j = 0; j < channels; ++j) {
                // The index is widened before multiplying so that it cannot wrap at 32 bits. Frame
                // 3 of a stereo buffer reads samples 6 and 7.
                sum += static_cast<double>(samples[std::size_t{i} * channels + j]) * scale;
            }
            return sum / channels;
        }
        double sum = 0;
        for (std::uint32_t j = 0; j < channels; ++j) {
            sum += static_cast<double>((buffer.*data)(j)[i]) * scale;
        }
        return sum / channels;
    }
};

}  // namespace

template <typename T>
void EnvelopeMeter::accumulate(const PCMBuffer& buffer, std::uint32_t channels, double scale,
                               const T* (PCMBuffer::*data)(std::uint32_t) const) {
    const std::uint32_t frames = buffer.frameLength();
    // With one channel both layouts are the same run of samples, so the mixer can be skipped.
    const T* mono = channels == 1 ? (buffer.*data)(0) : nullptr;
    const MonoReader<T> mix{buffer, channels, scale, data};
    std::uint32_t i = 0;
    // At 48000 Hz a 4096-sample buffer closes four frames of 960 and leaves 256 in the open one.
    // If the rate falls to 16000 with 900 samples counted, the new frame length of 320 is already
    // passed; the minimum room of 1 still makes progress, and the frame closes at 901.
    while (i < frames) {
        // One run up to the end of the open frame, summed in a local so the loop stays tight.
        const auto room = static_cast<std::uint32_t>(
            std::min<std::int64_t>(frames - i, std::max<std::int64_t>(frameSamples_ - count_, 1)));
        double sum = 0;
        if (mono) {
            // Four partial sums break the addition chain; the order only moves the last bits.
            double partial[4] = {0, 0, 0, 0};
            std::uint32_t k = i;
            for (; k + 4 <= i + room; k += 4) {
                for (std::uint32_t lane = 0; lane < 4; ++lane) {
                    const double m = static_cast<double>(mono[k + lane]) * scale;
                    partial[lane] += m * m;
                }
            }
            for (; k < i + room; ++k) {
                const double m = static_cast<double>(mono[k]) * scale;
                partial[0] += m * m;
            }
            sum = (partial[0] + partial[1]) + (partial[2] + partial[3]);
        } else {
            for (std::uint32_t k = i; k < i + room; ++k) {
                const double m = mix(k);
                sum += m * m;
            }
        }
        i += room;
        sumSq_ += sum;
        count_ += room;
        if (count_ >= frameSamples_) {
            // Half the log of the mean square is the log of the RMS. The small term keeps silence
            // finite, at about -9.21. Dividing by count_ stays right when a rate change made the
            // frame longer than frameSamples_.
            pending_.push_back(0.5 * std::log(sumSq_ / static_cast<double>(count_) + 1e-8));
            sumSq_ = 0;
            count_ = 0;
            if (pending_.size() >= framesPerEvent) flushLocked();
        }
    }
}

void EnvelopeMeter::append(const PCMBuffer& buffer) {
    if (buffer.frameLength() == 0) return;
    std::lock_guard guard(lock_);
    const auto& format = buffer.format();
    // A new rate changes the frame length but keeps the open frame's sum and count.
    if (!(format.sampleRate == sampleRate_)) {
        sampleRate_ = format.sampleRate;
        frameSamples_ = envelopeFrameSamples(sampleRate_);
    }
    if (!firstSampleAt_) firstSampleAt_ = buffer.heardAt();
    // A count of zero is read as mono, because the mixer divides by it.
    const std::uint32_t channels = format.channelCount == 0 ? 1 : format.channelCount;
    switch (format.sampleType) {
        case SampleType::Float32:
            accumulate<float>(buffer, channels, 1.0, &PCMBuffer::floatData);
            break;
        case SampleType::Int16:
            accumulate<std::int16_t>(buffer, channels, 1.0 / 32768.0, &PCMBuffer::int16Data);
            break;
        case SampleType::Int32:
            accumulate<std::int32_t>(buffer, channels, 1.0 / 2147483648.0, &PCMBuffer::int32Data);
            break;
        case SampleType::Float64:
            break;  // no sample source for this type: the buffer only sets rate and start
    }
}

void EnvelopeMeter::flush() {
    std::lock_guard guard(lock_);
    flushLocked();
}

void EnvelopeMeter::flushLocked() {
    // Without a start stamp the values stay pending, as no time could be given for them.
    if (pending_.empty() || !firstSampleAt_) return;
    std::vector<double> values;
    values.reserve(pending_.size());
    for (double v : pending_) values.push_back(std::round(v * 1000) / 1000);
    // Computed before framesEmitted_ advances: with a start of 1.5 and 50 frames sent, this batch
    // begins at 2.5.
    const double t0 = *firstSampleAt_ + static_cast<double>(framesEmitted_) * frameSeconds;
    framesEmitted_ += static_cast<std::int64_t>(pending_.size());
    pending_.clear();
    // Submitted while the lock is held, so batches enter the queue in time order. The task owns
    // copies and never touches the meter.
    queue_.async([channel = channel_, t0, values = std::move(values)]() mutable {
        emit(events::envelope(channel, t0, std::move(values)));
    });
}

bool EnvelopeMeter::waitForWrites(std::chrono::milliseconds limit) {
    return queue_.waitIdle(limit);
}

}  // namespace kv
