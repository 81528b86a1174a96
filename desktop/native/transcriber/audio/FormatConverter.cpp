#include "FormatConverter.h"

#include <cmath>
#include <limits>

namespace kv {

std::optional<std::uint32_t> conversionCapacity(std::uint32_t frames, double sourceRate,
                                                double targetRate) {
    const double capacity = std::floor(frames * (targetRate / sourceRate)) + 1024;
    if (!std::isfinite(capacity) || capacity > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(capacity);
}

std::shared_ptr<PCMBuffer> convertBuffer(AudioConverter& converter, const PCMBufferRef& buffer,
                                         const AudioFormat& target) {
    const auto capacity =
        conversionCapacity(buffer->frameLength(), buffer->format().sampleRate, target.sampleRate);
    if (!capacity) return nullptr;
    auto output = PCMBuffer::make(target, *capacity);
    if (!output) return nullptr;
    bool handedOver = false;
    // Never end of stream: the converter keeps its history and held-back frames for the next call.
    const auto result = converter.convert(*output, [&](ConverterInputStatus& status) {
        if (handedOver) {
            status = ConverterInputStatus::NoDataNow;
            return PCMBufferRef{};
        }
        handedOver = true;
        status = ConverterInputStatus::HaveData;
        return buffer;
    });
    if (result.error || result.status == ConverterOutputStatus::Error) return nullptr;
    if (output->frameLength() == 0) return nullptr;
    output->setHeardAt(buffer->heardAt());
    return output;
}

FormatConverter::FormatConverter(ConverterFactory makeConverter)
    : makeConverter_(std::move(makeConverter)) {}

FormatConverter::Route& FormatConverter::route(const AudioFormat& source,
                                               const AudioFormat& target) {
    for (auto& r : routes_) {
        if (r.target != target) continue;
        // A refused pair is asked for again: the platform may convert it later.
        if (r.source != source || !r.converter) {
            r = Route{source, target, makeConverter_(source, target), nullptr, nullptr, {}, {}};
        }
        return r;
    }
    return routes_.emplace_back(
        Route{source, target, makeConverter_(source, target), nullptr, nullptr, {}, {}});
}

bool FormatConverter::converts(const AudioFormat& source, const AudioFormat& target) {
    return source == target || route(source, target).converter != nullptr;
}

PCMBufferRef FormatConverter::convert(const PCMBufferRef& buffer, const AudioFormat& target) {
    if (!buffer) return nullptr;
    if (buffer->format() == target) return buffer;
    Route& r = route(buffer->format(), target);
    if (r.lastIn == buffer) return r.lastOut;
    r.lastIn = buffer;
    r.lastOut = nullptr;
    if (!r.converter) return nullptr;
    const double heardAt = buffer->heardAt();
    if (!r.inNext || std::abs(heardAt - *r.inNext) > jumpSeconds) r.outNext = heardAt;
    r.inNext = heardAt + buffer->frameLength() / buffer->format().sampleRate;
    auto converted = convertBuffer(*r.converter, buffer, target);
    if (!converted) return nullptr;
    converted->setHeardAt(*r.outNext);
    *r.outNext += converted->frameLength() / target.sampleRate;
    r.lastOut = std::move(converted);
    return r.lastOut;
}

}  // namespace kv
