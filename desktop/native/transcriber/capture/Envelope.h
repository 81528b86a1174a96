#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SerialQueue.h"
#include "audio/AudioBuffer.h"

namespace kv {

// Loudness envelope of one channel: one value per 20 ms of audio, ln(RMS), sent as "env" events in
// batches of up to 25 from the meter's own serial queue, so capture never waits on standard output.
class EnvelopeMeter {
  public:
    explicit EnvelopeMeter(std::string channel);

    // Any format as captured; the first buffer's stamp is the first value's `t0`. Called from one
    // capture thread; holds the lock for the whole buffer.
    void append(const PCMBuffer& buffer);
    // Sends what is pending (asynchronously, on the queue).
    void flush();
    // Waits, at most `limit`, until every event submitted so far was written.
    bool waitForWrites(std::chrono::milliseconds limit);

    static constexpr std::size_t framesPerEvent = 25;
    static constexpr double frameSeconds = 0.02;

  private:
    void flushLocked();
    template <typename T>
    void accumulate(const PCMBuffer& buffer, std::uint32_t channels, double scale,
                    const T* (PCMBuffer::*data)(std::uint32_t) const);

    const std::string channel_;
    std::mutex lock_;
    SerialQueue queue_;
    double sampleRate_ = 0;
    std::int64_t frameSamples_ = 0;
    double sumSq_ = 0;
    std::int64_t count_ = 0;
    std::vector<double> pending_;
    std::int64_t framesEmitted_ = 0;
    std::optional<double> firstSampleAt_;
};

// max(1, round(sampleRate * 0.02)), half away from zero.
std::int64_t envelopeFrameSamples(double sampleRate);

}  // namespace kv
