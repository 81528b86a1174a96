/*
 * Changes the format of a capture's buffers while keeping the converted stream continuous in both
 * samples and time. FormatConverter::convert finds the route for the target, answers a repeated
 * buffer from the last result, and otherwise runs the converter, puts any drained remainder in
 * front and stamps the outcome. Each route carries filter state and running times from call to
 * call, so buffers must come in stream order.
 */
#include "FormatConverter.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace kv {

namespace {

// Far more than a converter's filter delay at any rate we meet.
constexpr std::uint32_t drainCapacity = 8192;

// What a converter still holds, given out at the end of its stream; nothing when it held nothing.
std::shared_ptr<PCMBuffer> drain(AudioConverter& converter, const AudioFormat& target) {
    auto output = PCMBuffer::make(target, drainCapacity);
    if (!output) return nullptr;
    // End of stream makes the converter flush its held-back frames; it is replaced afterwards, so
    // its ended state does no harm.
    const auto result = converter.convert(*output, [](ConverterInputStatus& status) {
        status = ConverterInputStatus::EndOfStream;
        return PCMBufferRef{};
    });
    if (result.error || output->frameLength() == 0) return nullptr;
    return output;
}

// `first` followed by `second`, both in one format.
std::shared_ptr<PCMBuffer> joined(const PCMBuffer& first, const PCMBuffer* second) {
    const std::uint32_t frames = first.frameLength() + (second ? second->frameLength() : 0);
    auto out = PCMBuffer::make(first.format(), frames);
    if (!out) return nullptr;
    const auto& format = first.format();
    const std::size_t frameBytes = std::size_t{bytesPerSample(format.sampleType)} *
                                   (format.interleaved ? format.channelCount : 1);
    // Each array is joined separately, because in a non-interleaved buffer the channels start at
    // offsets that depend on that buffer's own capacity.
    for (std::uint32_t a = 0; a < out->arrayCount(); ++a) {
        std::memcpy(out->bytes(a), first.bytes(a), first.frameLength() * frameBytes);
        if (second) {
            std::memcpy(out->bytes(a) + first.frameLength() * frameBytes, second->bytes(a),
                        second->frameLength() * frameBytes);
        }
    }
    out->setFrameLength(frames);
    return out;
}

}  // namespace

std::optional<std::uint32_t> conversionCapacity(std::uint32_t frames, double sourceRate,
                                                double targetRate) {
    // The extra 1024 frames leave room for output held back from earlier calls: 480 frames from 48
    // kHz to 16 kHz give 160 + 1024 = 1184. A zero source rate gives infinity or NaN, refused
    // below.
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
        // A converter may pull again within one call; handing over the same buffer twice would
        // repeat its audio.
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
        // Routes are told apart by target alone, so a new source format takes over the existing
        // route along with its running times.
        if (r.target != target) continue;
        // A refused pair is asked for again: the platform may convert it later.
        if (r.source != source || !r.converter) {
            // What the last source's converter still holds comes out first, so that a change of
            // source format (a device switch) loses no time.
            auto held = r.converter ? drain(*r.converter, target) : nullptr;
            r.source = source;
            r.converter = makeConverter_(source, target);
            r.lastIn = nullptr;
            r.lastOut = nullptr;
            r.held = std::move(held);
        }
        return r;
    }
    // The returned reference points into the vector, and adding another route may invalidate it:
    // use it before the next call to route.
    return routes_.emplace_back(
        Route{source, target, makeConverter_(source, target), nullptr, nullptr, {}, {}, nullptr});
}

bool FormatConverter::converts(const AudioFormat& source, const AudioFormat& target) {
    // Not a pure query: it may create a route, or drain and replace the converter when `source`
    // differs from the route's present one.
    return source == target || route(source, target).converter != nullptr;
}

PCMBufferRef FormatConverter::convert(const PCMBufferRef& buffer, const AudioFormat& target) {
    if (!buffer) return nullptr;
    if (buffer->format() == target) return buffer;
    Route& r = route(buffer->format(), target);
    // Compared by identity, not content. An earlier empty result is repeated too, so the converter
    // never gets the same buffer twice in a row, and holding lastIn keeps its address from being
    // reused.
    if (r.lastIn == buffer) return r.lastOut;
    r.lastIn = buffer;
    r.lastOut = nullptr;
    if (!r.converter) return nullptr;
    const double heardAt = buffer->heardAt();
    // After 480 frames at 48 kHz stamped 1.000, the next buffer is expected at 1.010. A stamp of
    // 1.015 leaves the output time running on; one of 1.500 moves it there.
    if (!r.inNext || std::abs(heardAt - *r.inNext) > jumpSeconds) r.outNext = heardAt;
    r.inNext = heardAt + buffer->frameLength() / buffer->format().sampleRate;
    auto converted = convertBuffer(*r.converter, buffer, target);
    // The remainder goes out even when the new converter has given nothing yet.
    if (r.held) {
        converted = joined(*r.held, converted.get());
        r.held = nullptr;
    }
    if (!converted) return nullptr;
    // Replaces the input's stamp set by convertBuffer. Time advances by frames really given out:
    // if 160 were due at 16 kHz but only 100 came, outNext moves 0.00625 s and the late 60 follow
    // on from there.
    converted->setHeardAt(*r.outNext);
    *r.outNext += converted->frameLength() / target.sampleRate;
    r.lastOut = std::move(converted);
    return r.lastOut;
}

}  // namespace kv
