#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "AudioConverter.h"

namespace kv {

// Output capacity of one conversion: the integral part of frames * target / source, plus 1024;
// nothing when that does not fit a frame count.
std::optional<std::uint32_t> conversionCapacity(std::uint32_t frames, double sourceRate,
                                                double targetRate);

// One conversion with a one-shot input block that never reports end of stream, so the
// converter's state carries over to the next call. Nothing on error or zero output.
std::shared_ptr<PCMBuffer> convertBuffer(AudioConverter& converter, const PCMBufferRef& buffer,
                                         const AudioFormat& target);

// The one place a capture source's buffers change format, for everything that consumes them (the
// channel, the dump, the echo canceller): one converter per target format, rebuilt when the
// source's format changes (what the old one held comes out first). A buffer asked for again in the
// same target gives the conversion already made, so the consumers of one capture share a single
// conversion. Converted buffers carry the heard time of their first sample: their own sample count
// from where the source's stamps put the stream, so that a converter's held-back frames never move
// the audio. Not thread-safe: one capture thread per instance.
class FormatConverter {
  public:
    // A source whose stamps stray this far from its own sample count restarted (a gap, a device
    // switch): the converted stream is placed anew.
    static constexpr double jumpSeconds = 0.2;

    explicit FormatConverter(ConverterFactory makeConverter = &makeAudioConverter);

    // The same buffer when already in `target`; its conversion; or nullptr (a format that cannot
    // be converted, or a buffer too short to give any output yet).
    PCMBufferRef convert(const PCMBufferRef& buffer, const AudioFormat& target);
    // Whether buffers in `source` can be brought to `target` (a short one may still give nothing
    // yet: the converter holds it for the next).
    bool converts(const AudioFormat& source, const AudioFormat& target);

  private:
    struct Route {
        AudioFormat source;
        AudioFormat target;
        std::unique_ptr<AudioConverter> converter;
        PCMBufferRef lastIn;
        PCMBufferRef lastOut;
        std::optional<double> inNext;     // where the source's next buffer should start
        std::optional<double> outNext;    // where the next converted frame sits
        std::shared_ptr<PCMBuffer> held;  // what the last source's converter gave at its end
    };
    Route& route(const AudioFormat& source, const AudioFormat& target);

    ConverterFactory makeConverter_;
    std::vector<Route> routes_;
};

}  // namespace kv
