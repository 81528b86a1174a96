/*
 * Carries microphone and system audio from the platform's callbacks to a channel, with one serial
 * queue per source. A microphone tap only queues buffers; the queued task runs them through the
 * canceller, when there is one, and then to meter and channel. System audio arrives as sample
 * buffers that are copied to PCM, offered to the canceller as the reference, then dumped, metered
 * and transcribed. Handlers and outputs are attached before capture starts, and teardown cuts the
 * source off before its queue is drained.
 */
#include "AudioSources.h"

#include "ports/PlatformError.h"
#include "wire/Events.h"

namespace kv {

InterruptionHandler interruptionEvents(const std::string& speaker, const std::string& degraded) {
    // Both strings are captured by value because the handler outlives this call.
    return [speaker, degraded](const CaptureInterruption& notice) {
        if (notice.kind == CaptureInterruption::Kind::Interrupted) {
            emit(events::captureInterrupted(speaker, notice.description, degraded));
        } else {
            emit(events::captureResumed(speaker, notice.gapSeconds));
        }
    };
}

MicCapture::MicCapture(std::unique_ptr<MicrophoneEngine> engine, FormatConverter converter)
    : engine_(std::move(engine)),
      converter_(std::make_shared<FormatConverter>(std::move(converter))) {}

void MicCapture::start(std::shared_ptr<ChannelTranscriber> feeding,
                       std::shared_ptr<EnvelopeMeter> meter,
                       std::shared_ptr<EchoCanceller> canceller) {
    engine_->setInterruptionHandler(interruptionEvents(feeding->speaker(), "no-microphone"));
    const AudioFormat format = engine_->inputFormat();
    // Shared with the queued tasks: the tap that holds it may be removed while they wait.
    auto chain = std::make_shared<std::function<void(const PCMBufferRef&)>>(
        [feeding = std::move(feeding), meter = std::move(meter), converter = converter_,
         canceller = std::move(canceller)](const PCMBufferRef& buffer) {
            const auto deliver = [&](const PCMBufferRef& heard) {
                // The meter is optional, the channel is not. Both get the same buffer, so the
                // envelope describes exactly the audio that is transcribed.
                if (meter) meter->append(*heard);
                feeding->appendCaptured(heard, *converter);
            };
            if (!canceller) return deliver(buffer);
            // The canceller returns a list, so one captured buffer need not give exactly one
            // cleaned buffer; each is delivered in the order returned.
            for (const auto& cleaned : canceller->processNear(buffer, *converter)) deliver(cleaned);
        });
    engine_->installTap(tapFrames, format,
                        [chain = std::move(chain), &queue = queue_](PCMBufferRef buffer) {
                            // Null buffers are dropped here because the chain dereferences what it
                            // is given.
                            if (!buffer) return;
                            // The queue is held by reference, so the tap has to be removed before
                            // queue_ is destroyed.
                            queue.async([chain, buffer = std::move(buffer)] { (*chain)(buffer); });
                        });
    engine_->prepare();
    engine_->start();
}

MicCapture::~MicCapture() {
    // The tap goes first: while it can still add tasks, the wait below might never find the queue
    // empty.
    if (engine_) engine_->removeTap();
    while (!queue_.waitIdle(std::chrono::seconds(1))) {
    }
}

void MicCapture::stop() {
    engine_->removeTap();
    engine_->stop();
    // A timeout only starts another round, so this waits as long as the queued buffers take. It
    // must not run from a task on queue_, which would wait for itself forever.
    while (!queue_.waitIdle(std::chrono::seconds(1))) {
    }
}

SystemAudioCapture::SystemAudioCapture(SystemAudioService& service, ConverterFactory makeConverter)
    : service_(service), converter_(std::move(makeConverter)) {}

SystemAudioCapture::~SystemAudioCapture() {
    // The stream first, so nothing new reaches the queue; the queue's own destruction then runs
    // what is left while every other member is still alive.
    stream_.reset();
    while (!sampleQueue_.waitIdle(std::chrono::seconds(1))) {
    }
}

StreamConfiguration SystemAudioCapture::configuration() {
    StreamConfiguration configuration;
    configuration.capturesAudio = true;
    configuration.excludesCurrentProcessAudio = true;
    configuration.sampleRate = 48000;
    configuration.channelCount = 1;
    // start() attaches an audio output only, so the picture is kept tiny and its frames rare.
    configuration.width = 2;
    configuration.height = 2;
    configuration.minimumFrameInterval = 1.0;
    return configuration;
}

void SystemAudioCapture::start(const std::shared_ptr<ChannelTranscriber>& feeding,
                               std::shared_ptr<PCMDump> dump, std::shared_ptr<EnvelopeMeter> meter,
                               std::shared_ptr<EchoCanceller> canceller) {
    // These four are set before capture begins because didOutputSampleBuffer reads them without a
    // lock.
    channel_ = feeding;
    dump_ = std::move(dump);
    meter_ = std::move(meter);
    canceller_ = std::move(canceller);
    const ShareableContent content = service_.shareableContent();
    // The filter is built around a display even for audio alone, so without one there is nothing
    // to capture from.
    if (content.displays.empty()) {
        emit(events::noDisplayForSystemAudio());
        return;
    }
    const ContentFilter filter{content.displays.front(), {}, {}};
    auto stream = service_.makeStream(filter, configuration());
    if (!stream) throw PlatformError("the system audio stream could not be created");
    stream->addStreamOutput(*this, StreamOutputType::Audio, sampleQueue_);
    auto events = interruptionEvents(feeding->speaker(), "no-system-audio");
    if (canceller_) {
        // Through the queue, so that the canceller hears of it between the buffers it came with.
        events = [events = std::move(events), canceller = canceller_,
                  &queue = sampleQueue_](const CaptureInterruption& notice) {
            // The event goes out at once on the notifying thread; only the canceller's flag waits
            // its turn behind queued work.
            events(notice);
            const bool interrupted = notice.kind == CaptureInterruption::Kind::Interrupted;
            queue.async([canceller, interrupted] { canceller->setFarInterrupted(interrupted); });
        };
    }
    stream->setInterruptionHandler(std::move(events));
    stream->startCapture();
    // Stored only once capture has started: if startCapture throws, the local pointer destroys the
    // new stream and stream_ is unchanged.
    stream_ = std::move(stream);
}

void SystemAudioCapture::stop() {
    // The completion ignores any error text. sampleQueue_ is not drained here, so tasks already
    // queued can still run after this returns.
    if (stream_) stream_->stopCapture([](std::optional<std::string>) {});
    stream_.reset();
}

void SystemAudioCapture::didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) {
    if (type != StreamOutputType::Audio) return;
    // The lock keeps the channel alive for the whole call. Once it is gone, the canceller, dump
    // and meter get nothing either.
    const auto channel = channel_.lock();
    if (!channel) return;
    const auto pcm = pcmBuffer(buffer);
    if (!pcm) return;
    // First, so that the microphone thread finds the reference queued as soon as it can be; the
    // conversion it makes serves the dump and the channel too.
    if (canceller_) canceller_->pushFar(pcm, converter_);
    if (dump_) dump_->append(pcm, converter_);
    if (meter_) meter_->append(*pcm);
    channel->appendCaptured(pcm, converter_);
}

PCMBufferRef SystemAudioCapture::pcmBuffer(const SampleBuffer& sampleBuffer) {
    if (!sampleBuffer.formatDescription) return nullptr;
    const auto format = formatFromStreamDescription(*sampleBuffer.formatDescription);
    if (!format) return nullptr;
    const std::uint32_t frames = sampleBuffer.numSamples;
    if (frames == 0) return nullptr;
    auto buffer = PCMBuffer::make(*format, frames);
    if (!buffer) return nullptr;
    buffer->setFrameLength(frames);
    // The stamp has to travel with the copy, since the meter and the dump take their start times
    // from it.
    buffer->setHeardAt(sampleBuffer.heardAt);
    buffer->setFilledSilence(sampleBuffer.filledSilence);
    sampleBuffer.copyPCMData(0, frames, *buffer);
    return buffer;
}

}  // namespace kv
