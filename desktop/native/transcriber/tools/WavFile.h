// Reads 16-bit PCM WAV files: the clips used by the decoder tests, tools and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv {

struct WavAudio {
    int sampleRate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved
};

// Nothing when the file is unreadable or not 16-bit PCM.
std::optional<WavAudio> readWav(const std::string& path);

}  // namespace kv
