// The host's words in a language model and its dictionary, before any decoder is built over them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DecoderSettings.h"

struct logmath_s;
struct ngram_model_s;

namespace kv {

// What the vocabulary did to a model: the decoder words it brought and how each is shown.
struct VocabularyWords {
    // Decoder word ("kubernetes", "blue_harbor") -> the host's form ("Kubernetes", "Blue Harbor").
    std::unordered_map<std::string, std::string> shown;
    // Entries for which no pronunciation could be made, as the host wrote them.
    std::vector<std::string> dropped;
    std::size_t added = 0;  // words whose probability the vocabulary sets
};

// Each entry becomes one decoder word: its pronunciation from the full dictionary where the
// dictionary has every word of it, otherwise generated. A phrase is one word whose pronunciation
// runs its words together, so that it is predicted whole; its words that the language model lacks
// join one by one as well. New dictionary lines are appended to `dictionary`.
//
// Words cannot be added to the language model itself: the library's n-gram trie looks words up by
// interpolating within their range of ids, and an id beyond the model's own reads outside it. So
// `languageModel` is replaced by a set that mixes it with a unigram model of the entries' words
// (those it knows too, which it rarely predicts), each scored at `settings.vocabularyWeight` times
// a uniform unigram of the model; the set owns the model. When the set cannot be built the model
// stays as it is, and the entries that need words it lacks are dropped.
VocabularyWords addVocabulary(const std::vector<std::string>& entries,
                              std::string_view fullDictionary, const DecoderSettings& settings,
                              logmath_s* lmath, ngram_model_s*& languageModel,
                              std::string& dictionary);

}  // namespace kv
