#pragma once

#include <cstdint>
#include <optional>

namespace kv {

enum class SampleType : std::uint8_t { Float32, Int16, Int32, Float64 };

std::uint32_t bytesPerSample(SampleType type);

// A PCM format. Two formats are equal when sample type, rate, channel count, interleaving and
// channel layout all match.
struct AudioFormat {
    SampleType sampleType = SampleType::Float32;
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    bool interleaved = false;
    // Platform layout tag; 0 is the default layout for the channel count.
    std::uint32_t channelLayout = 0;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;

    // The common non-interleaved format; nothing when the rate or channel count is unusable.
    static std::optional<AudioFormat> make(SampleType type, double sampleRate,
                                           std::uint32_t channels, bool interleaved = false);
};

// What a capture service reports about the samples it delivers.
struct StreamDescription {
    SampleType sampleType = SampleType::Float32;
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    bool interleaved = false;
};

std::optional<AudioFormat> formatFromStreamDescription(const StreamDescription& description);

}  // namespace kv
