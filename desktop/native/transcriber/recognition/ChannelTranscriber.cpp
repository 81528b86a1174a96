#include "ChannelTranscriber.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/ProcessClock.h"
#include "ports/PlatformError.h"
#include "wire/Events.h"
#include "wire/Segment.h"

namespace kv {
namespace {

// How long past a final's end the labeller's analysis is waited for: it ends a stretch of speech
// once a pause began, and on a loaded machine it may be a little behind the recogniser.
constexpr double voiceSettleSeconds = 0.12;
constexpr auto voiceWaitLimit = std::chrono::milliseconds(500);

// The voice holding most of [start, end) among the spans; nothing when no span overlaps it.
std::optional<int> dominantVoice(const std::vector<VoiceSpan>& spans, double start, double end) {
    std::optional<int> voice;
    double most = 0;
    for (const auto& span : spans) {
        const double overlap = std::min(end, span.end) - std::max(start, span.start);
        if (overlap > most) {
            most = overlap;
            voice = span.voice;
        }
    }
    return voice;
}

// The result's runs grouped by the voice that spoke them, in order. A run without a time, or
// outside every span, goes with the run before it (the first with the result's dominant voice).
std::vector<std::pair<TranscriptionResult, int>> splitByVoice(const TranscriptionResult& result,
                                                              const std::vector<VoiceSpan>& spans,
                                                              int fallback) {
    const double end = result.rangeStart + result.rangeDuration;
    const int overall = dominantVoice(spans, result.rangeStart, end).value_or(fallback);
    std::vector<std::pair<TranscriptionResult, int>> pieces;
    int previous = overall;
    for (const auto& run : result.text) {
        int voice = previous;
        if (run.start && run.duration) {
            voice = dominantVoice(spans, *run.start, *run.start + *run.duration).value_or(previous);
        }
        if (pieces.empty() || voice != pieces.back().second) {
            TranscriptionResult piece;
            piece.isFinal = result.isFinal;
            piece.rangeStart = pieces.empty() || !run.start ? result.rangeStart : *run.start;
            pieces.emplace_back(std::move(piece), voice);
        }
        pieces.back().first.text.push_back(run);
        previous = voice;
    }
    // Each piece ends where the next begins; the last where the result ends.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const double pieceEnd = i + 1 < pieces.size() ? pieces[i + 1].first.rangeStart : end;
        pieces[i].first.rangeDuration = pieceEnd - pieces[i].first.rangeStart;
    }
    return pieces;
}

// Writes a result; with voice labels, a volatile one carries the voice heard last and a final one
// is written as one segment per voice.
void emitResult(const std::string& speaker, const TranscriptionResult& result, double offset,
                LiveVoiceLabeller* voices) {
    if (!voices) {
        emitSegment(speaker, result, offset);
        return;
    }
    const double end = result.rangeStart + result.rangeDuration;
    if (!result.isFinal) {
        emitSegment(speaker, result, offset, voices->voiceNear(result.rangeStart, end).value_or(1));
        return;
    }
    voices->waitForAnalysis(end + voiceSettleSeconds, voiceWaitLimit);
    const int fallback = voices->voiceNear(result.rangeStart, end).value_or(1);
    for (const auto& [piece, voice] :
         splitByVoice(result, voices->spans(result.rangeStart, end), fallback)) {
        emitSegment(speaker, piece, offset, voice);
    }
}

}  // namespace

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
        emit(events::downloadingModel(speaker));
        request->downloadAndInstall();
    }
    std::shared_ptr<ChannelTranscriber> channel(new ChannelTranscriber(speaker, module));
    channel->analyzer_ = recognizer.makeAnalyzer(module);
    if (!channel->analyzer_) throw PlatformError("no analyzer for " + locale.bcp47());
    channel->targetFormat_ = channel->analyzer_->bestAvailableAudioFormat();
    return channel;
}

ChannelTranscriber::~ChannelTranscriber() {
    // Only a channel dropped on a failure path gets here; its threads must not outlive it.
    input_->finish();
    if (resultsTask_.joinable()) {
        transcriber_->results()->cancel();
        resultsTask_.join();
    }
}

double ChannelTranscriber::Timeline::offset() const {
    return anchored.load(std::memory_order_acquire) ? origin.load(std::memory_order_relaxed)
                                                    : startedAt.load(std::memory_order_relaxed);
}

double ChannelTranscriber::startOffset() const {
    return timeline_->offset();
}

void ChannelTranscriber::start() {
    analyzer_->start(input_);
    timeline_->startedAt = secondsSinceEpoch();
    resultsTask_ =
        std::thread([results = transcriber_->results(), speaker = speaker_, timeline = timeline_,
                     pending = &pendingVolatile_, voices = voices_] {
            for (;;) {
                auto item = results->next();
                if (auto* result = std::get_if<TranscriptionResult>(&item)) {
                    emitResult(speaker, *result, timeline->offset(), voices.get());
                    if (result->isFinal) {
                        pending->reset();
                    } else {
                        *pending = *result;
                    }
                } else if (auto* failed = std::get_if<ResultStream::Failed>(&item)) {
                    emit(events::recognitionFailed(speaker, failed->description));
                    return;
                } else {
                    return;
                }
            }
        });
}

void ChannelTranscriber::beginFinish() {
    input_->finish();
    if (voices_) voices_->endOfInput();
    if (finalizing_.valid()) return;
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
    if (deadline) {
        finalized = finalizing_.wait_until(*deadline) == std::future_status::ready;
    } else {
        finalizing_.wait();
    }
    if (resultsTask_.joinable()) {
        // Results delivered before finalisation returned are still written; only the wait for
        // more ends here.
        transcriber_->results()->cancel();
        resultsTask_.join();
    }
    // A decoder that could not finish in time still heard these words: the host keeps them as
    // the utterance's final text rather than losing it.
    if (!finalized && pendingVolatile_) {
        pendingVolatile_->isFinal = true;
        emitResult(speaker_, *pendingVolatile_, timeline_->offset(), voices_.get());
    }
}

void ChannelTranscriber::appendCaptured(const PCMBufferRef& buffer, FormatConverter& converter,
                                        double now) {
    if (now - buffer->heardAt() > catchUpSeconds) input_->waitForRoom(maxInputBacklogSeconds);
    if (!timeline_->claimed.exchange(true, std::memory_order_relaxed)) {
        timeline_->origin.store(buffer->heardAt(), std::memory_order_relaxed);
        timeline_->anchored.store(true, std::memory_order_release);
    }
    if (!targetFormat_) {
        if (voices_) voices_->append(buffer);
        input_->yield({buffer});
        return;
    }
    auto converted = converter.convert(buffer, *targetFormat_);
    if (!converted) return;
    // The labeller hears the audio before any suppression: the voice is in what it takes away.
    if (voices_) voices_->append(converted);
    if (!suppression_) {
        input_->yield({std::move(converted)});
        return;
    }
    for (auto& suppressed : suppression_->process(converted)) {
        input_->yield({std::move(suppressed)});
    }
}

}  // namespace kv
