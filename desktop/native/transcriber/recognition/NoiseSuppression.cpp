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
    if (static_cast<double>(rate) != format->sampleRate || rate < 100) return nullptr;
    auto engine = makeEngine(rate);
    if (!engine || engine->sampleRate() != rate) return nullptr;
    return std::make_unique<NoiseSuppression>(std::move(engine), *format);
}

NoiseSuppression::NoiseSuppression(std::unique_ptr<NoiseSuppressorEngine> engine,
                                   const AudioFormat& format)
    : engine_(std::move(engine)),
      format_(format),
      frameSamples_(static_cast<std::size_t>(engine_->sampleRate() / 100)) {}

std::vector<PCMBufferRef> NoiseSuppression::process(const PCMBufferRef& buffer) {
    std::vector<PCMBufferRef> out;
    if (!buffer) return out;
    const auto emit = [&](std::size_t count) {
        auto made = PCMBuffer::make(format_, static_cast<std::uint32_t>(count));
        if (!made) return;
        std::copy_n(pending_.begin(), count, made->floatData(0));
        made->setFrameLength(static_cast<std::uint32_t>(count));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
        out.push_back(std::move(made));
    };
    if (!(buffer->format() == format_)) {
        // Better unsuppressed audio than none, and in its order.
        if (!pending_.empty()) emit(pending_.size());
        out.push_back(buffer);
        return out;
    }
    const float* samples = buffer->floatData(0);
    pending_.insert(pending_.end(), samples, samples + buffer->frameLength());
    const std::size_t whole = pending_.size() / frameSamples_ * frameSamples_;
    if (whole == 0) return out;
    for (std::size_t at = 0; at < whole; at += frameSamples_) engine_->process(&pending_[at]);
    emit(whole);
    return out;
}

}  // namespace kv
