#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace kv {

// Cuts 16 kHz mono audio into 25 ms frames every 10 ms and describes each by its level, its
// spectral shape (mel cepstrum without c0, so the talker's loudness does not move it) and, when
// voiced, its pitch. Not thread-safe: one thread feeds it.
class CepstralFrames {
  public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kHop = 160;
    static constexpr int kWindow = 400;
    static constexpr int kCoefficients = 16;
    // The pitch is looked for over a longer span, so that two periods of a low voice fit.
    static constexpr int kPitchWindow = 320;
    static constexpr int kMaxLag = 320;  // 50 Hz
    static constexpr int kMinLag = 40;   // 400 Hz
    static constexpr double kFrameSeconds = static_cast<double>(kHop) / kSampleRate;

    struct Frame {
        double levelDb = 0;  // mean power in dB full scale
        std::array<float, kCoefficients> cepstrum{};
        float logPitch = 0;  // natural log of the pitch in Hz; 0 when unvoiced
    };

    CepstralFrames();

    // Appends the frames the samples complete to `out`.
    void append(const float* samples, std::size_t count, std::vector<Frame>& out);

  private:
    void analyse(Frame& frame);
    // The pitch of the samples at `from` (kPitchWindow + kMaxLag of them), 0 when unvoiced.
    float logPitchAt(std::size_t from);

    std::vector<float> pending_;
    std::vector<float> window_;
    std::vector<std::vector<std::pair<int, float>>> filters_;  // (bin, weight) per mel band
    std::vector<std::vector<float>> dct_;
    std::vector<float> re_, im_, bands_, difference_;
};

}  // namespace kv
