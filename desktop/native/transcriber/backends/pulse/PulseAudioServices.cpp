#include "PulseAudioServices.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ports/PlatformError.h"

namespace kv {
namespace {

std::optional<SampleType> sampleTypeOf(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_FLOAT32LE:
            return SampleType::Float32;
        case PA_SAMPLE_S16LE:
            return SampleType::Int16;
        case PA_SAMPLE_S32LE:
            return SampleType::Int32;
        default:
            return std::nullopt;
    }
}

std::optional<AudioFormat> formatOf(const pa_sample_spec& spec) {
    auto type = sampleTypeOf(spec.format);
    if (!type) return std::nullopt;
    auto format = AudioFormat::make(*type, spec.rate, spec.channels, spec.channels > 1);
    return format;
}

}  // namespace

std::shared_ptr<PCMBuffer> pcmBufferFromPulse(const void* data, size_t bytes,
                                              const pa_sample_spec& spec) {
    auto format = formatOf(spec);
    const size_t frameBytes = pa_frame_size(&spec);
    if (!format || frameBytes == 0 || bytes < frameBytes) return nullptr;
    const auto frames = static_cast<std::uint32_t>(bytes / frameBytes);
    auto buffer = PCMBuffer::make(*format, frames);
    if (!buffer) return nullptr;
    buffer->setFrameLength(frames);
    std::memcpy(buffer->bytes(0), data, static_cast<size_t>(frames) * frameBytes);
    return buffer;
}

PulseMicrophoneEngine::~PulseMicrophoneEngine() {
    stop();
}

pa_sample_spec PulseMicrophoneEngine::recordingFormat(const pa_sample_spec& device) {
    pa_sample_spec spec = device;
    // Formats without a buffer type of ours (24-bit, 8-bit, big-endian) come as float.
    if (!sampleTypeOf(spec.format)) spec.format = PA_SAMPLE_FLOAT32LE;
    return spec;
}

PulseRecorder& PulseMicrophoneEngine::recorder() {
    // A server that failed or did not answer once is not asked again: each try may cost the
    // whole answer timeout.
    if (unreachable_) throw *unreachable_;
    if (!recorder_) {
        recorder_ =
            std::make_unique<PulseRecorder>("kv.microphone", PulseRecorder::Follow::DefaultSource,
                                            source_, &recordingFormat, bufferFrames_);
    }
    return *recorder_;
}

AudioFormat PulseMicrophoneEngine::inputFormat() {
    try {
        if (auto format = formatOf(recorder().currentFormat())) return *format;
    } catch (const PlatformError& error) {
        // start() reports the failure; the format is not used then.
        unreachable_ = error;
        recorder_.reset();
    }
    return *AudioFormat::make(SampleType::Float32, 48000, 1);
}

void PulseMicrophoneEngine::installTap(std::uint32_t bufferSize, const AudioFormat&, TapBlock tap) {
    // The tap gets the device's own format, which follows the default source when it changes.
    bufferFrames_ = bufferSize > 0 ? bufferSize : kCaptureBufferFrames;
    tap_ = std::move(tap);
}

void PulseMicrophoneEngine::start() {
    if (!tap_) throw PlatformError("no tap installed on the microphone");
    TapBlock tap = tap_;
    recorder().start(
        [tap](const void* data, size_t bytes, const pa_sample_spec& spec, double heardAt,
              bool filled) {
            if (auto buffer = pcmBufferFromPulse(data, bytes, spec)) {
                buffer->setHeardAt(heardAt);
                buffer->setFilledSilence(filled);
                tap(std::move(buffer));
            }
        },
        interruption_);
}

void PulseMicrophoneEngine::removeTap() {
    if (recorder_) recorder_->stop();
    tap_ = nullptr;
}

void PulseMicrophoneEngine::stop() {
    if (recorder_) recorder_->stop();
    recorder_.reset();
}

std::vector<AudioDevice> listPulseDevices() {
    PulseConnection connection("kv.device-list");
    const auto defaults = connection.defaults();
    std::vector<AudioDevice> devices;
    for (const auto& source : connection.sources()) {
        if (source.monitor) continue;
        devices.push_back({AudioDevice::Kind::Microphone, source.name, source.description,
                           source.name == defaults.source});
    }
    for (const auto& sink : connection.sinks()) {
        devices.push_back(
            {AudioDevice::Kind::System, sink.name, sink.description, sink.name == defaults.sink});
    }
    return devices;
}

void routePulseLogging() {
    // libpulse reads these once, at its first message; it cannot be told to say nothing, and the
    // system log is the one target other than standard error it takes from outside.
    if (std::getenv("PULSE_LOG_SYSLOG") == nullptr && std::getenv("PULSE_LOG_JOURNAL") == nullptr)
        ::setenv("PULSE_LOG_SYSLOG", "1", 0);
}

ShareableContent PulseSystemAudioService::shareableContent() {
    PulseConnection connection("kv.system-list");
    ShareableContent content;
    for (const auto& sink : connection.sinks()) {
        content.displays.push_back(Display{sink.index, 0, 0});
    }
    return content;
}

std::unique_ptr<CaptureStream> PulseSystemAudioService::makeStream(
    const ContentFilter&, const StreamConfiguration& configuration) {
    // The filter's display does not matter: what the user hears is the chosen or the default
    // sink.
    return std::make_unique<PulseCaptureStream>(configuration,
                                                sink_ ? sink_() : std::optional<std::string>());
}

PulseCaptureStream::PulseCaptureStream(const StreamConfiguration& configuration,
                                       std::optional<std::string> sink)
    : configuration_(configuration), sink_(std::move(sink)) {}

PulseCaptureStream::~PulseCaptureStream() {
    recorder_.reset();
}

void PulseCaptureStream::addStreamOutput(StreamOutput& output, StreamOutputType type,
                                         TaskQueue& queue) {
    // Only audio is ever captured here; a screen output would simply receive nothing.
    if (type != StreamOutputType::Audio) return;
    output_ = &output;
    queue_ = &queue;
}

void PulseCaptureStream::startCapture() {
    if (!configuration_.capturesAudio) throw PlatformError("the stream captures no audio");
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(configuration_.sampleRate),
                        static_cast<uint8_t>(configuration_.channelCount)};
    if (!pa_sample_spec_valid(&spec)) throw PlatformError("unusable system audio format");
    recorder_ = std::make_unique<PulseRecorder>(
        "kv.system-pulse", PulseRecorder::Follow::DefaultSinkMonitor, sink_,
        [spec](const pa_sample_spec&) { return spec; }, kCaptureBufferFrames);
    StreamOutput* output = output_;
    TaskQueue* queue = queue_;
    recorder_->start(
        [output, queue](const void* data, size_t bytes, const pa_sample_spec& s, double heardAt,
                        bool filled) {
            if (output == nullptr || queue == nullptr) return;
            const size_t frameBytes = pa_frame_size(&s);
            SampleBuffer buffer;
            // Stamped here, as it arrives, not when the queue gets to it.
            buffer.heardAt = heardAt;
            buffer.filledSilence = filled;
            buffer.formatDescription = StreamDescription{
                SampleType::Float32, static_cast<double>(s.rate), s.channels, s.channels > 1};
            buffer.numSamples = static_cast<std::uint32_t>(bytes / frameBytes);
            buffer.data.resize(buffer.numSamples * frameBytes);
            std::memcpy(buffer.data.data(), data, buffer.data.size());
            // A queue this long is a consumer far behind (a gap filled at once after a sleep):
            // the capture waits for it rather than piling audio up in memory.
            while (queue->pending() > kMaxQueuedBuffers) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            queue->async([output, buffer = std::move(buffer)] {
                output->didOutputSampleBuffer(buffer, StreamOutputType::Audio);
            });
        },
        interruption_);
}

void PulseCaptureStream::stopCapture(
    std::function<void(std::optional<std::string> error)> completion) {
    if (recorder_) recorder_->stop();
    if (completion) completion(std::nullopt);
}

}  // namespace kv
