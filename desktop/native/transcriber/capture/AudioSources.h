#pragma once

#include <memory>

#include "Envelope.h"
#include "PCMDump.h"
#include "SerialQueue.h"
#include "echo/EchoCanceller.h"
#include "ports/MicrophoneEngine.h"
#include "ports/SystemAudioService.h"
#include "recognition/ChannelTranscriber.h"

namespace kv {

// Turns a capture's interruption notices into the events "capture-interrupted: …" (an error that
// is not fatal, with the channel's speaker and what the run is degraded to) and
// "capture-resumed" (with the silence that filled the gap).
InterruptionHandler interruptionEvents(const std::string& speaker, const std::string& degraded);

// The user's microphone, fed buffer by buffer on the serial queue "kv.microphone" to the canceller,
// its meter and its channel: the engine's thread only hands buffers on, so that no signal
// processing runs on an audio server's thread or under its lock.
class MicCapture {
  public:
    static constexpr std::uint32_t tapFrames = 4096;

    MicCapture(std::unique_ptr<MicrophoneEngine> engine, FormatConverter converter);
    ~MicCapture();

    // Throws PlatformError when the engine cannot start; the tap then stays installed. With a
    // canceller, the meter and the channel hear the microphone without the loudspeakers' echo.
    void start(std::shared_ptr<ChannelTranscriber> feeding, std::shared_ptr<EnvelopeMeter> meter,
               std::shared_ptr<EchoCanceller> canceller = nullptr);
    // What was captured before is handed on first; no buffer is delivered after this returns.
    void stop();

  private:
    std::unique_ptr<MicrophoneEngine> engine_;
    std::shared_ptr<FormatConverter> converter_;
    // Last, so that it is drained while the engine is already gone.
    SerialQueue queue_{"kv.microphone"};
};

// The system's audio output, fed on the serial queue "kv.system-audio" to the canceller, the dump,
// the meter and the channel, in that order, through one converter. The channel is held weakly: once
// it is gone nothing is forwarded.
class SystemAudioCapture : public StreamOutput {
  public:
    explicit SystemAudioCapture(SystemAudioService& service,
                                ConverterFactory makeConverter = &makeAudioConverter);
    ~SystemAudioCapture() override;

    // Throws PlatformError. Without a display it emits "no-display-for-system-audio" and returns
    // normally with nothing captured. A canceller gets every buffer as its far end.
    void start(const std::shared_ptr<ChannelTranscriber>& feeding, std::shared_ptr<PCMDump> dump,
               std::shared_ptr<EnvelopeMeter> meter,
               std::shared_ptr<EchoCanceller> canceller = nullptr);
    // Asks the stream to stop without waiting. Harmless when nothing runs.
    void stop();

    void didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) override;

    // A PCM buffer holding the sample buffer's frames, or nullptr.
    static PCMBufferRef pcmBuffer(const SampleBuffer& sampleBuffer);

    static StreamConfiguration configuration();

  private:
    SystemAudioService& service_;
    std::unique_ptr<CaptureStream> stream_;
    std::weak_ptr<ChannelTranscriber> channel_;
    SerialQueue sampleQueue_{"kv.system-audio"};
    std::shared_ptr<PCMDump> dump_;
    std::shared_ptr<EnvelopeMeter> meter_;
    std::shared_ptr<EchoCanceller> canceller_;
    FormatConverter converter_;
};

}  // namespace kv
