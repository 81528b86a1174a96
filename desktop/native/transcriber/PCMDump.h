#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AudioBuffer.h"
#include "platform/AudioConverter.h"

namespace kv {

// Raw dump of the system audio: headerless signed 16-bit little-endian mono PCM at 16 kHz, capped
// in size. Writing stops for good at the cap, after a failed write, or after close().
class PCMDump {
  public:
    static constexpr double sampleRate = 16000;

    // Creates the file fresh (mode 0600, never through a symbolic link, replacing what is there);
    // nullptr when it cannot be opened.
    static std::unique_ptr<PCMDump> open(const std::string& path, double maxSeconds,
                                         ConverterFactory makeConverter = &makeAudioConverter);
    ~PCMDump();
    PCMDump(const PCMDump&) = delete;
    PCMDump& operator=(const PCMDump&) = delete;

    // Called from the system-audio queue; may emit "audio-dump-capped" once.
    void append(const PCMBufferRef& buffer);
    void close();

    // Time of the first converted chunk, seconds since processEpoch; nothing before that.
    std::optional<double> startOffset() const;
    bool overflowed() const;
    std::int64_t bytesWritten() const;
    std::int64_t maxBytes() const { return maxBytes_; }

    static std::int16_t toInt16(float sample);

  private:
    PCMDump(int fd, std::int64_t maxBytes, AudioFormat target, ConverterFactory makeConverter);

    int fd_;
    mutable std::mutex lock_;
    ConverterFactory makeConverter_;
    std::unique_ptr<AudioConverter> converter_;
    std::optional<AudioFormat> sourceFormat_;
    const AudioFormat target_;
    std::int64_t bytesWritten_ = 0;
    const std::int64_t maxBytes_;
    bool overflowed_ = false;
    std::optional<double> startOffset_;
};

}  // namespace kv
