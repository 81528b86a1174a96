#include "EchoCanceller.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kv {

namespace {

PCMBufferRef monoBuffer(const float* samples, std::size_t count, const AudioFormat& format,
                        double heardAt) {
    auto buffer = PCMBuffer::make(format, static_cast<std::uint32_t>(count));
    if (!buffer) return nullptr;
    std::copy_n(samples, count, buffer->floatData(0));
    buffer->setFrameLength(static_cast<std::uint32_t>(count));
    buffer->setHeardAt(heardAt);
    return buffer;
}

}  // namespace

std::shared_ptr<EchoCanceller> EchoCanceller::make(const EchoCancellerFactory& makeEngine,
                                                   std::function<double()> clock,
                                                   DoubleTalkJudge::Settings doubleTalk) {
    if (!makeEngine) return nullptr;
    auto engine = makeEngine(rate);
    if (!engine || engine->sampleRate() != rate) return nullptr;
    return std::make_shared<EchoCanceller>(std::move(engine), std::move(clock), doubleTalk);
}

EchoCanceller::EchoCanceller(std::unique_ptr<EchoCancellerEngine> engine,
                             std::function<double()> clock, DoubleTalkJudge::Settings doubleTalk)
    : engine_(std::move(engine)),
      clock_(std::move(clock)),
      format_(*AudioFormat::make(SampleType::Float32, rate, 1)),
      doubleTalk_(doubleTalk) {}

void EchoCanceller::pushFar(const PCMBufferRef& buffer, FormatConverter& converter) {
    if (!buffer) return;
    {
        std::lock_guard guard(lock_);
        // No reference to line the microphone up with: the loudspeakers play nothing of it.
        if (farInterrupted_) return;
    }
    const auto far = converter.convert(buffer, format_);
    if (!far) return;
    const double now = clock_();
    // A far end that resumes after a gap starts its frames afresh; the few samples of a frame
    // left over from before the gap would stamp the new ones where the gap began.
    if (std::abs(far->heardAt() - farCutter_.nextAt()) > FormatConverter::jumpSeconds) {
        double at = 0;
        farCutter_.takeRest(at);
    }
    std::vector<FarFrame> ready;
    farCutter_.append(far->floatData(0), far->frameLength(), far->heardAt(),
                      [&](float* frame, double heardAt) {
                          FarFrame& f = ready.emplace_back();
                          f.heardAt = heardAt;
                          std::copy_n(frame, f.samples.size(), f.samples.begin());
                      });
    std::lock_guard guard(lock_);
    // A reference that jumped back in time (a new device) supersedes what is still queued.
    if (!ready.empty() && !farQueue_.empty() && ready.front().heardAt < farQueue_.back().heardAt) {
        farQueue_.clear();
    }
    for (auto& frame : ready) farQueue_.push_back(std::move(frame));
    if (!ready.empty()) newestFarAt_ = farQueue_.back().heardAt;
    // A microphone that stopped taking frames must not make the queue grow without bound.
    while (farQueue_.size() > maxQueuedFrames) farQueue_.pop_front();
    lastFarArrival_ = now;
}

void EchoCanceller::setFarInterrupted(bool interrupted) {
    std::lock_guard guard(lock_);
    farInterrupted_ = interrupted;
}

std::size_t EchoCanceller::queuedFarFrames() {
    std::lock_guard guard(lock_);
    return farQueue_.size();
}

bool EchoCanceller::farAlive(double now) {
    std::lock_guard guard(lock_);
    return !farInterrupted_ && lastFarArrival_ && now - *lastFarArrival_ <= staleSeconds;
}

void EchoCanceller::release(double now, bool all, std::vector<PCMBufferRef>& out) {
    std::optional<double> farAt;
    {
        std::lock_guard guard(lock_);
        farAt = newestFarAt_;
    }
    std::size_t count = 0;
    while (count < waiting_.size()) {
        const NearFrame& frame = waiting_[count];
        const bool farHere = farAt && *farAt >= frame.heardAt;
        if (!all && !farHere && now - frame.arrivedAt < farWaitSeconds) break;
        ++count;
    }
    if (count == 0) return;
    const std::size_t samples = nearCutter_.frameSamples();
    auto cleaned = PCMBuffer::make(format_, static_cast<std::uint32_t>(count * samples));
    if (!cleaned) return;
    for (std::size_t i = 0; i < count; ++i) {
        NearFrame& frame = waiting_[i];
        cleanFrame(frame.samples.data(), frame.heardAt);
        std::copy_n(frame.samples.data(), samples, cleaned->floatData(0) + i * samples);
    }
    cleaned->setFrameLength(static_cast<std::uint32_t>(count * samples));
    cleaned->setHeardAt(waiting_.front().heardAt);
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(count));
    out.push_back(std::move(cleaned));
}

void EchoCanceller::stopCancelling(std::vector<PCMBufferRef>& out) {
    // The frames that waited for the far end are cleaned with what came of it; held samples go
    // out unprocessed: the meter and the channel count time in samples.
    release(clock_(), true, out);
    double at = 0;
    const std::vector<float> rest = nearCutter_.takeRest(at);
    if (!rest.empty()) {
        if (auto buffer = monoBuffer(rest.data(), rest.size(), format_, at)) out.push_back(buffer);
    }
    active_ = false;
}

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
        doubleTalk_.addFar(far.samples.data());
        presence_.addFar(far.samples.data(), far.heardAt);
        newestFedAt_ = far.heardAt;
        if (meanSquare(far.samples.data(), far.samples.size()) > EchoPresence::farAudible) {
            farAudibleUntil_ = far.heardAt + static_cast<double>(far.samples.size()) / rate;
        }
    }
    const std::size_t samples = nearCutter_.frameSamples();
    const bool echo = presence_.addNear(frame, heardAt);
    std::array<float, rate / 100> heard;
    std::copy_n(frame, samples, heard.begin());
    // The engine adapts on every frame, so that it is ready the moment an echo appears; its
    // output is used only while there is one.
    const double lead = newestFedAt_ ? std::clamp(heardAt - *newestFedAt_, 0.0, 1.0) : 0.0;
    const double before = meanSquare(frame, samples);
    const bool nearSpeech =
        doubleTalk_.processNear(*engine_, frame, static_cast<int>(std::lround(lead * 1000)),
                                echo ? std::optional(presence_.echoDelaySeconds()) : std::nullopt);
    gate_.apply(before, frame, samples, nearSpeech, echo ? presence_.nearOverEcho() : std::nullopt);
    // Once the far end has been silent for longer than its echo can ring, the engine has nothing
    // left to remove, but its filters and suppressor would still reshape the user speaking alone.
    // Silent as far as it has arrived: a far end delivered late may yet hold this frame's echo.
    const double delay = presence_.echoDelaySeconds();
    const bool rungOut = farAudibleUntil_ && heardAt >= *farAudibleUntil_ + delay + ringSeconds &&
                         *newestFedAt_ + 1.0 / 100 >= heardAt - delay;
    const float target = echo && !rungOut ? 1.0f : 0.0f;
    if (target == 0 && cleanedShare_ == 0) {
        std::copy_n(heard.begin(), samples, frame);
        return;
    }
    // A ramp over the frame between what was heard and what was cleaned, so a change never clicks.
    for (std::size_t i = 0; i < samples; ++i) {
        const float weight = static_cast<float>(i + 1) / static_cast<float>(samples);
        const float share = cleanedShare_ + (target - cleanedShare_) * weight;
        frame[i] = heard[i] + share * (frame[i] - heard[i]);
    }
    cleanedShare_ = target;
}

std::vector<PCMBufferRef> EchoCanceller::processNear(const PCMBufferRef& buffer,
                                                     FormatConverter& converter) {
    std::vector<PCMBufferRef> out;
    if (!buffer) return out;
    // Better the echo than no microphone when the format cannot be converted.
    if (!farAlive(clock_()) || !converter.converts(buffer->format(), format_)) {
        if (active_) stopCancelling(out);
        out.push_back(buffer);
        return out;
    }
    // Nothing yet from a short buffer: the converter holds it for the next one.
    const auto near = converter.convert(buffer, format_);
    if (!near) return out;
    active_ = true;
    const double now = clock_();
    nearCutter_.append(near->floatData(0), near->frameLength(), near->heardAt(),
                       [&](float* frame, double heardAt) {
                           NearFrame& waiting = waiting_.emplace_back();
                           waiting.heardAt = heardAt;
                           waiting.arrivedAt = now;
                           std::copy_n(frame, waiting.samples.size(), waiting.samples.begin());
                       });
    release(now, false, out);
    return out;
}

}  // namespace kv
