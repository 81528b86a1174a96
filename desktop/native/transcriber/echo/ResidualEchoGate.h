#pragma once

#include <cmath>
#include <cstddef>
#include <optional>

namespace kv {

// Mutes what an engine leaves of an echo it removed almost entirely, or of one the microphone holds
// alone. A frame the engine took more than the threshold out of is taken for the loudspeakers'
// alone, since its faint rest would still be decoded as words; so is a frame whose microphone
// carries less than echoAloneRatio times what the echo alone would bring: a filter still learning
// the room leaves much of such a frame, and a user speaking would at least double it. A frame where
// the user speaks alone passes.
class ResidualEchoGate {
  public:
    static constexpr double defaultThresholdDb = 15;
    static constexpr double echoAloneRatio = 2;
    // Whatever the engine found, a microphone this much under echoAloneRatio holds nothing of the
    // user: the engine's filter lost the echo, and took what it left for the user's voice.
    static constexpr double emptyShare = 1.0 / 8;

    // An infinite threshold never mutes (for measuring what the engine alone leaves).
    explicit ResidualEchoGate(double thresholdDb = defaultThresholdDb)
        : powerRatio_(std::pow(10.0, thresholdDb / 10)),
          aloneRatio_(std::isfinite(thresholdDb) ? echoAloneRatio : 0) {}

    // `meanSquareBefore`: the frame's mean square before the engine cleaned it; `nearSpeech`:
    // the engine found the user there, so the frame passes whatever it took unless the
    // microphone is under emptyShare of echoAloneRatio; `nearOverEcho`: the microphone's energy
    // over what the echo alone would bring (EchoPresence::nearOverEcho).
    void apply(double meanSquareBefore, float* frame, std::size_t samples, bool nearSpeech = false,
               std::optional<double> nearOverEcho = std::nullopt);

  private:
    double powerRatio_;  // the threshold as a ratio of mean squares
    double aloneRatio_;
    float gain_ = 1;
};

}  // namespace kv
