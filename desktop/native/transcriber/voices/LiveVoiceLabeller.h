#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/AudioBuffer.h"
#include "voices/VoiceLabeller.h"

namespace kv {

// A VoiceLabeller on a thread of its own, so that the capture thread that hands it audio only
// queues a buffer. Queries may come from any thread; they answer from what was analysed so far.
class LiveVoiceLabeller {
  public:
    explicit LiveVoiceLabeller(VoiceSettings settings = {});
    ~LiveVoiceLabeller();
    LiveVoiceLabeller(const LiveVoiceLabeller&) = delete;
    LiveVoiceLabeller& operator=(const LiveVoiceLabeller&) = delete;

    // From the capture thread: 16 kHz mono float audio, every buffer of the channel in order (a
    // buffer in another format is counted as silence, so the timeline holds). Never blocks.
    void append(const PCMBufferRef& buffer);

    // No more audio comes: a wait for audio beyond what was appended ends once that is analysed.
    void endOfInput();
    // Waits until the audio up to `seconds` was analysed (or all of it, after endOfInput) or
    // `limit` passed; false on the limit.
    bool waitForAnalysis(double seconds, std::chrono::steady_clock::duration limit);
    std::vector<VoiceSpan> spans(double start, double end) const;
    // The voice of the latest labelled speech in [start, end), else the latest voice before end.
    std::optional<int> voiceNear(double start, double end) const;

  private:
    void run();

    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::condition_variable analysed_;
    std::deque<PCMBufferRef> queue_;
    double analysedSeconds_ = 0;
    bool busy_ = false;  // the worker holds a buffer it took from the queue
    bool ended_ = false;
    bool stopping_ = false;
    // The worker appends and the queries read under this lock; an append holds it for one buffer.
    mutable std::mutex labellerMutex_;
    VoiceLabeller labeller_;
    std::thread worker_;  // last: it starts once everything it uses exists
};

}  // namespace kv
