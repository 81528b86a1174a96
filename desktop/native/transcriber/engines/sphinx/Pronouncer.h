// Pronunciations in the model's phone set for words its dictionary lacks, made from espeak-ng's
// phonemes: its English rules read names and coined words much as a speaker would.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Whether every character of the text is one a pronunciation can be made for (Latin letters with
// or without accents, digits, and ' ’ - . & + inside words) and every word has a letter or a
// digit.
bool pronounceableText(std::string_view text);

// The phones of one word ("K UW B ER N EH T IY Z"), or nothing when no pronunciation can be made
// (the text is not pronounceable, or espeak-ng or its data are missing). Thread-safe: the
// library's state is global, so calls take turns.
std::optional<std::string> generatedPronunciation(std::string_view word);

}  // namespace kv
