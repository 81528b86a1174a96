#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioBuffer.h"
#include "audio/FormatConverter.h"

namespace kv {

// Raw dump of the system audio: headerless signed 16-bit little-endian mono PCM at 16 kHz, capped
// in size. Writing stops for good at the cap, after a failed write, or after close(); the file
// always holds whole chunks.
class PCMDump {
  public:
    static constexpr double sampleRate = 16000;

    // Creates the file fresh (mode 0600), replacing a regular file or a symbolic link (never its
    // target) that stands at the path; nullptr when it cannot be created or something else (a FIFO,
    // socket, device or directory) stands there; `failure`, when given, then says why.
    static std::unique_ptr<PCMDump> open(const std::string& path, double maxSeconds,
                                         std::string* failure = nullptr);
    ~PCMDump();
    PCMDump(const PCMDump&) = delete;
    PCMDump& operator=(const PCMDump&) = delete;

    // The buffer as captured, brought to 16 kHz mono by the capture's converter. Called from the
    // system-audio queue; may emit "audio-dump-capped" or "audio-dump-write-failed", once.
    void append(const PCMBufferRef& buffer, FormatConverter& converter);
    void close();

    // The stamp of the first audio written (when it was heard), seconds since processEpoch;
    // nothing while no chunk was written.
    std::optional<double> startOffset() const;
    bool overflowed() const;
    std::int64_t bytesWritten() const;
    std::int64_t maxBytes() const { return maxBytes_; }

    static std::int16_t toInt16(float sample);

  private:
    PCMDump(int fd, std::int64_t maxBytes, AudioFormat target);
    // False after a failed write, which stops the dump and is reported.
    bool writeChunk(const std::vector<unsigned char>& chunk);
    void stopAfterFailedWrite(int error, std::size_t partial);

    int fd_;
    mutable std::mutex lock_;
    const AudioFormat target_;
    std::int64_t bytesWritten_ = 0;
    const std::int64_t maxBytes_;
    bool overflowed_ = false;
    std::optional<double> startOffset_;
};

}  // namespace kv
