/*
 * Builds the one language model and cut-down dictionary that decoders share, and queues access to
 * them. Loading silences the library, parses its options, reads the n-gram model and gathers its
 * words; only then can the dictionary be filtered against them and the host's vocabulary added. A
 * failure along the way throws, and what was already read is released by the destructor. ModelTurn
 * hands out numbered tickets, so waiting threads enter in order of arrival.
 */
#include "SharedLanguageModel.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "SphinxVocabulary.h"

namespace kv {

namespace {

// The entries of a dictionary whose word ("read", also for "read(2)") the language model knows.
std::size_t restrictDictionary(std::string_view text,
                               const std::unordered_set<std::string_view>& words,
                               std::string& out) {
    std::size_t kept = 0;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        // A last line without a newline runs to the end of the text; the clamp below then keeps
        // the removal within it.
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        std::string_view word = line.substr(0, line.find_first_of(" \t"));
        // For "read(2)" the bracket is at 4, leaving "read" to look up, while the whole line is
        // what gets copied. A word that starts with a bracket is looked up unchanged.
        const auto variant = word.find('(');
        if (variant != std::string_view::npos && variant > 0) word = word.substr(0, variant);
        if (word.empty() || !words.contains(word)) continue;
        out.append(line);
        out += '\n';
        ++kept;
    }
    return kept;
}

}  // namespace

void ModelTurn::lock() {
    std::unique_lock guard(mutex_);
    // Both counters start at 0, so the first caller draws ticket 0 and passes at once; the next
    // draws 1 and sleeps until an unlock raises serving_ to 1.
    const std::uint64_t ticket = issued_++;
    served_.wait(guard, [&] { return serving_ == ticket; });
}

void ModelTurn::unlock() {
    {
        std::lock_guard guard(mutex_);
        ++serving_;
    }
    // Every waiter is woken because only the one holding the next ticket can go on; waking a
    // single wrong one would leave the queue asleep.
    served_.notify_all();
}

void silenceLibraryLogging() {
    static std::once_flag once;
    // The library logs to standard error by default; this program writes nothing there.
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

cmd_ln_s* parseOptions(std::vector<std::string> args, const DecoderSettings& settings) {
    for (const auto& [name, value] : settings.options) {
        args.push_back(name);
        args.push_back(value);
    }
    // Pointers are taken only once args is complete, since adding to it could move the strings.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    cmd_ln_t* config =
        cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
    if (config == nullptr) throw DecoderError("the speech decoder's options were refused");
    return config;
}

std::shared_ptr<SharedLanguageModel> SharedLanguageModel::load(
    const SpeechModel& model, const DecoderSettings& settings,
    const std::vector<std::string>& vocabulary) {
    silenceLibraryLogging();
    cmd_ln_t* config = parseOptions({}, settings);
    // The decoders' own arithmetic uses the same base, which is all the scores must agree on.
    logmath_t* lmath = logmath_init(cmd_ln_float32_r(config, "-logbase"), 0, 0);
    ngram_model_t* ngrams =
        ngram_model_read(config, model.languageModel.c_str(), NGRAM_AUTO, lmath);
    cmd_ln_free_r(config);
    // The new object takes both pointers before the null check, so a throw from here on still
    // frees them.
    std::shared_ptr<SharedLanguageModel> shared(new SharedLanguageModel);
    shared->ngrams_ = ngrams;
    shared->lmath_ = lmath;
    if (ngrams == nullptr) {
        throw DecoderError("the language model at " + model.languageModel + " could not be loaded");
    }
    // These views point at strings inside the n-gram model, so they are good only while it is
    // loaded.
    std::unordered_set<std::string_view> words;
    const uint32 count = ngram_model_get_counts(ngrams)[0];
    words.reserve(count);
    for (uint32 id = 0; id < count; ++id) {
        if (const char* word = ngram_word(ngrams, static_cast<int32>(id))) words.insert(word);
    }
    std::ifstream file(model.dictionary, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad() || !file.is_open()) {
        throw DecoderError("the dictionary at " + model.dictionary + " could not be loaded");
    }
    const std::string whole = std::move(text).str();
    shared->dictionary_.reserve(whole.size());
    shared->dictionaryEntries_ = restrictDictionary(whole, words, shared->dictionary_);
    if (shared->dictionaryEntries_ == 0) {
        throw DecoderError("the dictionary at " + model.dictionary + " has no word of the " +
                           "language model");
    }
    if (!vocabulary.empty()) {
        shared->shown_ =
            addVocabulary(vocabulary, whole, settings, lmath, shared->ngrams_, shared->dictionary_)
                .shown;
    }
    return shared;
}

SharedLanguageModel::~SharedLanguageModel() {
    // The n-gram model does not own the log table; it is let go last.
    if (ngrams_ != nullptr) ngram_model_free(ngrams_);
    if (lmath_ != nullptr) logmath_free(lmath_);
}

}  // namespace kv
