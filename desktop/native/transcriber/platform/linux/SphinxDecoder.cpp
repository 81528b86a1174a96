/*
 * Turns a stream of audio samples into partial and final recognitions with one pocketsphinx
 * decoder. The constructor opens an utterance, and process() cuts the samples into fixed chunks
 * for processChunk(), which watches the library's speech flag and the length limits. When speech
 * stops or runs too long, endUtterance() reads the final words and opens the next utterance, so
 * one is open between calls. Frame counters run over the whole stream and keep times continuous
 * across utterances. After the last audio call finish(), since destruction delivers nothing. The
 * first failed library call is remembered, and process() and finish() throw from then on.
 */
#include "SphinxDecoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>

#include <algorithm>
#include <cmath>
#include <mutex>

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
        // Leaves the switch for the return below it, so the function has a result on every path.
        case DecoderSettings::DecoderCall::StartUtterance:
            break;
    }
    return "speech-recognition-failed: the decoder could not start an utterance";
}

void silenceLibraryLogging() {
    // The log setting belongs to the library, not to one decoder, and decoders may be built on
    // several loading threads, so it is set a single time.
    static std::once_flag once;
    // The library logs to standard error by default; this program writes nothing there.
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

}  // namespace

std::string Recognition::text() const {
    std::string joined;
    for (const auto& word : words) {
        if (!joined.empty()) joined += ' ';
        joined += word.text;
    }
    return joined;
}

// Returns an empty string for markers and fillers, which currentWords() then skips. A
// pronunciation number is cut off: in "read(2)" the bracket is at index 4, so the first 4
// characters, "read", remain. A word that opens with its only bracket is kept whole.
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
                             ResultHandler onResult)
    : settings_(settings), onResult_(std::move(onResult)) {
    silenceLibraryLogging();
    std::vector<std::string> args = {"-hmm",  model.acousticModel, "-lm", model.languageModel,
                                     "-dict", model.dictionary};
    for (const auto& [name, value] : settings_.options) {
        args.push_back(name);
        args.push_back(value);
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must be complete before they are taken
    // and must stay alive through the parse. Adding to it later could move the strings.
    for (auto& arg : args) argv.push_back(arg.data());
    cmd_ln_t* config =
        cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
    if (config == nullptr) throw DecoderError("the speech decoder's options were refused");
    ps_ = ps_init(config);
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    if (ps_ == nullptr) {
        throw DecoderError("the speech model at " + model.acousticModel + " could not be loaded");
    }
    // Read back from the decoder's own configuration, so that an option which changes the frame
    // rate also changes the conversion to seconds.
    frameRate_ = static_cast<int>(cmd_ln_int32_r(ps_get_config(ps_), "-frate"));
    try {
        require(DecoderCall::StartUtterance, ps_start_utt(ps_));
    } catch (const DecoderError&) {
        // The destructor does not run when a constructor throws, so the decoder is released here.
        ps_free(ps_);
        throw;
    }
    pending_.reserve(static_cast<size_t>(settings_.chunkSamples));
}

SphinxDecoder::~SphinxDecoder() {
    ps_end_utt(ps_);
    ps_free(ps_);
}

// Checks the result of a library call that has already run. Calls are counted per kind, starting
// at 1, so an injected fault with nth 60 fires on the 60th call of its kind even if that call
// succeeded.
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

// Samples that do not fill a chunk wait in pending_ for the next call. With chunks of 320, a first
// call of 1365 decodes 4 chunks and keeps 85; the next call takes 235 to complete that chunk
// before it reads on. chunkSamples must be above zero, or the loop would not end.
void SphinxDecoder::process(const int16_t* samples, size_t count) {
    // A failed decoder's state is unknown: it decodes nothing more.
    if (failure_) throw DecoderError(*failure_);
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
    // The rest is shorter than a chunk and is copied, because the samples belong to the caller.
    pending_.assign(samples, samples + count);
}

void SphinxDecoder::processChunk(const int16_t* samples, int count) {
    require(DecoderCall::ProcessRaw,
            ps_process_raw(ps_, samples, static_cast<size_t>(count), FALSE, FALSE));
    // Counted only after the call succeeded, so a failed chunk does not move the stream's time.
    samplesFed_ += count;
    const bool inSpeech = ps_get_in_speech(ps_) != 0;
    // The onset is the frame count after the chunk in which speech was first reported, not the
    // exact start of the first word.
    if (inSpeech && !uttOnsetFrame_) uttOnsetFrame_ = framesFed();
    if (uttOnsetFrame_ && !inSpeech) {
        endUtterance();
        return;
    }
    if (!inSpeech) return;
    const double uttSeconds = frameSeconds(framesFed() - *uttOnsetFrame_);
    // The hard limit cuts even in the middle of a word; the soft limit below waits for a pause.
    if (uttSeconds >= settings_.maxUtteranceSeconds) {
        endUtterance();
        return;
    }
    if (static_cast<double>(samplesFed_ - lastPartialAt_) <
        settings_.partialIntervalSeconds * kSampleRate) {
        return;
    }
    // Set before the text is compared, so an unchanged partial also waits a full interval. The
    // interval is measured in audio fed, not in clock time.
    lastPartialAt_ = samplesFed_;
    Recognition partial = currentWords(false);
    // currentWords() has just updated lastWordEndFrame_, but only if it found words, hence the
    // check for none. With 500 frames fed and the last word ending at 480, the pause is 500 - 4 -
    // 480 = 16 frames.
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
    // ps_seg_next() frees the iterator when it reaches the end, so the loop must run to null;
    // leaving it early would leak the iterator.
    for (ps_seg_t* seg = ps_seg_iter(ps_); seg != nullptr; seg = ps_seg_next(seg)) {
        auto shown = displayWord(ps_seg_word(seg));
        if (shown.empty()) continue;
        int sf = 0;
        int ef = 0;
        ps_seg_frames(seg, &sf, &ef);
        RecognizedWord word;
        word.text = std::move(shown);
        // No word may start before the end of the last final result. If that was frame 300, a
        // segment from 296 to 310 becomes 300 to 311; the last frame is inclusive, hence the 1
        // added.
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

void SphinxDecoder::endUtterance() {
    require(DecoderCall::EndUtterance, ps_end_utt(ps_));
    // The words must be read after the utterance has ended and before the next one starts, which
    // discards them.
    Recognition final = currentWords(true);
    if (!final.words.empty()) {
        lastFinalEndFrame_ = std::max(lastFinalEndFrame_, lastWordEndFrame_);
    }
    uttOnsetFrame_.reset();
    // Without this, a new utterance whose first partial repeats the old text would not be
    // reported.
    lastPartialText_.clear();
    // The final result is delivered even when the next utterance cannot start: it was decoded.
    std::optional<DecoderError> failure;
    try {
        require(DecoderCall::StartUtterance, ps_start_utt(ps_));
    } catch (const DecoderError& error) {
        failure = error;
    }
    if (!final.words.empty() && onResult_) onResult_(final);
    if (failure) throw *failure;
}

// The waiting samples go first, as they may hold the end of the speech or even end the utterance
// themselves. A second call finds no samples and no onset and does nothing.
void SphinxDecoder::finish() {
    if (failure_) throw DecoderError(*failure_);
    if (!pending_.empty()) {
        processChunk(pending_.data(), static_cast<int>(pending_.size()));
        pending_.clear();
    }
    if (uttOnsetFrame_) endUtterance();
}

}  // namespace kv
