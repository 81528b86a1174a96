#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "AudioFormat.h"

namespace kv {

// A PCM buffer: one sample array per channel when not interleaved, one frame-major array when
// interleaved. Buffers are shared by reference between a capture callback, the meter, the dump and
// a recogniser's input stream; nobody changes a buffer after handing it on, so every consumer takes
// a std::shared_ptr<const PCMBuffer>. Its producer stamps it with when its first sample was heard,
// so that every consumer places it on the same timeline.
class PCMBuffer {
  public:
    // An empty buffer (frameLength 0), or nullptr when the format or capacity is unusable.
    static std::shared_ptr<PCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return capacity_; }
    std::uint32_t frameLength() const { return length_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);

    // When the first sample was heard, in seconds since processEpoch (audio/ProcessClock.h).
    double heardAt() const { return heardAt_; }
    void setHeardAt(double seconds) { heardAt_ = seconds; }

    // Silence a capture put in place of audio it could not get (a gap), not audio it heard.
    bool filledSilence() const { return filledSilence_; }
    void setFilledSilence(bool filled) { filledSilence_ = filled; }

    // One array per channel, or a single frame-major array when interleaved.
    std::uint32_t arrayCount() const;

    // Typed access exists only for the matching sample type; otherwise nullptr.
    const float* floatData(std::uint32_t array) const;
    float* floatData(std::uint32_t array);
    const std::int16_t* int16Data(std::uint32_t array) const;
    std::int16_t* int16Data(std::uint32_t array);
    const std::int32_t* int32Data(std::uint32_t array) const;
    std::int32_t* int32Data(std::uint32_t array);

    // Raw bytes of one array (any sample type), capacity-sized.
    std::byte* bytes(std::uint32_t array);
    const std::byte* bytes(std::uint32_t array) const;
    std::size_t bytesPerArray() const;

  private:
    PCMBuffer(const AudioFormat& format, std::uint32_t capacity);
    template <typename T>
    T* typed(std::uint32_t array, SampleType type) const;

    AudioFormat format_;
    std::uint32_t capacity_;
    std::uint32_t length_ = 0;
    double heardAt_ = 0;
    bool filledSilence_ = false;
    std::vector<std::byte> storage_;
};

using PCMBufferRef = std::shared_ptr<const PCMBuffer>;

// One block of captured samples as the service delivers it.
struct SampleBuffer {
    std::optional<StreamDescription> formatDescription;
    std::uint32_t numSamples = 0;
    // When the first sample was heard, in seconds since processEpoch, stamped as it arrived.
    double heardAt = 0;
    // Silence put in place of audio the service could not get (a gap), not audio it heard.
    bool filledSilence = false;
    // Frame-major when interleaved, otherwise one channel after another, each numSamples long.
    std::vector<std::byte> data;

    // Copies `frames` frames from `offset` into `into` (same layout); false when they do not fit.
    bool copyPCMData(std::uint32_t offset, std::uint32_t frames, PCMBuffer& into) const;
};

}  // namespace kv
