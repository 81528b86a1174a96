/*
 * Turns one speaker's captured audio into emitted transcript events. Captured buffers are
 * converted to the analyzer's format, passed through the suppression stage if one is set, and
 * yielded to the input stream the analyzer reads. A separate thread takes the results and emits
 * them as segments, shifted by a timeline that both sides share: it begins at the start time and
 * moves to the first captured buffer once one arrives. A channel is created, started, fed and then
 * finished; finishing closes the input, waits for finalisation and joins the results thread.
 */
#include "ChannelTranscriber.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>

#include "platform/PlatformError.h"

namespace kv {

// Output frames to allocate: the input scaled by the rate ratio, plus 1024 for frames the
// converter releases from earlier calls. For 4800 frames from 48000 to 24000 this is 2400 + 1024 =
// 3424.
std::optional<std::uint32_t> conversionCapacity(std::uint32_t frames, double sourceRate,
                                                double targetRate) {
    const double capacity = std::floor(frames * (targetRate / sourceRate)) + 1024;
    // A source rate of zero yields infinity or NaN. This must come before the cast, since
    // converting a double that does not fit the integer type is undefined.
    if (!std::isfinite(capacity) || capacity > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(capacity);
}

// Returns null both for a failure and when there is simply no output yet; the caller sends nothing
// on in either case.
std::shared_ptr<PCMBuffer> convertBuffer(AudioConverter& converter, const PCMBufferRef& buffer,
                                         const AudioFormat& target) {
    const auto capacity =
        conversionCapacity(buffer->frameLength(), buffer->format().sampleRate, target.sampleRate);
    if (!capacity) return nullptr;
    auto output = PCMBuffer::make(target, *capacity);
    if (!output) return nullptr;
    bool handedOver = false;
    // Never end of stream: the converter keeps its history and held-back frames for the next call.
    const auto result = converter.convert(*output, [&](ConverterInputStatus& status) {
        // The converter may ask for input more than once per call. Without this flag it would be
        // given the same audio again.
        if (handedOver) {
            status = ConverterInputStatus::NoDataNow;
            return PCMBufferRef{};
        }
        handedOver = true;
        status = ConverterInputStatus::HaveData;
        return buffer;
    });
    if (result.error || result.status == ConverterOutputStatus::Error) return nullptr;
    // Not an error: a short buffer may be held back whole by the converter and come out with a
    // later one.
    if (output->frameLength() == 0) return nullptr;
    return output;
}

FormatConverter::FormatConverter(ConverterFactory makeConverter)
    : makeConverter_(std::move(makeConverter)) {}

PCMBufferRef FormatConverter::convert(const PCMBufferRef& buffer, const AudioFormat& target) {
    if (buffer->format() == target) return buffer;
    // The converter is kept between calls because it carries history from one buffer to the next;
    // a new source format starts a fresh one. If the factory returned null, the next call tries
    // again.
    if (!converter_ || sourceFormat_ != buffer->format()) {
        sourceFormat_ = buffer->format();
        converter_ = makeConverter_(buffer->format(), target);
    }
    if (!converter_) return nullptr;
    return convertBuffer(*converter_, buffer, target);
}

// Runs that carry no confidence are skipped rather than counted as zero: 0.9, none and 0.6 give
// 0.6. The result is empty when no run has one.
std::optional<double> minConfidence(const std::vector<TextRun>& text) {
    std::optional<double> lowest;
    for (const auto& run : text) {
        if (!run.confidence) continue;
        lowest = lowest ? std::min(*lowest, *run.confidence) : *run.confidence;
    }
    return lowest;
}

namespace {

// Removes Unicode white space and line breaks from both ends of UTF-8 text.
std::string trimmed(const std::string& text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // A negative code point marks malformed UTF-8. Trimming stops there, so such bytes stay in
        // the text.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    // Going back no further than begin means that text of nothing but white space ends with both
    // marks at its length, giving an empty string.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

// Keeps event times finite and non-negative: NaN and infinities become an integer 0, negative
// values 0.0.
EventValue segmentTime(double seconds) {
    if (!std::isfinite(seconds)) return std::int64_t{0};
    return seconds < 0 ? 0.0 : seconds;
}

void emitSegment(const std::string& speaker, const TranscriptionResult& result,
                 double startOffset) {
    std::string text;
    for (const auto& run : result.text) text += run.text;
    std::string words = trimmed(text);
    if (words.empty()) return;
    // Result times are relative to the audio, so the offset moves them onto the shared timeline: a
    // range starting at 2.5 and lasting 1.5, with offset 1000, gives 1002.5 to 1004.
    const double start = result.rangeStart + startOffset;
    const double end = result.rangeStart + result.rangeDuration + startOffset;
    Event event{{"type", std::string("segment")}, {"speaker", speaker},
                {"text", std::move(words)},       {"final", result.isFinal},
                {"start", segmentTime(start)},    {"end", segmentTime(end)}};
    const auto confidence = minConfidence(result.text);
    // The field is left out when there is no usable value, so readers must treat it as optional.
    if (confidence && std::isfinite(*confidence)) event["confidence"] = *confidence;
    emit(event);
}

ChannelTranscriber::ChannelTranscriber(std::string speaker,
                                       std::shared_ptr<TranscriptionModule> module)
    : speaker_(std::move(speaker)),
      transcriber_(std::move(module)),
      input_(std::make_shared<AnalyzerInputStream>()) {}

std::shared_ptr<ChannelTranscriber> ChannelTranscriber::create(const std::string& speaker,
                                                               const Locale& locale,
                                                               Recognizer& recognizer) {
    auto module = recognizer.makeModule(locale, ModuleOptions{});
    if (!module) throw PlatformError("no transcription module for " + locale.bcp47());
    if (auto request = recognizer.assetInstallationRequest(module)) {
        // Emitted before the download begins, so the host can show why the channel is not ready
        // yet.
        emit({{"type", std::string("status")},
              {"status", std::string("downloading-model")},
              {"channel", speaker}});
        request->downloadAndInstall();
    }
    std::shared_ptr<ChannelTranscriber> channel(new ChannelTranscriber(speaker, module));
    channel->analyzer_ = recognizer.makeAnalyzer(module);
    if (!channel->analyzer_) throw PlatformError("no analyzer for " + locale.bcp47());
    // May be empty, in which case appendCaptured passes the captured buffers on unconverted.
    channel->targetFormat_ = channel->analyzer_->bestAvailableAudioFormat();
    return channel;
}

ChannelTranscriber::~ChannelTranscriber() {
    // Only a channel dropped on a failure path gets here; its threads must not outlive it.
    input_->finish();
    // False if the channel was not started or finish has already joined. Destroying a thread that
    // is still joinable would terminate the process.
    if (resultsTask_.joinable()) {
        transcriber_->results()->cancel();
        resultsTask_.join();
    }
}

double ChannelTranscriber::Timeline::offset() const {
    // The acquire load pairs with the release store in appendCaptured: whoever sees anchored as
    // true also sees the origin stored before it.
    return anchored.load(std::memory_order_acquire) ? origin.load(std::memory_order_relaxed)
                                                    : startedAt.load(std::memory_order_relaxed);
}

double ChannelTranscriber::startOffset() const {
    return timeline_->offset();
}

void ChannelTranscriber::start() {
    analyzer_->start(input_);
    // Set before the thread exists, so even the first result finds an offset to use.
    timeline_->startedAt = secondsSinceEpoch();
    // The results, speaker and timeline are owned by the thread, but pending points into the
    // channel, so the channel must not go away before the thread is joined.
    resultsTask_ = std::thread([results = transcriber_->results(), speaker = speaker_,
                                timeline = timeline_, pending = &pendingVolatile_] {
        for (;;) {
            auto item = results->next();
            if (auto* result = std::get_if<TranscriptionResult>(&item)) {
                emitSegment(speaker, *result, timeline->offset());
                // Pending holds the newest result not yet made final. A final one clears it, so
                // finish does not emit the same words twice.
                if (result->isFinal) {
                    pending->reset();
                } else {
                    *pending = *result;
                }
            } else if (auto* failed = std::get_if<ResultStream::Failed>(&item)) {
                emit({{"type", std::string("error")},
                      {"error", failed->description},
                      {"channel", speaker},
                      {"fatal", false}});
                // A failed stream ends this thread, but is reported as not fatal.
                return;
            } else {
                return;
            }
        }
    });
}

void ChannelTranscriber::beginFinish() {
    input_->finish();
    // Makes repeated calls harmless, so finish can call this whether or not the caller has already
    // done so.
    if (finalizing_.valid()) return;
    // The async policy matters: a deferred task would not run during a timed wait, and finish
    // would see every deadline missed. The task uses a plain pointer, so the analyzer must outlive
    // it.
    finalizing_ = std::async(std::launch::async, [analyzer = analyzer_.get()] {
        try {
            analyzer->finalizeAndFinishThroughEndOfInput();
        } catch (const std::exception&) {
            // Finalisation failures are ignored: the stop goes on.
        }
    });
}

void ChannelTranscriber::finish(std::optional<std::chrono::steady_clock::time_point> deadline) {
    beginFinish();
    bool finalized = true;
    // Missing the deadline does not stop finalisation; it just ends the wait and lets the pending
    // words be emitted below.
    if (deadline) {
        finalized = finalizing_.wait_until(*deadline) == std::future_status::ready;
    } else {
        finalizing_.wait();
    }
    if (resultsTask_.joinable()) {
        // Results delivered before finalisation returned are still written; only the wait for
        // more ends here.
        transcriber_->results()->cancel();
        // Once joined, the results thread can no longer write pendingVolatile_, so it can be read
        // here without a lock.
        resultsTask_.join();
    }
    // A decoder that could not finish in time still heard these words: the host keeps them as
    // the utterance's final text rather than losing it.
    if (!finalized && pendingVolatile_) {
        pendingVolatile_->isFinal = true;
        emitSegment(speaker_, *pendingVolatile_, timeline_->offset());
    }
}

void ChannelTranscriber::appendCaptured(const PCMBufferRef& buffer, FormatConverter& converter) {
    // A decoder far behind (a gap filled at once after a sleep, a starved machine) holds its
    // capture back rather than letting the audio pile up in memory.
    input_->waitForRoom(maxInputBacklogSeconds);
    // The exchange lets one call alone set the origin. Claimed is separate from anchored so that
    // readers do not use the origin before it has been stored.
    if (!timeline_->claimed.exchange(true, std::memory_order_relaxed)) {
        timeline_->origin.store(heardTime(buffer->frameLength(), buffer->format().sampleRate),
                                std::memory_order_relaxed);
        timeline_->anchored.store(true, std::memory_order_release);
    }
    if (!targetFormat_) {
        input_->yield({buffer});
        return;
    }
    auto converted = converter.convert(buffer, *targetFormat_);
    // Drops this buffer alone; the timeline has already been anchored by it if it was the first.
    if (!converted) return;
    if (!suppression_) {
        input_->yield({std::move(converted)});
        return;
    }
    // One buffer may come back as none, one or several, and they are yielded in the order
    // returned.
    for (auto& suppressed : suppression_->process(converted)) {
        input_->yield({std::move(suppressed)});
    }
}

}  // namespace kv
