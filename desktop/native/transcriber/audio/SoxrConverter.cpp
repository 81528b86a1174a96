/*
 * Converts PCM audio between sample types, channel counts and rates, pulling input through a
 * callback until the output buffer is full or the input stops. Input is turned into interleaved
 * float in the target's channel count, resampled (or copied when the rates match), then stored in
 * the target's sample type. Frames that do not fit wait in pending_ and go first on the next call,
 * so one converter serves one continuous stream. The output position and capacity belong to the
 * call under way: convert sets them before pump or drain reads them.
 */
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AudioConverter.h"

namespace kv {

namespace {

// "Medium" 16-bit quality: ample for speech recognition at a fraction of the default's cost.
constexpr unsigned long soxrQuality = SOXR_MQ;

struct SamplePosition {
    std::uint32_t array;
    std::size_t index;
};

// In interleaved stereo, frame 3 of channel 1 is array 0, index 3 * 2 + 1 = 7; in planar audio it
// is array 1, index 3.
SamplePosition position(const AudioFormat& format, std::uint32_t frame, std::uint32_t channel) {
    if (format.interleaved) return {0, std::size_t{frame} * format.channelCount + channel};
    return {channel, frame};
}

// Integer samples are divided by the size of their negative range, so Int16 -32768 reads as
// exactly -1.0 and 16384 as 0.5.
double readSample(const PCMBuffer& buffer, std::uint32_t frame, std::uint32_t channel) {
    const auto [array, index] = position(buffer.format(), frame, channel);
    const auto& format = buffer.format();
    switch (format.sampleType) {
        case SampleType::Float32:
            return buffer.floatData(array)[index];
        case SampleType::Int16:
            return buffer.int16Data(array)[index] / 32768.0;
        case SampleType::Int32:
            return buffer.int32Data(array)[index] / 2147483648.0;
        case SampleType::Float64: {
            double value;
            // Copying the bytes needs no aligned double at that address and breaks no aliasing
            // rule.
            std::memcpy(&value, buffer.bytes(array) + index * sizeof(double), sizeof(double));
            return value;
        }
    }
    return 0;
}

template <typename T>
T scaled(float x, double scale) {
    // A NaN has no integer form (casting it is undefined); it becomes silence.
    if (std::isnan(x)) return 0;
    // Clamping comes before scaling, so loud samples saturate instead of wrapping: with scale
    // 32767, 1.5 gives 32767 and -1.0 gives -32767.
    const double v = std::nearbyint(std::clamp(static_cast<double>(x), -1.0, 1.0) * scale);
    return static_cast<T>(std::clamp(v, -scale - 1, scale));
}

// Float targets take the value unclamped, so resampler peaks above 1.0 survive there; integer
// targets saturate in scaled.
void writeSample(PCMBuffer& buffer, std::uint32_t frame, std::uint32_t channel, float x) {
    const auto [array, index] = position(buffer.format(), frame, channel);
    const auto& format = buffer.format();
    switch (format.sampleType) {
        case SampleType::Float32:
            buffer.floatData(array)[index] = x;
            break;
        case SampleType::Int16:
            buffer.int16Data(array)[index] = scaled<std::int16_t>(x, 32767.0);
            break;
        case SampleType::Int32:
            buffer.int32Data(array)[index] = scaled<std::int32_t>(x, 2147483647.0);
            break;
        case SampleType::Float64: {
            const double value = x;
            std::memcpy(buffer.bytes(array) + index * sizeof(double), &value, sizeof(double));
            break;
        }
    }
}

class SoxrConverter final : public AudioConverter {
  public:
    // Takes ownership of the soxr handle. A null handle means that the rates match and pump
    // copies.
    SoxrConverter(const AudioFormat& from, const AudioFormat& to, soxr_t soxr)
        : from_(from), to_(to), soxr_(soxr) {}
    ~SoxrConverter() override {
        if (soxr_) soxr_delete(soxr_);
    }

    // HaveData stands when the loop ends without a break; otherwise the status tells why input
    // stopped. Frames may come with the other statuses too, so the caller must read the output's
    // length as well.
    ConversionResult convert(PCMBuffer& output, const ConverterInputBlock& input) override {
        if (output.format() != to_) return {ConverterOutputStatus::Error, "output format mismatch"};
        const std::uint32_t channels = to_.channelCount;
        capacity_ = output.frameCapacity();
        produced_ = 0;
        // Mono float output (the recogniser's and the dump's format) is written in place.
        const bool directOutput = channels == 1 && to_.sampleType == SampleType::Float32;
        if (directOutput) {
            outBase_ = output.floatData(0);
        } else {
            // Other targets collect interleaved float here and are converted after the loop.
            out_.resize(std::size_t{capacity_} * channels);
            outBase_ = out_.data();
        }
        ConversionResult result{ConverterOutputStatus::HaveData, std::nullopt};

        // Frames left from the last call go first, or the stream would come out of order.
        if (pendingOffset_ < pendingFrames()) {
            pendingOffset_ +=
                pump(pending_.data() + pendingOffset_ * channels, pendingFrames() - pendingOffset_);
        }
        // New input replaces the contents of pending_, so it is asked for only once the kept
        // frames are used up.
        while (pendingOffset_ >= pendingFrames() && produced_ < capacity_) {
            // A callback that leaves the status alone ends the call as InputRanDry, as does
            // HaveData with a null buffer.
            auto status = ConverterInputStatus::NoDataNow;
            PCMBufferRef buffer = input(status);
            if (status == ConverterInputStatus::HaveData && buffer) {
                if (buffer->format() != from_) {
                    result = {ConverterOutputStatus::Error, "input format mismatch"};
                    break;
                }
                if (directInput()) {
                    // Straight from the capture buffer; only what does not fit is kept.
                    const float* samples = buffer->floatData(0);
                    const std::size_t frames = buffer->frameLength();
                    // With equal rates, 480 input frames and room for 160, 160 are used and the
                    // other 320 are kept for the next call.
                    const std::size_t used = pump(samples, frames);
                    pending_.assign(samples + used, samples + frames);
                    pendingOffset_ = 0;
                    continue;
                }
                mapChannels(*buffer);
                const std::size_t used = pump(pending_.data(), pendingFrames());
                // Here the used frames stay in pending_ and the offset skips them: after 160 of
                // 480, the next call resumes at frame 160.
                pendingOffset_ = used;
                continue;
            }
            if (status == ConverterInputStatus::EndOfStream) {
                // The resampler holds back frames until it sees what follows them; they are
                // flushed only at the true end, since flushing ends its stream.
                drain();
                result.status = ConverterOutputStatus::EndOfStream;
            } else {
                result.status = ConverterOutputStatus::InputRanDry;
            }
            break;
        }
        if (!directOutput) {
            for (std::uint32_t frame = 0; frame < produced_; ++frame) {
                for (std::uint32_t c = 0; c < channels; ++c) {
                    writeSample(output, frame, c, out_[std::size_t{frame} * channels + c]);
                }
            }
        }
        // Reached after an input error too, so the length covers just the frames produced before
        // it.
        output.setFrameLength(produced_);
        return result;
    }

  private:
    std::size_t pendingFrames() const { return pending_.size() / to_.channelCount; }

    // The interleaved flag needs no test: with one channel both layouts are the same.
    bool directInput() const {
        return from_.channelCount == 1 && to_.channelCount == 1 &&
               from_.sampleType == SampleType::Float32;
    }

    // Input in the target's channel count, interleaved float: a mono target takes the average of
    // the source channels, other targets take source channels in turn.
    void mapChannels(const PCMBuffer& buffer) {
        const std::uint32_t frames = buffer.frameLength();
        const std::uint32_t in = from_.channelCount;
        const std::uint32_t out = to_.channelCount;
        pending_.resize(std::size_t{frames} * out);
        for (std::uint32_t frame = 0; frame < frames; ++frame) {
            if (out == 1) {
                double sum = 0;
                for (std::uint32_t c = 0; c < in; ++c) sum += readSample(buffer, frame, c);
                // Averaging keeps the sum in range: 0.5 and 0.1 give 0.3.
                pending_[frame] = static_cast<float>(sum / in);
            } else {
                for (std::uint32_t c = 0; c < out; ++c) {
                    // The modulo repeats channels when the source has fewer (mono fills both sides
                    // of stereo) and drops the extra ones when it has more.
                    pending_[std::size_t{frame} * out + c] =
                        static_cast<float>(readSample(buffer, frame, c % in));
                }
            }
        }
        pendingOffset_ = 0;
    }

    // Feeds frames to the resampler (or copies them when the rates match); returns frames used.
    std::size_t pump(const float* frames, std::size_t count) {
        const std::size_t room = capacity_ - produced_;
        float* target = outBase_ + std::size_t{produced_} * to_.channelCount;
        if (!soxr_) {
            // At equal rates the copy stops at whichever ends first, the input or the room left.
            const std::size_t n = std::min(count, room);
            std::copy_n(frames, n * to_.channelCount, target);
            produced_ += static_cast<std::uint32_t>(n);
            return n;
        }
        // soxr reads a null input as the end of the stream and flushes; an empty buffer (whose
        // frames may sit at a null address) must not end the stream.
        if (count == 0) return 0;
        std::size_t used = 0;
        std::size_t made = 0;
        soxr_process(soxr_, frames, count, &used, target, room, &made);
        produced_ += static_cast<std::uint32_t>(made);
        return used;
    }

    void drain() {
        if (!soxr_) return;
        while (produced_ < capacity_) {
            std::size_t made = 0;
            soxr_process(soxr_, nullptr, 0, nullptr,
                         outBase_ + std::size_t{produced_} * to_.channelCount,
                         capacity_ - produced_, &made);
            // No frames made means the tail is out; without this break the loop would not end
            // while room remains.
            if (made == 0) break;
            produced_ += static_cast<std::uint32_t>(made);
        }
    }

    const AudioFormat from_;
    const AudioFormat to_;
    soxr_t soxr_;
    std::vector<float> pending_;
    // Counted in frames, not samples: multiply by the target's channel count to index pending_.
    std::size_t pendingOffset_ = 0;
    std::vector<float> out_;
    // Points into the caller's buffer or out_, and holds for the current convert call only.
    float* outBase_ = nullptr;
    std::uint32_t capacity_ = 0;
    std::uint32_t produced_ = 0;
};

// Returns null when soxr reports an error, after deleting any handle that came with it.
soxr_t makeSoxr(double fromRate, double toRate, unsigned channels) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(soxrQuality, 0);
    // One thread: the converter runs on the capture thread and must not fan out.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(fromRate, toRate, channels, &error, &io, &quality, &runtime);
    if (error) {
        if (soxr) soxr_delete(soxr);
        return nullptr;
    }
    return soxr;
}

}  // namespace

// Returns null when AudioFormat::make rejects either format or the resampler cannot be created.
std::unique_ptr<AudioConverter> makeAudioConverter(const AudioFormat& from, const AudioFormat& to) {
    if (!AudioFormat::make(from.sampleType, from.sampleRate, from.channelCount) ||
        !AudioFormat::make(to.sampleType, to.sampleRate, to.channelCount)) {
        return nullptr;
    }
    soxr_t soxr = nullptr;
    if (from.sampleRate != to.sampleRate) {
        // Channels are mapped before resampling, so the resampler is built for the target's
        // channel count.
        soxr = makeSoxr(from.sampleRate, to.sampleRate, to.channelCount);
        if (!soxr) return nullptr;
    }
    return std::make_unique<SoxrConverter>(from, to, soxr);
}

}  // namespace kv
