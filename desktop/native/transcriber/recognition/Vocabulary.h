// The host's vocabulary: the words and phrases of a meeting (names, products, jargon) that the
// recogniser should know, one per line of a UTF-8 file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// A file larger than this is refused: it cannot be a list of a meeting's words.
constexpr std::size_t kVocabularyMaxBytes = 4 << 20;

// The entries of a vocabulary file's text, in file order, each once: a line's words with its
// spaces and tabs collapsed into single spaces, case and spelling kept. A "#" at the start of a
// line or after a space or tab starts a comment to the end of the line ("C#" stays a word); blank
// lines are ignored; a byte-order mark is skipped; bytes that are not UTF-8 become U+FFFD.
std::vector<std::string> parseVocabulary(std::string_view text);

// The entries of the file at `path`, or nothing with the reason in `why` (the system's words, or
// "not a regular file", or "larger than 4 MiB").
std::optional<std::vector<std::string>> readVocabulary(const std::string& path, std::string* why);

}  // namespace kv
