/*
 * Cleans microphone audio in 10 ms frames, using the system audio as the reference, with two
 * threads meeting at one queue. Both sides take the same path: resample to 16 kHz mono, give the
 * samples a heard time, cut them into frames. The far side queues its frames; for each microphone
 * frame the near side drains those heard by then, feeds them to the engine, cleans the frame and
 * lets the gate mute a faint rest. lock_ guards the queue and the last far arrival, while each
 * resampler, timeline and cutter belongs to one thread.
 */
#include "EchoCanceller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace kv {

namespace {

// A device whose clock runs slower than its nominal rate makes its buffers arrive ever later;
// the count follows it this fraction of the way per buffer, so jitter barely moves it.
constexpr double lateFollow = 0.05;
// Far more than a resampler's filter delay at any rate we meet.
constexpr std::uint32_t flushCapacity = 8192;

// Accumulates in double, so that many small squares are not lost to float rounding; an empty range
// gives 0 rather than a division by zero.
double meanSquare(const float* samples, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += double{samples[i]} * samples[i];
    return count > 0 ? sum / static_cast<double>(count) : 0;
}

PCMBufferRef monoBuffer(const float* samples, std::size_t count, const AudioFormat& format) {
    auto buffer = PCMBuffer::make(format, static_cast<std::uint32_t>(count));
    if (!buffer) return nullptr;
    std::copy_n(samples, count, buffer->floatData(0));
    buffer->setFrameLength(static_cast<std::uint32_t>(count));
    return buffer;
}

}  // namespace

// Works back from the arrival to the moment the first sample was heard, then compares that with
// where the previous buffer ended. With next_ at 10.00, a 0.1 s buffer arriving at 10.12 was heard
// at 10.02; it is 0.02 late, so it starts at 10.00 + 0.02 * 0.05 = 10.001 and next_ becomes
// 10.101. The first buffer, and one more than jumpSeconds off, take their own heard time.
double SampleTimeline::place(double arrival, std::uint64_t frames, double rate) {
    const double duration = static_cast<double>(frames) / rate;
    const double heard = arrival - duration;
    double start = heard;
    if (next_ && std::abs(heard - *next_) <= jumpSeconds) {
        // A buffer never arrives before it was heard, so an early one corrects the count at once.
        start = heard < *next_ ? heard : *next_ + (heard - *next_) * lateFollow;
    }
    next_ = start + duration;
    return start;
}

FrameCutter::FrameCutter(int rate)
    : rate_(rate), frameSamples_(static_cast<std::size_t>(rate / 100)) {}

void FrameCutter::append(const float* samples, std::size_t count, double at,
                         const std::function<void(float*, double)>& frame) {
    if (pending_.empty()) pendingAt_ = at;
    pending_.insert(pending_.end(), samples, samples + count);
    std::size_t done = 0;
    for (; done + frameSamples_ <= pending_.size(); done += frameSamples_) {
        frame(pending_.data() + done, pendingAt_ + static_cast<double>(done) / rate_);
    }
    // Erased once after the loop, because erasing inside it would shift the samples that `done`
    // indexes.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    pendingAt_ += static_cast<double>(done) / rate_;
}

// Leaves pending_ empty, so the next append takes its start time from the caller again.
std::vector<float> FrameCutter::takeRest() {
    return std::exchange(pending_, {});
}

Resampler::Resampler(ConverterFactory makeConverter, int rate)
    : makeConverter_(std::move(makeConverter)),
      target_(*AudioFormat::make(SampleType::Float32, rate, 1)) {}

bool Resampler::convert(const PCMBufferRef& buffer, std::vector<float>& into) {
    if (buffer->format() == target_) {
        // The tail of an earlier format is older than this buffer and has to be appended before
        // it.
        flush(into);
        into.insert(into.end(), buffer->floatData(0), buffer->floatData(0) + buffer->frameLength());
        return true;
    }
    if (!converter_ || from_ != buffer->format()) {
        // flush also clears from_, so it must run before the new format is recorded.
        flush(into);
        from_ = buffer->format();
        converter_ = makeConverter_ ? makeConverter_(buffer->format(), target_) : nullptr;
    }
    // With no converter the condition above holds again on the next call, so the factory is asked
    // anew for each such buffer.
    if (!converter_) return false;
    // Nothing out is normal for a short buffer: the resampler keeps it for the next call.
    if (const auto converted = convertBuffer(*converter_, buffer, target_)) {
        const float* samples = converted->floatData(0);
        into.insert(into.end(), samples, samples + converted->frameLength());
    }
    return true;
}

// Signals end of stream without supplying any input, which makes the converter give out the
// samples it holds back. The converter is then dropped, since a finished stream cannot be
// continued; the next convert that needs one makes a new one.
void Resampler::flush(std::vector<float>& into) {
    if (converter_) {
        auto output = PCMBuffer::make(target_, flushCapacity);
        if (output) {
            converter_->convert(*output, [](ConverterInputStatus& status) {
                status = ConverterInputStatus::EndOfStream;
                return PCMBufferRef{};
            });
            const float* samples = output->floatData(0);
            into.insert(into.end(), samples, samples + output->frameLength());
        }
    }
    converter_.reset();
    from_.reset();
}

// Compares the frame's power before and after the engine, and fades towards silence when the drop
// exceeds the threshold. The default 15 dB is a ratio of about 31.6: a frame going from 0.01 to
// 0.0002 is muted, as 0.0002 * 31.6 is below 0.01, while one left at 0.001 passes.
void ResidualEchoGate::apply(double meanSquareBefore, float* frame, std::size_t samples) {
    // Below this the microphone is silent and there is nothing to judge.
    constexpr double audible = 1e-9;
    const double after = meanSquare(frame, samples);
    const bool echoOnly = meanSquareBefore > audible && after * powerRatio_ < meanSquareBefore;
    const float target = echoOnly ? 0.0f : 1.0f;
    // A ramp over the frame, so that a change of gain does not click.
    for (std::size_t i = 0; i < samples; ++i) {
        // The weight runs from 1/samples to exactly 1, so the last sample has the target gain and
        // the next frame's ramp starts where this one ended.
        const float weight = static_cast<float>(i + 1) / static_cast<float>(samples);
        frame[i] *= gain_ + (target - gain_) * weight;
    }
    gain_ = target;
}

// Gives nullptr also when the engine runs at another rate, because the resamplers, the frame size
// and the output format are all fixed to 16 kHz.
std::shared_ptr<EchoCanceller> EchoCanceller::make(const EchoCancellerFactory& makeEngine,
                                                   const ConverterFactory& makeConverter,
                                                   std::function<double()> clock) {
    if (!makeEngine) return nullptr;
    auto engine = makeEngine(rate);
    if (!engine || engine->sampleRate() != rate) return nullptr;
    return std::make_shared<EchoCanceller>(std::move(engine), makeConverter, std::move(clock));
}

EchoCanceller::EchoCanceller(std::unique_ptr<EchoCancellerEngine> engine,
                             const ConverterFactory& makeConverter, std::function<double()> clock)
    : engine_(std::move(engine)),
      clock_(std::move(clock)),
      format_(*AudioFormat::make(SampleType::Float32, rate, 1)),
      farResampler_(makeConverter, rate),
      nearResampler_(makeConverter, rate) {}

// Converts and cuts on the calling thread into a local list and takes the lock only to hand the
// frames over, so the microphone thread is held up for the queue operations alone.
void EchoCanceller::pushFar(const PCMBufferRef& buffer) {
    if (!buffer) return;
    farSamples_.clear();
    // A buffer that cannot be converted, or that the resampler swallows whole, does not count as
    // an arrival for farAlive.
    if (!farResampler_.convert(buffer, farSamples_) || farSamples_.empty()) return;
    const double now = clock_();
    const std::size_t frames = farSamples_.size();
    std::vector<FarFrame> ready;
    farCutter_.append(farSamples_.data(), frames, farTimeline_.place(now, frames, rate),
                      [&](float* frame, double heardAt) {
                          FarFrame& far = ready.emplace_back();
                          far.heardAt = heardAt;
                          std::copy_n(frame, far.samples.size(), far.samples.begin());
                      });
    std::lock_guard guard(lock_);
    // A reference that jumped back in time (a new device) supersedes what is still queued.
    if (!ready.empty() && !farQueue_.empty() && ready.front().heardAt < farQueue_.back().heardAt) {
        farQueue_.clear();
    }
    for (auto& frame : ready) farQueue_.push_back(std::move(frame));
    // A microphone that stopped taking frames must not make the queue grow without bound.
    while (farQueue_.size() > maxQueuedFrames) farQueue_.pop_front();
    // Set even when no whole frame was ready, since samples did arrive.
    lastFarArrival_ = now;
}

std::size_t EchoCanceller::queuedFarFrames() {
    std::lock_guard guard(lock_);
    return farQueue_.size();
}

// False until the first far samples arrive. With the last arrival at 10.0, the far end still
// counts as alive at 10.5 but not at 10.6.
bool EchoCanceller::farAlive(double now) {
    std::lock_guard guard(lock_);
    return lastFarArrival_ && now - *lastFarArrival_ <= staleSeconds;
}

// Collects the held samples in stream order: first the cutter's leftover, then nearSamples_, then
// the resampler's tail. nearSamples_ holds something here only when a failed conversion had
// already flushed an earlier format into it.
void EchoCanceller::stopCancelling(std::vector<PCMBufferRef>& out) {
    // Held samples go out unprocessed: the meter and the channel count time in samples.
    std::vector<float> rest = nearCutter_.takeRest();
    rest.insert(rest.end(), nearSamples_.begin(), nearSamples_.end());
    nearSamples_.clear();
    nearResampler_.flush(rest);
    if (!rest.empty()) {
        if (auto buffer = monoBuffer(rest.data(), rest.size(), format_)) out.push_back(buffer);
    }
    // Buffers that pass through are not timed, so the old count would be out of date when
    // cancelling resumes.
    nearTimeline_.reset();
    active_ = false;
}

// The engine must see the reference before the microphone frame that may contain it, so analyzeFar
// runs first. Frames are moved out under the lock and analysed after its release, which keeps the
// engine's work from blocking pushFar.
void EchoCanceller::cleanFrame(float* frame, double heardAt) {
    drained_.clear();
    {
        std::lock_guard guard(lock_);
        while (!farQueue_.empty() && farQueue_.front().heardAt <= heardAt) {
            drained_.push_back(std::move(farQueue_.front()));
            farQueue_.pop_front();
        }
    }
    for (const auto& far : drained_) {
        if (far.heardAt < heardAt - farHorizonSeconds) continue;
        engine_->analyzeFar(far.samples.data());
        newestFedAt_ = far.heardAt;
    }
    // The distance from the newest reference frame fed so far, passed on in whole milliseconds: a
    // microphone frame heard at 5.030 after a far frame at 5.010 gives 20. The clamp covers a
    // microphone timeline that jumped back behind the reference.
    const double lead = newestFedAt_ ? std::clamp(heardAt - *newestFedAt_, 0.0, 1.0) : 0.0;
    // Measured first, because processNear overwrites the frame.
    const double before = meanSquare(frame, nearCutter_.frameSamples());
    engine_->processNear(frame, static_cast<int>(std::lround(lead * 1000)));
    gate_.apply(before, frame, nearCutter_.frameSamples());
}

std::vector<PCMBufferRef> EchoCanceller::processNear(const PCMBufferRef& buffer) {
    std::vector<PCMBufferRef> out;
    if (!buffer) return out;
    const double now = clock_();
    nearSamples_.clear();
    // Better the echo than no microphone when the format cannot be converted.
    if (!farAlive(now) || !nearResampler_.convert(buffer, nearSamples_)) {
        // The held samples are older than this buffer, so they go out ahead of it.
        if (active_) stopCancelling(out);
        out.push_back(buffer);
        return out;
    }
    active_ = true;
    const std::size_t frames = nearSamples_.size();
    if (frames == 0) return out;
    // The cutter holds less than one frame from earlier calls, so one extra frame of capacity is
    // enough for whatever whole frames come out.
    auto cleaned = PCMBuffer::make(format_, static_cast<std::uint32_t>(frames) + rate / 100);
    if (!cleaned) return out;
    float* into = cleaned->floatData(0);
    std::size_t written = 0;
    nearCutter_.append(nearSamples_.data(), frames, nearTimeline_.place(now, frames, rate),
                       [&](float* frame, double heardAt) {
                           cleanFrame(frame, heardAt);
                           std::memcpy(into + written, frame,
                                       nearCutter_.frameSamples() * sizeof(float));
                           written += nearCutter_.frameSamples();
                       });
    // A short buffer may complete no frame; its samples then wait in nearCutter_ and nothing goes
    // out.
    if (written > 0) {
        cleaned->setFrameLength(static_cast<std::uint32_t>(written));
        out.push_back(std::move(cleaned));
    }
    return out;
}

}  // namespace kv
