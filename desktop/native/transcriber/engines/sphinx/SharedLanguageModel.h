// The language model and dictionary that every decoder of one model shares, and the library's
// set-up that loading them and building a decoder have in common.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "DecoderSettings.h"
#include "SpeechModels.h"
#include "SphinxDecoder.h"

struct cmd_ln_s;
struct ngram_model_s;
struct logmath_s;

namespace kv {

// Once per process: the library logs to standard error by default; this program writes nothing
// there.
void silenceLibraryLogging();
// The library's options from the settings plus the given ones; throws DecoderError when refused.
cmd_ln_s* parseOptions(std::vector<std::string> args, const DecoderSettings& settings);

// A lock handed on in the order it was asked for. A decoder doing long work with the model hands
// it on between pieces of that work; with a plain mutex it would often take it straight back
// before a waiting decoder woke.
class ModelTurn {
  public:
    void lock();
    void unlock();

  private:
    std::mutex mutex_;
    std::condition_variable served_;
    std::uint64_t issued_ = 0;
    std::uint64_t serving_ = 0;
};

// What every decoder of one model shares: the language model, read once, and the dictionary cut
// down to the words that language model can produce (the fillers come with the acoustic model),
// which decodes exactly as the whole dictionary does in less memory and time.
//
// The library's n-gram model is not safe to use from two threads: scoring writes a history cache
// inside it, and each search that wraps it counts a reference without a lock. So the decoders
// sharing one take turns: every call into them that can reach the model holds turn().
class SharedLanguageModel {
  public:
    // Reads the model's language model and dictionary, with the host's vocabulary added
    // (SphinxVocabulary.h); throws DecoderError.
    static std::shared_ptr<SharedLanguageModel> load(
        const SpeechModel& model, const DecoderSettings& settings,
        const std::vector<std::string>& vocabulary = {});
    ~SharedLanguageModel();
    SharedLanguageModel(const SharedLanguageModel&) = delete;
    SharedLanguageModel& operator=(const SharedLanguageModel&) = delete;

    ngram_model_s* ngrams() const { return ngrams_; }
    // The restricted dictionary, in the library's text format.
    const std::string& dictionary() const { return dictionary_; }
    std::size_t dictionaryEntries() const { return dictionaryEntries_; }
    ModelTurn& turn() { return turn_; }
    // A decoder word as the host wrote it when the vocabulary brought it ("kubernetes" ->
    // "Kubernetes"), otherwise the word itself.
    const std::string& shown(const std::string& word) const {
        const auto found = shown_.find(word);
        return found == shown_.end() ? word : found->second;
    }

  private:
    SharedLanguageModel() = default;

    ngram_model_s* ngrams_ = nullptr;
    logmath_s* lmath_ = nullptr;
    std::string dictionary_;
    std::size_t dictionaryEntries_ = 0;
    std::unordered_map<std::string, std::string> shown_;
    ModelTurn turn_;
};

}  // namespace kv
