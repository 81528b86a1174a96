#include "ResidualEchoGate.h"

#include "audio/FrameCutter.h"

namespace kv {

void ResidualEchoGate::apply(double meanSquareBefore, float* frame, std::size_t samples,
                             bool nearSpeech, std::optional<double> nearOverEcho) {
    // Below this the microphone is silent and there is nothing to judge.
    constexpr double audible = 1e-9;
    const double after = meanSquare(frame, samples);
    const auto below = [&nearOverEcho](double ratio) {
        return nearOverEcho && *nearOverEcho < ratio;
    };
    const bool echoOnly =
        meanSquareBefore > audible &&
        ((!nearSpeech && (after * powerRatio_ < meanSquareBefore || below(aloneRatio_))) ||
         below(aloneRatio_ * emptyShare));
    const float target = echoOnly ? 0.0f : 1.0f;
    // A ramp over the frame, so that a change of gain does not click.
    for (std::size_t i = 0; i < samples; ++i) {
        const float weight = static_cast<float>(i + 1) / static_cast<float>(samples);
        frame[i] *= gain_ + (target - gain_) * weight;
    }
    gain_ = target;
}

}  // namespace kv
