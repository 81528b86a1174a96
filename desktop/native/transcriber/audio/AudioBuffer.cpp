/*
 * Keeps each buffer's samples in one zero-filled byte block and works out where every channel's
 * array starts in it. PCMBuffer::make sizes the block from a format, a producer fills it through
 * raw or typed pointers, and setFrameLength then says how many frames count. copyPCMData fills
 * such a buffer from a captured block but leaves its length, heard time and silence mark for the
 * caller to set.
 */
#include "AudioBuffer.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace kv {

namespace {
// Refuse buffers beyond this many bytes: no capture needs more and a bad count must not allocate.
constexpr std::size_t maxBufferBytes = std::size_t{1} << 30;
}  // namespace

std::uint32_t bytesPerSample(SampleType type) {
    switch (type) {
        case SampleType::Int16:
            return 2;
        case SampleType::Float32:
        case SampleType::Int32:
            return 4;
        case SampleType::Float64:
            return 8;
    }
    // Reached only by a value outside the enum.
    return 4;
}

std::optional<AudioFormat> AudioFormat::make(SampleType type, double sampleRate,
                                             std::uint32_t channels, bool interleaved) {
    // The negated comparison also turns away NaN, which a plain `sampleRate <= 0` would let
    // through.
    if (!(sampleRate > 0) || !std::isfinite(sampleRate) || channels == 0) return std::nullopt;
    return AudioFormat{type, sampleRate, channels, interleaved, 0};
}

std::optional<AudioFormat> formatFromStreamDescription(const StreamDescription& description) {
    return AudioFormat::make(description.sampleType, description.sampleRate,
                             description.channelCount, description.interleaved);
}

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t capacity)
    : format_(format),
      capacity_(capacity),
      storage_(std::size_t{capacity} * format.channelCount * bytesPerSample(format.sampleType)) {}

std::shared_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    if (format.channelCount == 0 || frameCapacity == 0 || !(format.sampleRate > 0)) return nullptr;
    const std::size_t bytes =
        std::size_t{frameCapacity} * format.channelCount * bytesPerSample(format.sampleType);
    if (bytes > maxBufferBytes) return nullptr;
    return std::shared_ptr<PCMBuffer>(new PCMBuffer(format, frameCapacity));
}

void PCMBuffer::setFrameLength(std::uint32_t frames) {
    length_ = std::min(frames, capacity_);
}

std::uint32_t PCMBuffer::arrayCount() const {
    return format_.interleaved ? 1 : format_.channelCount;
}

std::size_t PCMBuffer::bytesPerArray() const {
    // The split goes by capacity, not by frameLength, so array starts stay put when the length
    // changes. With 480 frames of stereo Float32 the block is 3840 bytes: two arrays of 1920, or
    // one of 3840 when interleaved.
    return storage_.size() / arrayCount();
}

std::byte* PCMBuffer::bytes(std::uint32_t array) {
    return array < arrayCount() ? storage_.data() + array * bytesPerArray() : nullptr;
}

const std::byte* PCMBuffer::bytes(std::uint32_t array) const {
    return array < arrayCount() ? storage_.data() + array * bytesPerArray() : nullptr;
}

// One const template serves both kinds of accessor, hence the const_cast; the public overloads put
// const back through their return types.
template <typename T>
T* PCMBuffer::typed(std::uint32_t array, SampleType type) const {
    if (format_.sampleType != type || array >= arrayCount()) return nullptr;
    // Storage comes from operator new, aligned for every sample type.
    return reinterpret_cast<T*>(const_cast<std::byte*>(storage_.data()) + array * bytesPerArray());
}

const float* PCMBuffer::floatData(std::uint32_t a) const {
    return typed<float>(a, SampleType::Float32);
}
float* PCMBuffer::floatData(std::uint32_t a) {
    return typed<float>(a, SampleType::Float32);
}
const std::int16_t* PCMBuffer::int16Data(std::uint32_t a) const {
    return typed<std::int16_t>(a, SampleType::Int16);
}
std::int16_t* PCMBuffer::int16Data(std::uint32_t a) {
    return typed<std::int16_t>(a, SampleType::Int16);
}
const std::int32_t* PCMBuffer::int32Data(std::uint32_t a) const {
    return typed<std::int32_t>(a, SampleType::Int32);
}
std::int32_t* PCMBuffer::int32Data(std::uint32_t a) {
    return typed<std::int32_t>(a, SampleType::Int32);
}

bool SampleBuffer::copyPCMData(std::uint32_t offset, std::uint32_t frames, PCMBuffer& into) const {
    // The description is only tested for presence. All sizes below come from the format of `into`,
    // so the caller must have built it from that same description.
    if (!formatDescription) return false;
    const auto& format = into.format();
    const std::size_t sampleBytes = bytesPerSample(format.sampleType);
    const std::size_t perFrame =
        format.interleaved ? sampleBytes * format.channelCount : sampleBytes;
    const std::size_t arrays = into.arrayCount();
    // Widened before adding, so that a large offset cannot wrap round and pass the check.
    if (std::size_t{offset} + frames > numSamples || frames > into.frameCapacity()) return false;
    if (data.size() < perFrame * numSamples * arrays) return false;
    for (std::uint32_t a = 0; a < arrays; ++a) {
        // Channels lie numSamples apart in the source, however few frames are copied. For separate
        // Float32 channels with numSamples 480 and offset 100, channel 1 is read from byte 1920 +
        // 400 = 2320.
        const std::byte* source = data.data() + a * perFrame * numSamples + offset * perFrame;
        std::memcpy(into.bytes(a), source, perFrame * frames);
    }
    return true;
}

}  // namespace kv
