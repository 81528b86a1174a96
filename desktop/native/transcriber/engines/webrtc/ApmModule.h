#pragma once

#include <array>
#include <memory>
#include <optional>

namespace webrtc {
class AudioProcessing;
class AudioProcessingBuilder;
}  // namespace webrtc

namespace kv {

// One mono instance of the audio processing module of Debian's libtgowt, whichever of its stages
// the builder turned on: the echo canceller and the noise suppressor each run in their own.
class ApmModule {
  public:
    // The module's native rates; 32 and 48 kHz are split into bands first.
    static bool supportedRate(int sampleRate);
    // Nothing when the library refuses the rate or the configuration.
    static std::optional<ApmModule> build(int sampleRate, webrtc::AudioProcessingBuilder& builder);

    int sampleRate() const { return rate_; }
    // One 10 ms frame of what the loudspeaker plays.
    void analyzeFar(const float* frame);
    // One 10 ms frame of the microphone, processed in place.
    void processNear(float* frame);
    // What the echo canceller's linear filter left of the last microphone frame, at 16 kHz, when
    // the builder asked for it to be exported.
    bool linearOutput(std::array<float, 160>& into) const;

  private:
    // The module is reference counted: the wrapper holds one reference.
    struct Unref {
        void operator()(webrtc::AudioProcessing* processing) const;
    };
    using Module = std::unique_ptr<webrtc::AudioProcessing, Unref>;

    ApmModule(int rate, Module processing);

    int rate_;
    Module processing_;
};

}  // namespace kv
