/*
 * Turns a recognition result into one "segment" event: joins its text runs, trims the ends, shifts
 * the times by the start offset and hands the event to emit. Times and confidences that are not
 * finite are replaced or left out, because serializeEvent would otherwise refuse the whole event.
 */
#include "wire/Segment.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>

namespace kv {

std::optional<double> minConfidence(const std::vector<TextRun>& text) {
    std::optional<double> lowest;
    for (const auto& run : text) {
        if (!run.confidence) continue;
        // A NaN that comes first stays the lowest, since std::min returns its first argument when
        // the comparison is false; emitSegment filters it out.
        lowest = lowest ? std::min(*lowest, *run.confidence) : *run.confidence;
    }
    return lowest;
}

namespace {

// Removes Unicode white space and line breaks from both ends of UTF-8 text.
std::string trimmed(const std::string& text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // An ill-formed sequence gives a negative c and ends the trimming, so its bytes stay in
        // the text.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

EventValue segmentTime(double seconds) {
    if (!std::isfinite(seconds)) return std::int64_t{0};
    // A range start of 0.1 with an offset of -0.3 gives -0.2, which is written as 0.0.
    return seconds < 0 ? 0.0 : seconds;
}

void emitSegment(const std::string& speaker, const TranscriptionResult& result, double startOffset,
                 std::optional<int> voice) {
    std::string text;
    // Trimming waits until the runs are joined, so spaces between them survive.
    for (const auto& run : result.text) text += run.text;
    std::string words = trimmed(text);
    if (words.empty()) return;
    const double start = result.rangeStart + startOffset;
    const double end = result.rangeStart + result.rangeDuration + startOffset;
    Event event{{"type", std::string("segment")}, {"speaker", speaker},
                {"text", std::move(words)},       {"final", result.isFinal},
                {"start", segmentTime(start)},    {"end", segmentTime(end)}};
    const auto confidence = minConfidence(result.text);
    if (confidence && std::isfinite(*confidence)) event["confidence"] = *confidence;
    if (voice) event["voice"] = std::int64_t{*voice};
    emit(event);
}

}  // namespace kv
