#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ports/Recognizer.h"
#include "wire/Wire.h"

namespace kv {

// The lowest confidence over the runs that carry one.
std::optional<double> minConfidence(const std::vector<TextRun>& text);

// Writes one result as a "segment" event, or nothing when its trimmed text is empty; with a voice,
// the event carries it as `voice`.
void emitSegment(const std::string& speaker, const TranscriptionResult& result, double startOffset,
                 std::optional<int> voice = std::nullopt);

// The value of `start`/`end`: non-finite gives the integer 0, negative gives 0.0.
EventValue segmentTime(double seconds);

}  // namespace kv
