/*
 * Hands audio from the capturing thread to a worker that runs the labeller. append queues a
 * buffer; run takes one at a time, labels it, then publishes the seconds heard and wakes the
 * waiters. The queue and its flags have one mutex and the labeller another, and the two are never
 * held together, so queueing does not wait for labelling.
 */
#include "voices/LiveVoiceLabeller.h"

#include <cstdint>

namespace kv {

LiveVoiceLabeller::LiveVoiceLabeller(VoiceSettings settings)
    : labeller_(settings), worker_([this] { run(); }) {}

LiveVoiceLabeller::~LiveVoiceLabeller() {
    {
        std::lock_guard lock(queueMutex_);
        // Set under the lock so the worker cannot miss it between testing its condition and going
        // to sleep.
        stopping_ = true;
    }
    queued_.notify_all();
    worker_.join();
}

void LiveVoiceLabeller::append(const PCMBufferRef& buffer) {
    if (!buffer) return;
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(buffer);
    }
    queued_.notify_one();
}

void LiveVoiceLabeller::run() {
    std::vector<float> converted;
    for (;;) {
        PCMBufferRef buffer;
        {
            std::unique_lock lock(queueMutex_);
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stopping ends the loop only once the queue is empty, so the destructor's join waits
            // until the buffers already queued are labelled.
            if (queue_.empty()) return;
            buffer = std::move(queue_.front());
            queue_.pop_front();
            // Set in the same locked step as the pop; otherwise a waiter could see an empty queue
            // and take this buffer as analysed.
            busy_ = true;
        }
        const auto& format = buffer->format();
        const float* samples = buffer->floatData(0);
        const std::uint32_t frames = buffer->frameLength();
        const bool usable =
            format.sampleRate == CepstralFrames::kSampleRate && format.channelCount == 1;
        if (!usable || !samples) {
            // 16-bit samples in the right format are scaled to floats, -32768 becoming -1.0;
            // anything else stays as the same number of zeros.
            const std::int16_t* whole = usable ? buffer->int16Data(0) : nullptr;
            converted.assign(frames, 0.0f);
            for (std::uint32_t i = 0; whole && i < frames; ++i) converted[i] = whole[i] / 32768.0f;
            samples = converted.data();
        }
        double heard = 0;
        {
            std::lock_guard lock(labellerMutex_);
            labeller_.append(samples, frames);
            heard = labeller_.heardSeconds();
        }
        {
            std::lock_guard lock(queueMutex_);
            analysedSeconds_ = heard;
            busy_ = false;
        }
        analysed_.notify_all();
    }
}

void LiveVoiceLabeller::endOfInput() {
    {
        std::lock_guard lock(queueMutex_);
        ended_ = true;
    }
    analysed_.notify_all();
}

bool LiveVoiceLabeller::waitForAnalysis(double seconds, std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(queueMutex_);
    return analysed_.wait_for(lock, limit, [&] {
        // After endOfInput, a wait for 5.0 s on 4.8 s of audio returns true once the queue has
        // drained.
        return stopping_ || analysedSeconds_ >= seconds || (ended_ && queue_.empty() && !busy_);
    });
}

std::vector<VoiceSpan> LiveVoiceLabeller::spans(double start, double end) const {
    std::lock_guard lock(labellerMutex_);
    return labeller_.spans(start, end);
}

std::optional<int> LiveVoiceLabeller::voiceNear(double start, double end) const {
    std::lock_guard lock(labellerMutex_);
    if (auto voice = labeller_.latestVoice(start, end)) return voice;
    return labeller_.latestVoice(0, end);
}

}  // namespace kv
