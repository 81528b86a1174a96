/*
 * Runs one channel's audio through a noise suppression engine. The factory method yields an
 * instance only when the format and the engine's rate agree; process then passes each buffer to a
 * frame cutter, which holds an incomplete frame for the next call, so buffers must come in the
 * order they were heard. Whole frames are suppressed in place and leave joined as one buffer.
 */
#include "NoiseSuppression.h"

#include <algorithm>

namespace kv {

bool noiseSuppressionWanted(const char* setting) {
    return setting && std::string_view(setting) == "1";
}

std::unique_ptr<NoiseSuppression> NoiseSuppression::make(const NoiseSuppressorFactory& makeEngine,
                                                         const std::optional<AudioFormat>& format) {
    if (!makeEngine || !format || format->sampleType != SampleType::Float32 ||
        format->channelCount != 1) {
        return nullptr;
    }
    const int rate = static_cast<int>(format->sampleRate);
    // The rate must be whole, and at least 100 so that a 10 ms frame holds a sample: 16000 gives
    // 160.
    if (static_cast<double>(rate) != format->sampleRate || rate < 100) return nullptr;
    auto engine = makeEngine(rate);
    if (!engine || engine->sampleRate() != rate) return nullptr;
    return std::make_unique<NoiseSuppression>(std::move(engine), *format);
}

// The cutter asks the member for the rate, as the parameter is already moved from; engine_ must
// stay declared before cutter_.
NoiseSuppression::NoiseSuppression(std::unique_ptr<NoiseSuppressorEngine> engine,
                                   const AudioFormat& format)
    : engine_(std::move(engine)), format_(format), cutter_(engine_->sampleRate()) {}

std::vector<PCMBufferRef> NoiseSuppression::process(const PCMBufferRef& buffer) {
    std::vector<PCMBufferRef> out;
    if (!buffer) return out;
    const auto emit = [&](const float* samples, std::size_t count, double heardAt) {
        auto made = PCMBuffer::make(format_, static_cast<std::uint32_t>(count));
        if (!made) return;
        std::copy_n(samples, count, made->floatData(0));
        made->setFrameLength(static_cast<std::uint32_t>(count));
        made->setHeardAt(heardAt);
        out.push_back(std::move(made));
    };
    if (!(buffer->format() == format_)) {
        // Better unsuppressed audio than none, and in its order.
        double heardAt = 0;
        const auto rest = cutter_.takeRest(heardAt);
        if (!rest.empty()) emit(rest.data(), rest.size(), heardAt);
        out.push_back(buffer);
        return out;
    }
    std::vector<float> suppressed;
    std::optional<double> firstAt;
    // At 16000 Hz, 100 held samples and 400 new ones make three frames: 480 go out under the first
    // frame's stamp, 20 stay held.
    cutter_.append(buffer->floatData(0), buffer->frameLength(), buffer->heardAt(),
                   [&](float* frame, double heardAt) {
                       engine_->process(frame);
                       if (!firstAt) firstAt = heardAt;
                       suppressed.insert(suppressed.end(), frame, frame + cutter_.frameSamples());
                   });
    if (firstAt) emit(suppressed.data(), suppressed.size(), *firstAt);
    return out;
}

}  // namespace kv
