#include "ChannelTranscriber.h"

#include <cmath>
#include <limits>

#include "audio/ProcessClock.h"
#include "ports/PlatformError.h"
#include "wire/Events.h"
#include "wire/Segment.h"

namespace kv {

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
    resultsTask_ = std::thread([results = transcriber_->results(), speaker = speaker_,
                                timeline = timeline_, pending = &pendingVolatile_] {
        for (;;) {
            auto item = results->next();
            if (auto* result = std::get_if<TranscriptionResult>(&item)) {
                emitSegment(speaker, *result, timeline->offset());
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
        emitSegment(speaker_, *pendingVolatile_, timeline_->offset());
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
        input_->yield({buffer});
        return;
    }
    auto converted = converter.convert(buffer, *targetFormat_);
    if (!converted) return;
    if (!suppression_) {
        input_->yield({std::move(converted)});
        return;
    }
    for (auto& suppressed : suppression_->process(converted)) {
        input_->yield({std::move(suppressed)});
    }
}

}  // namespace kv
