#include "SphinxVocabulary.h"

#include <pocketsphinx.h>
#include <sphinxbase/ngram_model.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "MemoryFile.h"
#include "Pronouncer.h"
#include "SharedLanguageModel.h"

namespace kv {
namespace {

// The dictionary's words are lower case; other letters are kept as the host wrote them.
std::string decoderWord(std::string_view word) {
    std::string lower(word);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lower;
}

std::vector<std::string_view> wordsOf(std::string_view entry) {
    std::vector<std::string_view> words;
    while (!entry.empty()) {
        const auto end = std::min(entry.find(' '), entry.size());
        if (end > 0) words.push_back(entry.substr(0, end));
        entry.remove_prefix(std::min(end + 1, entry.size()));
    }
    return words;
}

// A word's parts where a lower-case letter meets a capital ("PagerDuty" -> "Pager", "Duty"):
// names made of words, said as those words.
std::vector<std::string_view> camelParts(std::string_view word) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (word[i - 1] >= 'a' && word[i - 1] <= 'z' && word[i] >= 'A' && word[i] <= 'Z') {
            parts.push_back(word.substr(begin, i - begin));
            begin = i;
        }
    }
    parts.push_back(word.substr(begin));
    return parts;
}

// Every pronunciation the dictionary gives each wanted word, in its order: one pass over the
// text, keeping nothing else.
std::unordered_map<std::string, std::vector<std::string>> lookUp(
    std::string_view text, const std::unordered_set<std::string>& wanted) {
    std::unordered_map<std::string, std::vector<std::string>> found;
    std::string key;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const auto split = line.find_first_of(" \t");
        if (split == std::string_view::npos) continue;
        std::string_view word = line.substr(0, split);
        const auto variant = word.find('(');
        if (variant != std::string_view::npos && variant > 0) word = word.substr(0, variant);
        key.assign(word);
        if (!wanted.contains(key)) continue;
        std::string_view phones = line.substr(split);
        const auto first = phones.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        phones.remove_prefix(first);
        while (!phones.empty() &&
               (phones.back() == ' ' || phones.back() == '\t' || phones.back() == '\r')) {
            phones.remove_suffix(1);
        }
        found[key].emplace_back(phones);
    }
    return found;
}

// Mixed in at this share, the vocabulary's model leaves the other words' scores as they were (a
// hundredth less); its unigrams carry its words' probability, raised to make up for the share.
constexpr double kVocabularyShare = 0.01;

// The model mixed with a unigram model of the words, or nullptr.
ngram_model_t* mixed(ngram_model_t* model, const std::vector<std::string>& words,
                     const DecoderSettings& settings, logmath_t* lmath) {
    const double modelWords = ngram_model_get_counts(model)[0];
    // The set adds its shares to scores the language weight already scaled: the share is made
    // up for at the first pass's weight.
    cmd_ln_t* config = parseOptions({}, settings);
    const double weight = cmd_ln_float32_r(config, "-lw");
    // A long list shares a bounded part of the probability: each of its words is less likely
    // than one of a short list.
    const double each = std::min(settings.vocabularyWeight, settings.vocabularyMass * modelWords /
                                                                static_cast<double>(words.size()));
    const double log10Probability =
        std::log10(each / modelWords) - std::log10(kVocabularyShare) / weight;
    std::string arpa = "\\data\\\nngram 1=" + std::to_string(words.size() + 2) +
                       "\n\n\\1-grams:\n-99 <s>\n-99 </s>\n";
    char probability[32];
    std::snprintf(probability, sizeof probability, "%.4f ", log10Probability);
    for (const auto& word : words) arpa += probability + word + "\n";
    arpa += "\n\\end\\\n";
    const MemoryFile file("kv-vocabulary", arpa);
    ngram_model_t* vocabulary =
        file.path() ? ngram_model_read(config, file.path()->c_str(), NGRAM_ARPA, lmath) : nullptr;
    ngram_model_t* set = nullptr;
    if (vocabulary != nullptr) {
        ngram_model_t* models[] = {model, vocabulary};
        char base[] = "model";
        char added[] = "vocabulary";
        char* names[] = {base, added};
        const float32 shares[] = {static_cast<float32>(1 - kVocabularyShare),
                                  static_cast<float32>(kVocabularyShare)};
        set = ngram_model_set_init(config, models, names, shares, 2);
        // The set holds references of its own to both models.
        ngram_model_free(vocabulary);
    }
    cmd_ln_free_r(config);
    return set;
}

// One decoder word that an entry needs.
struct PlannedWord {
    std::string key;
    std::vector<std::string> phones;
    std::string shown;
    bool newToModel = false;
    bool newToDictionary = false;
};

}  // namespace

VocabularyWords addVocabulary(const std::vector<std::string>& entries,
                              std::string_view fullDictionary, const DecoderSettings& settings,
                              logmath_s* lmath, ngram_model_s*& languageModel,
                              std::string& dictionary) {
    VocabularyWords result;
    std::unordered_set<std::string> wanted;
    for (const auto& entry : entries) {
        for (const auto word : wordsOf(entry)) {
            wanted.insert(decoderWord(word));
            for (const auto part : camelParts(word)) wanted.insert(decoderWord(part));
        }
    }
    auto pronunciations = lookUp(fullDictionary, wanted);
    const std::unordered_set<std::string> inDictionary = [&] {
        std::unordered_set<std::string> keys;
        for (const auto& [key, _] : pronunciations) keys.insert(key);
        return keys;
    }();
    // The dictionary's pronunciations of the word; else generated ones: a name made of words
    // ("PagerDuty") said as those words (the dictionary's when it has every one), and as
    // espeak-ng reads it whole, since people say such names both ways.
    const auto pronounce = [&](std::string_view written) -> const std::vector<std::string>& {
        auto& known = pronunciations[decoderWord(written)];
        if (!known.empty()) return known;
        const auto add = [&](std::optional<std::string> phones) {
            if (phones && std::find(known.begin(), known.end(), *phones) == known.end()) {
                known.push_back(std::move(*phones));
            }
        };
        const auto parts = camelParts(written);
        if (parts.size() > 1) {
            std::optional<std::string> joined = std::string();  // reset: a part is not known
            std::string spaced;
            for (const auto part : parts) {
                spaced += (spaced.empty() ? "" : " ") + decoderWord(part);
                const auto found = pronunciations.find(decoderWord(part));
                if (!joined || found == pronunciations.end() || found->second.empty()) {
                    joined.reset();
                    continue;
                }
                *joined += (joined->empty() ? "" : " ") + found->second.front();
            }
            add(joined ? std::move(joined) : generatedPronunciation(spaced));
        }
        add(generatedPronunciation(decoderWord(written)));
        return known;
    };
    const int32 unknown = ngram_unknown_wid(languageModel);
    const auto modelKnows = [&](const std::string& key) {
        return ngram_wid(languageModel, key.c_str()) != unknown;
    };
    const auto plan = [&](std::string key, std::vector<std::string> phones, std::string shown) {
        PlannedWord word{std::move(key), std::move(phones), std::move(shown)};
        word.newToModel = !modelKnows(word.key);
        // The dictionary already holds every word of the language model that the full
        // dictionary has.
        word.newToDictionary = word.newToModel || !inDictionary.contains(word.key);
        return word;
    };
    // Per entry kept, the words it brings; a word is brought by the first entry that names it.
    std::vector<std::pair<std::string, std::vector<PlannedWord>>> planned;
    std::unordered_set<std::string> claimed;
    for (const auto& entry : entries) {
        const auto words = wordsOf(entry);
        if (words.empty()) continue;
        std::vector<PlannedWord> brings;
        if (words.size() == 1) {
            const std::string key = decoderWord(words.front());
            const auto& phones = pronounce(words.front());
            if (phones.empty()) {
                result.dropped.push_back(entry);
                continue;
            }
            if (claimed.insert(key).second) brings.push_back(plan(key, phones, entry));
        } else {
            std::string key;
            std::string phones;
            bool pronounced = true;
            for (const auto word : words) {
                const auto& own = pronounce(word);
                if (own.empty()) {
                    pronounced = false;
                    break;
                }
                key += (key.empty() ? "" : "_") + decoderWord(word);
                phones += (phones.empty() ? "" : " ") + own.front();
            }
            if (!pronounced) {
                result.dropped.push_back(entry);
                continue;
            }
            if (claimed.insert(key).second) brings.push_back(plan(key, {phones}, entry));
            for (const auto word : words) {
                const std::string single = decoderWord(word);
                if (!modelKnows(single) && claimed.insert(single).second) {
                    brings.push_back(plan(single, pronounce(word), std::string(word)));
                }
            }
        }
        planned.emplace_back(entry, std::move(brings));
    }
    // Every word an entry brings, known to the model or not, is raised to the vocabulary's
    // probability: a name the model knows is still one it rarely predicts.
    std::vector<std::string> words;
    for (const auto& [_, brings] : planned) {
        for (const auto& word : brings) words.push_back(word.key);
    }
    ngram_model_t* set = words.empty() ? nullptr : mixed(languageModel, words, settings, lmath);
    if (set != nullptr) {
        ngram_model_free(languageModel);  // the set holds it now
        languageModel = set;
        result.added = words.size();
    }
    for (const auto& [entry, brings] : planned) {
        if (set == nullptr &&
            std::any_of(brings.begin(), brings.end(), [](const auto& w) { return w.newToModel; })) {
            result.dropped.push_back(entry);
            continue;
        }
        for (const auto& word : brings) {
            for (std::size_t i = 0; word.newToDictionary && i < word.phones.size(); ++i) {
                dictionary += word.key;
                if (i > 0) dictionary += "(" + std::to_string(i + 1) + ")";
                dictionary += ' ';
                dictionary += word.phones[i];
                dictionary += '\n';
            }
            result.shown.emplace(word.key, word.shown);
        }
    }
    return result;
}

}  // namespace kv
