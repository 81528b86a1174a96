/*
 * Checks how EnvelopeMeter turns PCM buffers into "env" events: 20 ms frames, each reduced to the
 * natural logarithm of its level and sent in batches of 25. Every meter test builds buffers with a
 * helper, appends them to a meter and reads the emitted events back through an EventCapture.
 * Writes finish asynchronously, so a test waits for them before it looks at the capture. The
 * capture collects from its construction on, so event counts within one test are cumulative.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "EventCapture.h"
#include "capture/Envelope.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// A buffer holding `value` in every sample (channel c gets value * signs[c]).
std::shared_ptr<PCMBuffer> filled(AudioFormat format, std::uint32_t frames, double value,
                                  std::vector<double> signs = {1.0}) {
    // Interleaved audio lies in array 0 with the channels side by side; otherwise each channel has
    // an array of its own. For stereo, frame 3 of channel 1 is index 7 of array 0 when
    // interleaved, and index 3 of array 1 when not. Signs repeat when there are fewer of them than
    // channels, so the default gives every channel the same value.
    auto buffer = PCMBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < format.channelCount; ++c) {
            const std::uint32_t array = format.interleaved ? 0 : c;
            const std::size_t index = format.interleaved ? i * format.channelCount + c : i;
            const double v = value * signs[c % signs.size()];
            switch (format.sampleType) {
                case SampleType::Float32:
                    buffer->floatData(array)[index] = static_cast<float>(v);
                    break;
                case SampleType::Int16:
                    // Integer formats take raw sample values, not fractions of full scale: half
                    // scale is passed as 16384.
                    buffer->int16Data(array)[index] = static_cast<std::int16_t>(v);
                    break;
                case SampleType::Int32:
                    buffer->int32Data(array)[index] = static_cast<std::int32_t>(v);
                    break;
                // No Float64 samples are written, so `value` has no effect for that format.
                case SampleType::Float64:
                    break;
            }
        }
    }
    return buffer;
}

const AudioFormat mono48k{SampleType::Float32, 48000, 1, false, 0};

// Returns every "env" event since the capture began, not just those this flush sent. The wait
// comes before the read, so that the flushed line is in the file.
std::vector<nlohmann::json> flushed(EnvelopeMeter& meter, testing::EventCapture& capture) {
    meter.flush();
    EXPECT_TRUE(meter.waitForWrites(5s));
    return capture.ofType("env");
}

TEST(Envelope, FrameSizes) {
    // A frame is rate / 50, rounded to the nearest whole sample: 11025 / 50 = 220.5 gives 221. The
    // result is held between 1 and 2^62, so zero, NaN and huge rates still give a usable size.
    const std::pair<double, std::int64_t> cases[] = {
        {48000, 960},
        {44100, 882},
        {16000, 320},
        {11025, 221},
        {10, 1},
        {0, 1},
        {std::numeric_limits<double>::quiet_NaN(), 1},
        {1e300, std::int64_t{1} << 62},
        {std::numeric_limits<double>::infinity(), std::int64_t{1} << 62}};
    for (const auto& [rate, samples] : cases)
        EXPECT_EQ(envelopeFrameSamples(rate), samples) << rate;
}

TEST(Envelope, BatchesOf25FramesWithFrameTimes) {
    // Declared before the meter, so it is destroyed after it and output stays redirected for the
    // meter's whole life.
    testing::EventCapture capture;
    EnvelopeMeter meter("mic");
    for (int i = 0; i < 5; ++i) meter.append(*filled(mono48k, 4096, 0.0));
    // There is no flush here, so that only full batches can have been sent.
    meter.waitForWrites(5s);
    EXPECT_TRUE(capture.ofType("env").empty());  // 5 * 4096 samples close only 21 frames
    for (int i = 0; i < 7; ++i) meter.append(*filled(mono48k, 4096, 0.0));
    meter.waitForWrites(5s);
    const auto events = capture.ofType("env");
    ASSERT_EQ(events.size(), 2u);  // 12 * 4096 / 960 = 51 frames
    EXPECT_EQ(events[0]["channel"], "mic");
    EXPECT_EQ(events[0]["e"].size(), 25u);
    EXPECT_EQ(events[0]["e"][0], -9.21);
    // One batch spans 25 frames of 20 ms, which is 0.5 s.
    EXPECT_NEAR(events[1]["t0"].get<double>() - events[0]["t0"].get<double>(), 0.5, 1e-9);
    const auto last = flushed(meter, capture);
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[2]["e"].size(), 1u);
    EXPECT_NEAR(last[2]["t0"].get<double>() - events[0]["t0"].get<double>(), 1.0, 1e-9);
}

TEST(Envelope, FrameValues) {
    struct Case {
        const char* name;
        std::shared_ptr<PCMBuffer> buffer;
        double value;
    };
    // Values are ln(RMS) to three decimals, with silence at ln(0.0001) = -9.21. Opposite stereo
    // channels cancel when mixed, so they read as silence. Half scale gives ln(0.5) = -0.693, and
    // 536870912 / 2^31 = 0.25 gives -1.386.
    const Case cases[] = {
        {"silence", filled(mono48k, 960, 0.0), -9.21},
        {"full-scale square", filled(mono48k, 960, 1.0), 0.0},
        {"opposite stereo", filled({SampleType::Float32, 48000, 2, true, 0}, 960, 0.5, {1, -1}),
         -9.21},
        {"non-interleaved stereo", filled({SampleType::Float32, 48000, 2, false, 0}, 960, 0.5),
         -0.693},
        {"int16 half", filled({SampleType::Int16, 16000, 1, false, 0}, 320, 16384), -0.693},
        {"int32 quarter", filled({SampleType::Int32, 16000, 1, false, 0}, 320, 536870912), -1.386},
    };
    for (const auto& c : cases) {
        testing::EventCapture capture;
        EnvelopeMeter meter("far");
        meter.append(*c.buffer);
        const auto events = flushed(meter, capture);
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0]["e"], nlohmann::json::array({c.value})) << c.name;
    }
}

TEST(Envelope, EmptyAndUnreadableBuffers) {
    testing::EventCapture capture;
    EnvelopeMeter meter("mic");
    meter.append(*PCMBuffer::make(mono48k, 16));  // frameLength 0
    EXPECT_TRUE(flushed(meter, capture).empty());
    // 64-bit float starts the clock but adds no values.
    meter.append(*filled({SampleType::Float64, 48000, 1, false, 0}, 4096, 0));
    EXPECT_TRUE(flushed(meter, capture).empty());
    meter.append(*filled(mono48k, 960, 0.0));
    EXPECT_EQ(flushed(meter, capture).size(), 1u);
}

TEST(Envelope, RateSwitchKeepsTheOpenFrame) {
    testing::EventCapture capture;
    EnvelopeMeter meter("mic");
    meter.append(*filled(mono48k, 200, 1.0));  // 200 of a 48 kHz frame's 960 samples
    const AudioFormat mono16k{SampleType::Float32, 16000, 1, false, 0};
    // The first 120 samples complete the open frame (200 + 120 = 320) and the other 640 make two
    // silent ones. The first value is ln(sqrt(0.625)) = -0.235.
    meter.append(*filled(mono16k, 120 + 640, 0.0));
    // The open frame closes at 320 samples in all (mean square 200 / 320), then every 320.
    const auto events = flushed(meter, capture);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["e"], nlohmann::json::array({-0.235, -9.21, -9.21}));
}

TEST(Envelope, FlushSendsPendingOnce) {
    testing::EventCapture capture;
    EnvelopeMeter meter("mic");
    meter.append(*filled(mono48k, 960 * 7 + 100, 0.0));
    EXPECT_EQ(flushed(meter, capture).size(), 1u);
    EXPECT_EQ(capture.ofType("env")[0]["e"].size(), 7u);
    // Still one event in total: the second flush found no whole frame pending, and the 100 samples
    // left over are not sent as a short frame.
    EXPECT_EQ(flushed(meter, capture).size(), 1u);
}

}  // namespace
}  // namespace kv
