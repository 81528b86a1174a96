/*
 * Checks that noise suppression cuts a stream of buffers into whole 160-sample frames, passes them
 * through an engine and holds the remainder for the next call. The fake engine only scales
 * samples, so each output can be compared exactly with the input it came from. Numbered ramps go
 * in, and the returned buffers are flattened into one vector to expose loss or reordering. The
 * remaining tests cover a format change in mid-stream, the conditions for building a suppressor at
 * all, and the setting that turns it on.
 */
#include "recognition/NoiseSuppression.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "backends/fake/FakeNoiseSuppressor.h"

namespace kv {
namespace {

using fake::ScalingNoiseSuppressor;

const AudioFormat mono16k = *AudioFormat::make(SampleType::Float32, 16000, 1);

// Samples numbered 1, 2, 3… from `first` on, so that order and losses show.
PCMBufferRef ramp(float first, std::uint32_t count, const AudioFormat& format = mono16k) {
    auto buffer = PCMBuffer::make(format, count);
    std::iota(buffer->floatData(0), buffer->floatData(0) + count, first);
    // The length is set apart from the capacity given to make, and samplesOf copies only as many
    // samples as frameLength reports.
    buffer->setFrameLength(count);
    return buffer;
}

std::vector<float> samplesOf(const std::vector<PCMBufferRef>& buffers) {
    std::vector<float> all;
    for (const auto& b : buffers)
        all.insert(all.end(), b->floatData(0), b->floatData(0) + b->frameLength());
    return all;
}

std::unique_ptr<NoiseSuppression> halving(ScalingNoiseSuppressor** engine = nullptr) {
    auto made = std::make_unique<ScalingNoiseSuppressor>(16000, 0.5f);
    // The raw pointer is taken before ownership moves into the suppressor, so it is valid only
    // while the returned object lives.
    if (engine) *engine = made.get();
    return std::make_unique<NoiseSuppression>(std::move(made), mono16k);
}

TEST(NoiseSuppression, WholeFramesInOrderAndTheRestHeldForTheNext) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> buffers;  // sizes, one after another
        std::vector<std::size_t> out;        // samples handed on after each
    };
    // For the 1365 case: 1365 is 8 frames and 85 over, giving 1280. Then 85 + 1365 = 1450 is 9
    // frames and 10 over, giving 1440, and 10 + 1365 = 1375 gives 1280 with 95 held.
    const Case cases[] = {
        {"whole frames", {160, 320}, {160, 320}},
        {"a capture's 85 ms pieces", {1365, 1365, 1365}, {1280, 1440, 1280}},
        {"less than a frame, then the rest", {100, 60, 10}, {0, 160, 0}},
        {"a frame and a bit, then the bit completed", {170, 150}, {160, 160}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScalingNoiseSuppressor* engine = nullptr;
        auto suppression = halving(&engine);
        std::vector<float> in, out;
        std::size_t outSoFar = 0;
        for (std::size_t i = 0; i < c.buffers.size(); ++i) {
            // Numbering continues from the previous buffer, so a sample lost or repeated at a seam
            // shifts all later values. The numbers stay small enough for a float to hold them and
            // their halves exactly.
            const auto buffer = ramp(static_cast<float>(in.size() + 1), c.buffers[i]);
            in.insert(in.end(), buffer->floatData(0), buffer->floatData(0) + c.buffers[i]);
            const auto got = samplesOf(suppression->process(buffer));
            EXPECT_EQ(got.size(), c.out[i]) << "after buffer " << i;
            out.insert(out.end(), got.begin(), got.end());
            outSoFar += got.size();
        }
        EXPECT_EQ(engine->frames, outSoFar / 160);
        // This has to stop the test on failure: the subtraction below is unsigned and would wrap,
        // and the loop would index past the end of the input.
        ASSERT_LE(out.size(), in.size());
        EXPECT_LT(in.size() - out.size(), 160u);
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[i] * 0.5f) << i;
    }
}

// The 100 held samples are short of a frame and cannot be joined to 48 kHz audio, so they come out
// first and unscaled, which keeps the stream in order without losing any.
TEST(NoiseSuppression, AnotherFormatPassesAsItIsAfterWhatWasHeld) {
    auto suppression = halving();
    EXPECT_TRUE(suppression->process(ramp(1, 100)).empty());
    const auto other = ramp(1000, 50, *AudioFormat::make(SampleType::Float32, 48000, 1));
    const auto out = suppression->process(other);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(samplesOf({out[0]}), samplesOf({ramp(1, 100)}));  // held, never suppressed
    EXPECT_EQ(out[1], other);
    EXPECT_TRUE(suppression->process(nullptr).empty());
}

// The factory takes a whole-number rate, so 16000.5 has to be refused. The engine's own rate is
// compared as well, since a factory may return one that ignores the rate asked for.
TEST(NoiseSuppression, MadeOnlyForMonoFloatAtARateTheEngineTakes) {
    const NoiseSuppressorFactory any = [](int rate) {
        return std::make_unique<ScalingNoiseSuppressor>(rate, 1.0f);
    };
    const NoiseSuppressorFactory wrongRate = [](int) {
        return std::make_unique<ScalingNoiseSuppressor>(48000, 1.0f);
    };
    const NoiseSuppressorFactory none = [](int) {
        return std::unique_ptr<NoiseSuppressorEngine>();
    };
    struct Case {
        const char* name;
        NoiseSuppressorFactory factory;
        std::optional<AudioFormat> format;
        bool made;
    };
    const Case cases[] = {
        {"16 kHz mono float", any, mono16k, true},
        {"no factory", nullptr, mono16k, false},
        {"no engine", none, mono16k, false},
        {"engine at another rate", wrongRate, mono16k, false},
        {"no format (the recogniser takes audio as captured)", any, std::nullopt, false},
        {"stereo", any, AudioFormat::make(SampleType::Float32, 16000, 2), false},
        {"16-bit", any, AudioFormat::make(SampleType::Int16, 16000, 1), false},
        {"fractional rate", any, AudioFormat::make(SampleType::Float32, 16000.5, 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NoiseSuppression::make(c.factory, c.format) != nullptr, c.made);
    }
}

// The whole string must be "1": "11" shows that a matching prefix is not enough, and a null
// pointer, as for an unset variable, means off.
TEST(NoiseSuppression, OnlyOneTurnsItOn) {
    EXPECT_FALSE(noiseSuppressionWanted(nullptr));
    EXPECT_FALSE(noiseSuppressionWanted(""));
    EXPECT_FALSE(noiseSuppressionWanted("0"));
    EXPECT_FALSE(noiseSuppressionWanted("yes"));
    EXPECT_FALSE(noiseSuppressionWanted("11"));
    EXPECT_TRUE(noiseSuppressionWanted("1"));
}

}  // namespace
}  // namespace kv
