#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AudioBuffer.h"

namespace kv {

enum class ConverterInputStatus { HaveData = 0, NoDataNow = 1, EndOfStream = 2 };
enum class ConverterOutputStatus { HaveData = 0, InputRanDry = 1, EndOfStream = 2, Error = 3 };

struct ConversionResult {
    ConverterOutputStatus status = ConverterOutputStatus::HaveData;
    std::optional<std::string> error;
};

// Asked for input during one conversion; sets the status and returns a buffer only with HaveData.
using ConverterInputBlock = std::function<PCMBufferRef(ConverterInputStatus& status)>;

// A stateful sample-rate, sample-type and channel-count converter between two fixed formats. It
// keeps its filter history and any held-back frames between calls; only an input status of
// EndOfStream flushes it. Not thread-safe: one caller thread per instance.
class AudioConverter {
  public:
    virtual ~AudioConverter() = default;
    // Pulls input until the block reports NoDataNow or EndOfStream, or the output is full, and
    // sets output.frameLength to the frames written.
    virtual ConversionResult convert(PCMBuffer& output, const ConverterInputBlock& input) = 0;
};

// A converter from one format to another, or nullptr when the pair cannot be converted.
using ConverterFactory =
    std::function<std::unique_ptr<AudioConverter>(const AudioFormat& from, const AudioFormat& to)>;

// The real converter (soxr resampling). Any rate, channel count and sample type to any other.
std::unique_ptr<AudioConverter> makeAudioConverter(const AudioFormat& from, const AudioFormat& to);

}  // namespace kv
