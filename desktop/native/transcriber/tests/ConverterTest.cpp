#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "ChannelTranscriber.h"
#include "platform/fake/FakePlatform.h"

namespace kv {
namespace {

const AudioFormat mono16k{SampleType::Float32, 16000, 1, false, 0};

std::shared_ptr<PCMBuffer> sine(double rate, std::uint32_t frames, std::uint64_t first = 0,
                                SampleType type = SampleType::Float32, std::uint32_t channels = 1,
                                bool interleaved = false) {
    fake::SignalScript signal;
    signal.format = AudioFormat{type, rate, channels, interleaved, 0};
    signal.frames = frames;
    signal.frequency = 440;
    return fake::makeSignalBuffer(signal, first);
}

TEST(FormatConverter, Capacity) {
    EXPECT_EQ(conversionCapacity(4096, 48000, 16000), 2389u);
    EXPECT_EQ(conversionCapacity(4096, 16000, 48000), 13312u);
    EXPECT_EQ(conversionCapacity(1, 48000, 16000), 1024u);
    EXPECT_EQ(conversionCapacity(0xFFFFFFFFu, 8000, 48000), std::nullopt);
}

// Counts builds and can refuse them or produce nothing.
struct CountingFactory {
    int builds = 0;
    bool refuse = false;
    bool silent = false;

    ConverterFactory factory() {
        return [this](const AudioFormat& from,
                      const AudioFormat& to) -> std::unique_ptr<AudioConverter> {
            ++builds;
            if (refuse) return nullptr;
            if (silent) return std::make_unique<Silent>();
            return makeAudioConverter(from, to);
        };
    }

    struct Silent : AudioConverter {
        ConversionResult convert(PCMBuffer& output, const ConverterInputBlock& input) override {
            auto status = ConverterInputStatus::NoDataNow;
            input(status);
            output.setFrameLength(0);
            return {ConverterOutputStatus::HaveData, std::nullopt};
        }
    };
};

TEST(FormatConverter, PassesTargetFormatThroughUntouched) {
    CountingFactory counter;
    FormatConverter converter(counter.factory());
    const PCMBufferRef buffer = sine(16000, 320);
    EXPECT_EQ(converter.convert(buffer, mono16k), buffer);
    EXPECT_EQ(counter.builds, 0);
}

TEST(FormatConverter, BuildsOncePerSourceFormat) {
    CountingFactory counter;
    FormatConverter converter(counter.factory());
    for (double rate : {48000.0, 48000.0, 44100.0, 44100.0}) {
        const auto converted = converter.convert(sine(rate, 4096), mono16k);
        ASSERT_TRUE(converted);
        EXPECT_EQ(converted->format(), mono16k);
    }
    EXPECT_EQ(counter.builds, 2);
}

TEST(FormatConverter, RefusedOrEmptyConversionsGiveNothing) {
    CountingFactory refusing{.refuse = true};
    FormatConverter refused(refusing.factory());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(refused.convert(sine(48000, 4096), mono16k), nullptr);
    EXPECT_EQ(refusing.builds, 3);

    CountingFactory silent{.silent = true};
    FormatConverter empty(silent.factory());
    EXPECT_EQ(empty.convert(sine(48000, 4096), mono16k), nullptr);
    EXPECT_EQ(empty.convert(sine(48000, 4096), mono16k), nullptr);
    EXPECT_EQ(silent.builds, 1);
}

std::vector<float> convertInChunks(double rate, std::uint32_t total, std::uint32_t chunk) {
    auto converter =
        makeAudioConverter(AudioFormat{SampleType::Float32, rate, 1, false, 0}, mono16k);
    std::vector<float> out;
    for (std::uint32_t at = 0; at < total; at += chunk) {
        const auto piece = sine(rate, std::min(chunk, total - at), at);
        if (auto converted = convertBuffer(*converter, piece, mono16k)) {
            out.insert(out.end(), converted->floatData(0),
                       converted->floatData(0) + converted->frameLength());
        }
    }
    return out;
}

// Streaming must not flush between buffers: however the signal is cut, the samples are the same
// as converting it at once; only the tail still held in the filter may differ in length.
TEST(FormatConverter, ChunkingDoesNotChangeTheSignal) {
    for (double rate : {48000.0, 44100.0}) {
        const std::uint32_t total = static_cast<std::uint32_t>(rate);  // one second
        const auto whole = convertInChunks(rate, total, total);
        ASSERT_GT(whole.size(), 15000u);
        for (std::uint32_t chunk : {1u, 7u, 160u, 480u, 4096u}) {
            const auto pieces = convertInChunks(rate, total, chunk);
            const std::size_t common = std::min(whole.size(), pieces.size());
            EXPECT_GT(common, 15000u) << rate << " chunk " << chunk;
            EXPECT_LT(std::max(whole.size(), pieces.size()) - common, 200u);
            for (std::size_t i = 0; i < common; ++i) {
                ASSERT_NEAR(pieces[i], whole[i], 1e-6) << rate << " chunk " << chunk << " @" << i;
            }
        }
    }
}

TEST(FormatConverter, ResamplesSampleTypesAndChannels) {
    // A 440 Hz sine at 0.5 keeps its level through 48 kHz stereo int16 to 16 kHz mono float.
    auto converter = makeAudioConverter(AudioFormat{SampleType::Int16, 48000, 2, true, 0}, mono16k);
    ASSERT_TRUE(converter);
    double sumSq = 0;
    std::size_t n = 0;
    for (std::uint64_t at = 0; at < 48000; at += 4096) {
        auto converted =
            convertBuffer(*converter, sine(48000, 4096, at, SampleType::Int16, 2, true), mono16k);
        if (!converted) continue;
        for (std::uint32_t i = 0; i < converted->frameLength(); ++i) {
            if (n++ < 1000) continue;  // past the filter's start
            sumSq += double(converted->floatData(0)[i]) * converted->floatData(0)[i];
        }
    }
    EXPECT_NEAR(std::sqrt(sumSq / double(n - 1000)), 0.5 / std::numbers::sqrt2, 0.01);
}

}  // namespace
}  // namespace kv
