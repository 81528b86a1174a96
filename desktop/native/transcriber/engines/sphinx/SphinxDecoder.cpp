#include "SphinxDecoder.h"

#include "Adaptation.h"
#include "MemoryFile.h"
#include "SharedLanguageModel.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_set>

namespace kv {
namespace {

// Frames the front end and feature computation hold back before the search sees them (window
// overlap and the delta window).
constexpr long kPipelineFrames = 4;

const char* failureDescription(DecoderSettings::DecoderCall call) {
    switch (call) {
        case DecoderSettings::DecoderCall::ProcessRaw:
            return "speech-recognition-failed: the decoder could not process audio";
        case DecoderSettings::DecoderCall::EndUtterance:
            return "speech-recognition-failed: the decoder could not end an utterance";
        case DecoderSettings::DecoderCall::StartUtterance:
            break;
    }
    return "speech-recognition-failed: the decoder could not start an utterance";
}

constexpr const char* kSearch = "lm";

// The library's live cepstral mean: the mean it normalises with, and the sum and count of the
// frames it will compute the next one from.
cmn_t* liveMean(ps_decoder_t* ps) {
    return ps_get_feat(ps)->cmn_struct;
}

// A second decoding goes in pieces of this many samples (0.1 s), the model handed on between
// them.
constexpr size_t kSecondLookPieceSamples = 1600;

// Fewer speech frames than this say too little about a channel to decode them again.
constexpr int kSecondLookMinFrames = 30;
// The channel's mean weighs this many frames of earlier speech (5 s) against each new utterance,
// as the library's own window does.
constexpr double kChannelMeanFrames = 500;

}  // namespace

std::string Recognition::text() const {
    std::string joined;
    for (const auto& word : words) {
        if (!joined.empty()) joined += ' ';
        joined += word.text;
    }
    return joined;
}

std::string SphinxDecoder::displayWord(const std::string& word) {
    if (word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+') {
        return {};
    }
    auto open = word.rfind('(');
    if (open != std::string::npos && open > 0 && word.back() == ')') {
        return word.substr(0, open);
    }
    return word;
}

SphinxDecoder::SphinxDecoder(const SpeechModel& model, const DecoderSettings& settings,
                             ResultHandler onResult, std::shared_ptr<SharedLanguageModel> language)
    : settings_(settings),
      onResult_(std::move(onResult)),
      language_(language ? std::move(language) : SharedLanguageModel::load(model, settings)),
      noiseFloor_(settings.noiseFloorAmplitude) {
    cmd_ln_t* config = nullptr;
    {
        const MemoryFile dictionary("kv-dictionary", language_->dictionary());
        config = parseOptions(
            {"-hmm", model.acousticModel, "-dict", dictionary.path().value_or(model.dictionary)},
            settings_);
        // The acoustic model and the dictionary are this decoder's own: loaded side by side with
        // other decoders, without taking turns.
        ps_ = ps_init(config);
    }
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    if (ps_ == nullptr) {
        throw DecoderError("the speech model at " + model.acousticModel + " could not be loaded");
    }
    frameRate_ = static_cast<int>(cmd_ln_int32_r(ps_get_config(ps_), "-frate"));
    std::lock_guard turn(language_->turn());
    try {
        if (ps_set_lm(ps_, kSearch, language_->ngrams()) < 0 || ps_set_search(ps_, kSearch) < 0) {
            throw DecoderError("the language model at " + model.languageModel +
                               " could not be loaded");
        }
        const cmn_t* mean = liveMean(ps_);
        channelMean_.assign(mean->cmn_mean, mean->cmn_mean + mean->veclen);
        require(DecoderCall::StartUtterance, ps_start_utt(ps_));
        startMeanOfUtterance();
    } catch (const DecoderError&) {
        ps_free(ps_);
        throw;
    }
    pending_.reserve(static_cast<size_t>(settings_.chunkSamples));
    if (settings_.adaptation) {
        adapter_ = ChannelAdapter::forDecoder(ps_, model.acousticModel, *settings_.adaptation);
    }
}

double SphinxDecoder::adaptationCpuSeconds() const {
    return adapter_ ? adapter_->cpuSeconds() : 0.0;
}

SphinxDecoder::~SphinxDecoder() {
    std::lock_guard turn(language_->turn());
    ps_end_utt(ps_);
    ps_free(ps_);
}

void SphinxDecoder::require(DecoderCall call, int result) {
    const auto index = static_cast<std::size_t>(call);
    ++calls_[index];
    const auto& fault = settings_.injectedFault;
    const bool injected = fault && fault->call == call && fault->nth == calls_[index];
    if (result < 0 || injected) {
        failure_ = failureDescription(call);
        throw DecoderError(*failure_);
    }
}

void SphinxDecoder::process(const int16_t* samples, size_t count) {
    // A failed decoder's state is unknown: it decodes nothing more.
    if (failure_) throw DecoderError(*failure_);
    if (noiseFloor_.amplitude() > 0) {
        floored_.assign(samples, samples + count);
        noiseFloor_.apply(floored_.data(), floored_.size());
        samples = floored_.data();
    }
    std::lock_guard turn(language_->turn());
    processLocked(samples, count);
}

void SphinxDecoder::processLocked(const int16_t* samples, size_t count) {
    const auto chunk = static_cast<size_t>(settings_.chunkSamples);
    if (!pending_.empty()) {
        size_t take = std::min(count, chunk - pending_.size());
        pending_.insert(pending_.end(), samples, samples + take);
        samples += take;
        count -= take;
        if (pending_.size() < chunk) return;
        processChunk(pending_.data(), static_cast<int>(pending_.size()));
        pending_.clear();
    }
    for (; count >= chunk; samples += chunk, count -= chunk) {
        processChunk(samples, static_cast<int>(chunk));
    }
    pending_.assign(samples, samples + count);
}

void SphinxDecoder::startMeanOfUtterance() {
    // The utterance is normalised by the channel's mean; the library's sums then gather this
    // utterance alone, so that its own mean can be told from the channel's at its end.
    cmn_t* mean = liveMean(ps_);
    std::copy(channelMean_.begin(), channelMean_.end(), mean->cmn_mean);
    std::fill(mean->sum, mean->sum + mean->veclen, 0.0f);
    mean->nframe = 0;
}

void SphinxDecoder::processChunk(const int16_t* samples, int count) {
    require(DecoderCall::ProcessRaw,
            ps_process_raw(ps_, samples, static_cast<size_t>(count), FALSE, FALSE));
    samplesFed_ += count;
    const bool inSpeech = ps_get_in_speech(ps_) != 0;
    if (settings_.secondLookDistance || adapter_) {
        utteranceAudio_.insert(utteranceAudio_.end(), samples, samples + count);
        // Between utterances only the look-back is kept, in whole frames so that decoding it
        // again advances the library's frame count by exactly its length.
        const auto frameShift = static_cast<size_t>(kSampleRate / frameRate_);
        const auto keep =
            static_cast<size_t>(settings_.preRollSeconds * kSampleRate) / frameShift * frameShift;
        if (!inSpeech && !uttOnsetFrame_ && utteranceAudio_.size() > keep + frameShift * 50) {
            utteranceAudio_.erase(utteranceAudio_.begin(),
                                  utteranceAudio_.end() - static_cast<std::ptrdiff_t>(keep));
        }
    }
    if (inSpeech && !uttOnsetFrame_) uttOnsetFrame_ = framesFed();
    if (uttOnsetFrame_ && !inSpeech) {
        endUtterance();
        return;
    }
    if (!inSpeech) {
        // Between utterances: a transform learnt meanwhile applies from the next one on.
        if (adapter_) {
            auto transform = adapter_->takeTransform();
            if (transform && applyTransform(ps_, *transform)) ++transformsApplied_;
        }
        return;
    }
    if (settings_.secondLookDistance && settings_.firstLookFrames && channelMeanFrames_ == 0) {
        const long frames = liveMean(ps_)->nframe;
        if (!firstLooked_
                ? frames >= *settings_.firstLookFrames
                : frames >= nextFirstLookAt_ && nextFirstLookAt_ <= settings_.firstLookLastFrames) {
            firstLook();
        }
    }
    const double uttSeconds = frameSeconds(framesFed() - *uttOnsetFrame_);
    if (uttSeconds >= settings_.maxUtteranceSeconds) {
        endUtterance();
        return;
    }
    // Until the utterance shows its first words every chunk is looked at, so that they appear
    // as soon as the search has them; then the hypothesis is looked at on a cadence of audio.
    if (!lastPartialText_.empty() && static_cast<double>(samplesFed_ - lastPartialAt_) <
                                         settings_.partialIntervalSeconds * kSampleRate) {
        return;
    }
    lastPartialAt_ = samplesFed_;
    Recognition partial = currentWords(false);
    if (uttSeconds >= settings_.softUtteranceSeconds && !partial.words.empty() &&
        framesFed() - kPipelineFrames - lastWordEndFrame_ >= settings_.pauseFrames) {
        endUtterance();
        return;
    }
    std::string text = partial.text();
    if (text.empty() || text == lastPartialText_) return;
    lastPartialText_ = std::move(text);
    partial.end = consumedSeconds();
    if (onResult_) onResult_(partial);
}

Recognition SphinxDecoder::currentWords(bool withConfidence) {
    // Segment frames count from the start of the stream, silence included, so they are already
    // on the timeline of the audio fed.
    Recognition result;
    result.isFinal = withConfidence;
    logmath_t* lmath = ps_get_logmath(ps_);
    for (ps_seg_t* seg = ps_seg_iter(ps_); seg != nullptr; seg = ps_seg_next(seg)) {
        auto shown = displayWord(ps_seg_word(seg));
        if (shown.empty()) continue;
        int sf = 0;
        int ef = 0;
        ps_seg_frames(seg, &sf, &ef);
        sf -= static_cast<int>(framesCountedTwice_);
        ef -= static_cast<int>(framesCountedTwice_);
        RecognizedWord word;
        word.text = language_->shown(shown);
        word.start = frameSeconds(std::max<long>(sf, lastFinalEndFrame_));
        word.end = frameSeconds(std::max<long>(ef + 1, lastFinalEndFrame_));
        if (withConfidence) {
            int32 ascr = 0;
            int32 lscr = 0;
            int32 lback = 0;
            double posterior = logmath_exp(lmath, ps_seg_prob(seg, &ascr, &lscr, &lback));
            word.confidence = std::clamp(posterior, 0.0, 1.0);
        }
        lastWordEndFrame_ = ef + 1;
        result.words.push_back(std::move(word));
    }
    if (!result.words.empty()) {
        result.start = result.words.front().start;
        result.end = result.words.back().end;
    }
    return result;
}

bool SphinxDecoder::secondLook(const std::vector<float>& own) {
    double distance = 0;
    for (size_t i = 0; i < own.size(); ++i) {
        const double d = own[i] - channelMean_[i];
        distance += d * d;
    }
    if (std::sqrt(distance) <= *settings_.secondLookDistance) return false;
    cmn_t* mean = liveMean(ps_);
    const std::vector<float> sum(mean->sum, mean->sum + mean->veclen);
    const int frames = mean->nframe;
    std::copy(own.begin(), own.end(), mean->cmn_mean);
    std::fill(mean->sum, mean->sum + mean->veclen, 0.0f);
    mean->nframe = 0;
    require(DecoderCall::StartUtterance, ps_start_utt(ps_));
    require(DecoderCall::ProcessRaw, decodeAgain());
    handOnTurn();
    require(DecoderCall::EndUtterance, ps_end_utt(ps_));
    framesCountedTwice_ += static_cast<long>(utteranceAudio_.size()) / (kSampleRate / frameRate_);
    // The frames heard twice count once.
    std::copy(sum.begin(), sum.end(), mean->sum);
    mean->nframe = frames;
    return true;
}

int SphinxDecoder::decodeAgain() {
    // Decoding an utterance again takes a second and more; the other channel's decoder, which
    // shares the model, gets its turns in between rather than waiting for all of it.
    int processed = 0;
    for (size_t at = 0; at < utteranceAudio_.size() && processed >= 0;
         at += kSecondLookPieceSamples) {
        if (at > 0) handOnTurn();
        processed = ps_process_raw(ps_, utteranceAudio_.data() + at,
                                   std::min(kSecondLookPieceSamples, utteranceAudio_.size() - at),
                                   FALSE, FALSE);
    }
    return processed;
}

void SphinxDecoder::firstLook() {
    // The library's sums hold this utterance's frames alone (startMeanOfUtterance).
    cmn_t* mean = liveMean(ps_);
    firstLookMean_.assign(mean->sum, mean->sum + mean->veclen);
    for (float& value : firstLookMean_) value /= static_cast<float>(mean->nframe);
    nextFirstLookAt_ = 2L * mean->nframe;
    firstLooked_ = true;
    // What the search has so far was normalised with the model's start values: it is dropped,
    // and the utterance heard again from its look-back with its own mean.
    require(DecoderCall::EndUtterance, ps_end_utt(ps_));
    std::copy(firstLookMean_.begin(), firstLookMean_.end(), mean->cmn_mean);
    std::fill(mean->sum, mean->sum + mean->veclen, 0.0f);
    mean->nframe = 0;
    require(DecoderCall::StartUtterance, ps_start_utt(ps_));
    require(DecoderCall::ProcessRaw, decodeAgain());
    framesCountedTwice_ += static_cast<long>(utteranceAudio_.size()) / (kSampleRate / frameRate_);
    lastPartialText_.clear();
}

void SphinxDecoder::handOnTurn() {
    // Called with the turn held, by process() or finish(), which let it go in the end.
    language_->turn().unlock();
    if (settings_.betweenSecondLookPieces) settings_.betweenSecondLookPieces();
    language_->turn().lock();
}

void SphinxDecoder::endUtterance() {
    require(DecoderCall::EndUtterance, ps_end_utt(ps_));
    Recognition final = currentWords(true);
    std::vector<float> decodedWith = firstLooked_ ? firstLookMean_ : channelMean_;
    // The final result is delivered even when a second look or the next utterance cannot start:
    // it was decoded.
    std::optional<DecoderError> failure;
    // The library's sums hold this utterance's frames alone (scaled alike when it was long).
    const cmn_t* mean = liveMean(ps_);
    const int frames = mean->nframe;
    std::vector<float> own(channelMean_.size());
    for (size_t i = 0; i < own.size(); ++i) {
        own[i] = frames > 0 ? mean->sum[i] / static_cast<float>(frames) : channelMean_[i];
    }
    if (frames >= kSecondLookMinFrames) {
        bool lookedAgain = false;
        if (settings_.secondLookDistance && !final.words.empty() && !firstLooked_) {
            try {
                lookedAgain = secondLook(own);
                if (lookedAgain) decodedWith = own;
            } catch (const DecoderError& error) {
                failure = error;
            }
        }
        if (lookedAgain || firstLooked_) {
            if (lookedAgain) final = currentWords(true);
            // A new device, or the channel's first words: its mean starts again from here.
            channelMeanFrames_ = 0;
        }
        const double weight = std::min(channelMeanFrames_, kChannelMeanFrames);
        const auto heard = static_cast<double>(frames);
        for (size_t i = 0; i < own.size(); ++i) {
            channelMean_[i] =
                static_cast<float>((channelMean_[i] * weight + own[i] * heard) / (weight + heard));
        }
        channelMeanFrames_ = weight + heard;
    }
    if (adapter_ && !final.words.empty() && !failure) {
        AdaptationUtterance heard;
        heard.words = confidentWords(ps_, framesCountedTwice_, settings_.adaptation->minConfidence);
        if (!heard.words.empty()) {
            heard.cepstralMean = std::move(decodedWith);
            const auto heardFrom = samplesFed_ - static_cast<int64_t>(utteranceAudio_.size());
            heard.firstFrame = static_cast<long>(heardFrom * frameRate_ / kSampleRate);
            heard.audio = utteranceAudio_;
            adapter_->offer(std::move(heard));
        }
    }
    utteranceAudio_.clear();
    if (!final.words.empty()) {
        lastFinalEndFrame_ = std::max(lastFinalEndFrame_, lastWordEndFrame_);
    }
    uttOnsetFrame_.reset();
    firstLooked_ = false;
    lastPartialText_.clear();
    if (!failure) {
        try {
            require(DecoderCall::StartUtterance, ps_start_utt(ps_));
            startMeanOfUtterance();
        } catch (const DecoderError& error) {
            failure = error;
        }
    }
    if (!final.words.empty() && onResult_) onResult_(final);
    if (failure) throw *failure;
}

void SphinxDecoder::finish() {
    if (failure_) throw DecoderError(*failure_);
    std::lock_guard turn(language_->turn());
    if (!pending_.empty()) {
        processChunk(pending_.data(), static_cast<int>(pending_.size()));
        pending_.clear();
    }
    if (uttOnsetFrame_) endUtterance();
}

}  // namespace kv
