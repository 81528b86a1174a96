/*
 * Turns a locale into a running pocketsphinx transcription. A module pairs the locale with its
 * installed model and a result stream; an analyzer takes that module and a decoder that may still
 * be loading, and its thread converts the buffers to 16-bit samples, decodes them and delivers
 * into the stream. Decoders and language models load in std::async tasks, whose shared futures are
 * kept in maps under mutex_. A load copies the settings and vocabulary when it begins, so
 * useVocabulary() has to come before expectAnalyzers() or makeAnalyzer() to affect it.
 */
#include "SphinxRecognizer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "Pronouncer.h"
#include "ports/PlatformError.h"

namespace kv {
namespace {

std::string languageOf(const std::string& bcp47) {
    // "en-US" gives "en"; without a hyphen find() returns npos and the whole string is kept.
    std::string language = bcp47.substr(0, bcp47.find('-'));
    for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return language;
}

class MissingModelRequest final : public AssetInstallationRequest {
  public:
    explicit MissingModelRequest(std::string locale) : locale_(std::move(locale)) {}
    void downloadAndInstall() override {
        throw PlatformError(missingModelDescription(locale_), "model-missing");
    }

  private:
    std::string locale_;
};

TranscriptionResult toResult(const Recognition& recognition) {
    TranscriptionResult result;
    // The channel joins runs as they are, so every word after the first carries its space.
    for (const auto& word : recognition.words) {
        result.text.push_back({result.text.empty() ? word.text : " " + word.text,
                               recognition.isFinal ? word.confidence : std::nullopt, word.start,
                               word.end - word.start});
    }
    result.rangeStart = recognition.start;
    result.rangeDuration = recognition.end - recognition.start;
    result.isFinal = recognition.isFinal;
    return result;
}

// 16 kHz mono audio as the decoder takes it; nothing for any other format.
bool toDecoderSamples(const PCMBuffer& buffer, std::vector<int16_t>& out) {
    const AudioFormat& format = buffer.format();
    if (format.sampleRate != SphinxDecoder::kSampleRate || format.channelCount != 1) return false;
    const std::uint32_t frames = buffer.frameLength();
    out.resize(frames);
    if (const float* samples = buffer.floatData(0)) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Without the clamp a sample beyond full scale would not fit int16_t: 1.5 becomes 1.0
            // and then 32767, and -1.0 gives -32767.
            const float clamped = std::clamp(samples[i], -1.0f, 1.0f);
            out[i] = static_cast<int16_t>(std::lrint(clamped * 32767.0f));
        }
        return true;
    }
    if (const int16_t* samples = buffer.int16Data(0)) {
        std::copy(samples, samples + frames, out.begin());
        return true;
    }
    return false;
}

}  // namespace

SphinxAnalyzer::SphinxAnalyzer(std::shared_ptr<SphinxModule> module, PendingDecoder decoder)
    : module_(std::move(module)), decoder_(std::move(decoder)) {}

SphinxAnalyzer::~SphinxAnalyzer() {
    // Set before the input ends, so that a thread woken with buffers still queued leaves instead
    // of decoding them. The join must follow, because the thread uses this object's members.
    abandon_ = true;
    if (input_) input_->finish();
    if (thread_.joinable()) thread_.join();
}

std::optional<AudioFormat> SphinxAnalyzer::bestAvailableAudioFormat() {
    return AudioFormat::make(SampleType::Float32, SphinxDecoder::kSampleRate, 1);
}

void SphinxAnalyzer::start(std::shared_ptr<AnalyzerInputStream> input) {
    if (!decoder_.valid()) throw PlatformError("the analyzer was already started");
    input_ = input;
    // Emptying decoder_ is what makes a second start() throw: a default-constructed future is not
    // valid. input_ keeps its own reference so that the stream can be ended from outside the
    // thread.
    thread_ =
        std::thread(&SphinxAnalyzer::run, this, std::exchange(decoder_, {}), std::move(input));
}

void SphinxAnalyzer::run(PendingDecoder pending, std::shared_ptr<AnalyzerInputStream> input) {
    auto results = module_->results();
    try {
        // Waits for the load, and rethrows its exception here, so a failed load takes the same
        // path as a failure in decoding.
        const std::shared_ptr<SphinxDecoder> decoder = pending.get();
        decoder->setResultHandler(
            [results](const Recognition& recognition) { results->deliver(toResult(recognition)); });
        std::vector<int16_t> samples;
        while (auto item = input->next()) {
            if (abandon_) return;
            if (item->buffer && toDecoderSamples(*item->buffer, samples)) {
                decoder->process(samples.data(), samples.size());
            }
        }
        // Delivers the last utterance through the handler before returning, so it has to precede
        // results->finish().
        decoder->finish();
    } catch (const std::exception& error) {
        // Nothing more will be decoded: later appends are dropped and what already waits is let
        // go, so a silent channel cannot grow without bound for the rest of the meeting.
        input->finish();
        while (input->next()) {
        }
        failure_ = error.what();
        results->fail(error.what());
        return;
    }
    results->finish();
}

void SphinxAnalyzer::finalizeAndFinishThroughEndOfInput() {
    if (!input_) throw PlatformError("the analyzer was never started");
    input_->finish();
    // The join comes before the look at failure_, which has no lock of its own: once the thread
    // has ended, its write is visible here.
    if (thread_.joinable()) thread_.join();
    if (failure_) throw PlatformError(*failure_);
}

SphinxRecognizer::SphinxRecognizer(std::vector<std::string> modelRoots, DecoderSettings settings)
    : modelRoots_(std::move(modelRoots)), settings_(std::move(settings)) {}

// Releasing the last future of a std::async task waits for that task, so destruction can block
// until loads in progress end.
SphinxRecognizer::~SphinxRecognizer() = default;

std::vector<Locale> SphinxRecognizer::installedLocales() {
    std::vector<Locale> locales;
    for (const auto& model : findSpeechModels(modelRoots_)) {
        locales.push_back(Locale::fromIdentifier(model.locale));
    }
    return locales;
}

std::optional<Locale> SphinxRecognizer::supportedLocale(const Locale& locale) {
    const auto models = findSpeechModels(modelRoots_);
    if (auto exact = findSpeechModel(modelRoots_, locale.bcp47())) {
        return Locale::fromIdentifier(exact->locale);
    }
    // No exact model: the first installed one of the same language serves, so "en-GB" can resolve
    // to "en-US".
    const std::string language = languageOf(locale.bcp47());
    for (const auto& model : models) {
        if (languageOf(model.locale) == language) return Locale::fromIdentifier(model.locale);
    }
    return std::nullopt;
}

std::shared_ptr<TranscriptionModule> SphinxRecognizer::makeModule(const Locale& locale,
                                                                  const ModuleOptions&) {
    // Every option is honoured always: partials, word times and confidences cost nothing extra.
    return std::make_shared<SphinxModule>(locale, findSpeechModel(modelRoots_, locale.bcp47()));
}

std::unique_ptr<AssetInstallationRequest> SphinxRecognizer::assetInstallationRequest(
    const std::shared_ptr<TranscriptionModule>& module) {
    auto* sphinx = dynamic_cast<SphinxModule*>(module.get());
    if (sphinx == nullptr) throw PlatformError("not a pocketsphinx transcription module");
    // Null means that nothing needs installing.
    if (sphinx->model()) return nullptr;
    return std::make_unique<MissingModelRequest>(sphinx->locale().bcp47());
}

std::unique_ptr<Analyzer> SphinxRecognizer::makeAnalyzer(
    const std::shared_ptr<TranscriptionModule>& module) {
    auto sphinx = std::dynamic_pointer_cast<SphinxModule>(module);
    if (!sphinx) return nullptr;
    if (!sphinx->model()) {
        throw PlatformError(missingModelDescription(sphinx->locale().bcp47()), "model-missing");
    }
    const SpeechModel& model = *sphinx->model();
    PendingDecoder decoder;
    {
        std::lock_guard guard(mutex_);
        decoder = takeDecoder(model);
        // Once one decoder of this acoustic model has loaded, the analyzer is returned without
        // waiting, and a later load failure reaches the caller through the results.
        if (decoders_[model.acousticModel].proven) {
            return std::make_unique<SphinxAnalyzer>(sphinx, std::move(decoder));
        }
    }
    try {
        // Waits with mutex_ released, so that other calls are not held up for the length of a
        // load. The future is shared, so the analyzer's thread can get() the same decoder again.
        decoder.get();
    } catch (const std::exception& error) {
        throw PlatformError(error.what());
    }
    std::lock_guard guard(mutex_);
    decoders_[model.acousticModel].proven = true;
    return std::make_unique<SphinxAnalyzer>(sphinx, std::move(decoder));
}

void SphinxRecognizer::expectAnalyzers(const Locale& locale, int count) {
    const auto model = findSpeechModel(modelRoots_, locale.bcp47());
    if (!model) return;
    std::lock_guard guard(mutex_);
    // Only decoders not yet taken count: with one left and a count of 2, one more load is queued.
    auto& expected = decoders_[model->acousticModel].expected;
    while (static_cast<int>(expected.size()) < count) expected.push_back(loadDecoder(*model));
}

PendingDecoder SphinxRecognizer::takeDecoder(const SpeechModel& model) {
    auto& expected = decoders_[model.acousticModel].expected;
    if (expected.empty()) return loadDecoder(model);
    PendingDecoder decoder = expected.front();
    expected.erase(expected.begin());
    return decoder;
}

std::vector<std::string> SphinxRecognizer::useVocabulary(const std::vector<std::string>& entries) {
    std::vector<std::string> skipped;
    std::lock_guard lock(mutex_);
    // The new list replaces the former one; language models already loading keep the copy they
    // were given.
    vocabulary_.clear();
    for (const auto& entry : entries) {
        (pronounceableText(entry) ? vocabulary_ : skipped).push_back(entry);
    }
    return skipped;
}

SphinxRecognizer::PendingLanguage SphinxRecognizer::language(const SpeechModel& model) {
    // The line break keeps the two paths apart, so that different pairs cannot run together into
    // one key.
    auto& pending = languages_[model.languageModel + '\n' + model.dictionary];
    if (!pending.valid()) {
        pending =
            std::async(std::launch::async, [model, settings = settings_, vocabulary = vocabulary_] {
                return SharedLanguageModel::load(model, settings, vocabulary);
            }).share();
    }
    return pending;
}

PendingDecoder SphinxRecognizer::loadDecoder(const SpeechModel& model) {
    ++decodersLoaded_;
    auto& decoders = decoders_[model.acousticModel];
    // The task captures the former last before this assignment replaces it, which chains the loads
    // of one acoustic model. language(model) also runs now, under mutex_, so the language model
    // starts loading at once, even for a decoder that has to queue.
    decoders.last =
        std::async(std::launch::async, [model, settings = settings_, language = language(model),
                                        previous = decoders.last] {
            // wait() does not rethrow, unlike get(), so a failed load does not fail the one behind
            // it.
            if (previous.valid()) previous.wait();
            return std::make_shared<SphinxDecoder>(model, settings, nullptr, language.get());
        }).share();
    return decoders.last;
}

}  // namespace kv
