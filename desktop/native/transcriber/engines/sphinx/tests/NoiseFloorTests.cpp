// The faint noise added in front of the decoder: bounded, centred, repeatable, and the same however
// the audio is cut into pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "engines/sphinx/NoiseFloor.h"

namespace kv {
namespace {

std::vector<int16_t> floored(std::vector<int16_t> samples, int amplitude, size_t piece) {
    NoiseFloor floor(amplitude);
    for (size_t at = 0; at < samples.size(); at += piece) {
        floor.apply(samples.data() + at, std::min(piece, samples.size() - at));
    }
    return samples;
}

TEST(NoiseFloor, StaysWithinItsAmplitudeAroundEachSample) {
    struct Case {
        int amplitude;
        int16_t value;
    };
    const Case cases[] = {{8, 0}, {8, 1000}, {8, -32768}, {8, 32767}, {100, -5}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "amplitude " << c.amplitude << ", value " << c.value);
        const auto out = floored(std::vector<int16_t>(16000, c.value), c.amplitude, 320);
        int lowest = 1 << 20;
        int highest = -(1 << 20);
        double sum = 0;
        for (int16_t s : out) {
            const int noise = s - c.value;
            lowest = std::min(lowest, noise);
            highest = std::max(highest, noise);
            sum += noise;
        }
        // Saturated at the 16-bit limits, and otherwise reaching both ends of its range.
        EXPECT_EQ(lowest, c.value == -32768 ? 0 : -c.amplitude);
        EXPECT_EQ(highest, c.value == 32767 ? 0 : c.amplitude);
        if (c.value != -32768 && c.value != 32767) {
            // Centred: a second of it moves the mean by a small fraction of its amplitude.
            EXPECT_LT(std::abs(sum / static_cast<double>(out.size())), 0.05 * c.amplitude + 0.02);
        }
    }
}

TEST(NoiseFloor, ZeroAmplitudeLeavesTheAudioAlone) {
    std::vector<int16_t> audio(4000);
    std::iota(audio.begin(), audio.end(), int16_t{-2000});
    EXPECT_EQ(floored(audio, 0, 320), audio);
    EXPECT_EQ(floored(audio, -3, 320), audio);
}

TEST(NoiseFloor, IsRepeatableAndIndependentOfHowTheAudioIsCut) {
    const std::vector<int16_t> silence(48000, 0);
    const auto whole = floored(silence, 8, silence.size());
    EXPECT_NE(whole, silence);
    for (size_t piece : {1ul, 320ul, 1365ul, 4096ul}) {
        EXPECT_EQ(floored(silence, 8, piece), whole) << "pieces of " << piece;
    }
}

}  // namespace
}  // namespace kv
