#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "audio/FormatConverter.h"
#include "backends/fake/FakePlatform.h"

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

TEST(FormatConverter, OneConversionPerBufferForEveryConsumer) {
    // The dump, the canceller and the channel each ask for the same buffer: one conversion.
    CountingFactory counter;
    FormatConverter converter(counter.factory());
    const PCMBufferRef buffer = sine(48000, 4096);
    const auto first = converter.convert(buffer, mono16k);
    ASSERT_TRUE(first);
    EXPECT_EQ(converter.convert(buffer, mono16k), first);
    EXPECT_EQ(converter.convert(buffer, mono16k), first);
    EXPECT_NE(converter.convert(sine(48000, 4096, 4096), mono16k), first);
    EXPECT_EQ(counter.builds, 1);
}

TEST(FormatConverter, StampsAndSourceChangesKeepTheCapturesTime) {
    // 48 kHz then 44.1 kHz (a device switch), each buffer stamped where the capture heard it: the
    // converted stream is stamped by its own count from the first stamp, covers the time of what
    // went in (what the first converter held comes out at the switch), and starts anew where the
    // source's stamps jump (a gap the backend did not fill).
    FormatConverter converter;
    double heardAt = 2.0, covered = 0;
    std::optional<double> next;
    for (int i = 0; i < 20; ++i) {
        const double rate = i < 10 ? 48000 : 44100;
        auto buffer = sine(rate, 4096, 0);
        buffer->setHeardAt(heardAt);
        heardAt += 4096 / rate;
        const auto converted = converter.convert(buffer, mono16k);
        ASSERT_TRUE(converted);
        if (next) {
            EXPECT_NEAR(converted->heardAt(), *next, 1e-9) << "buffer " << i;
        }
        next = converted->heardAt() + converted->frameLength() / 16000.0;
        covered += converted->frameLength() / 16000.0;
    }
    // Only what the last converter still holds is missing: as much as a converter that only
    // ever heard 44.1 kHz holds at the end.
    FormatConverter alone;
    double aloneCovered = 0;
    for (int i = 0; i < 10; ++i) {
        if (const auto converted = alone.convert(sine(44100, 4096, 0), mono16k)) {
            aloneCovered += converted->frameLength() / 16000.0;
        }
    }
    const double held = 10 * 4096 / 44100.0 - aloneCovered;
    EXPECT_NEAR(heardAt - 2.0 - covered, held, 1.5 / 16000);
    auto late = sine(44100, 4096, 0);
    late->setHeardAt(heardAt + 5.0);
    EXPECT_DOUBLE_EQ(converter.convert(late, mono16k)->heardAt(), heardAt + 5.0);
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

// An empty capture buffer, first or in mid-stream, must neither end the stream nor change what
// the following buffers give.
TEST(FormatConverter, EmptyBuffersLeaveTheStreamOpen) {
    struct Case {
        const char* name;
        SampleType type;
        std::uint32_t channels;
    };
    const Case cases[] = {{"float mono", SampleType::Float32, 1},
                          {"int16 mono", SampleType::Int16, 1},
                          {"float stereo", SampleType::Float32, 2}};
    for (const auto& c : cases) {
        const AudioFormat source{c.type, 48000, c.channels, false, 0};
        auto run = [&](bool withEmpty) {
            auto converter = makeAudioConverter(source, mono16k);
            std::vector<float> out;
            for (std::uint64_t i = 0; i < 6; ++i) {
                if (withEmpty && (i == 0 || i == 3)) {
                    auto empty = sine(48000, 4096, 0, c.type, c.channels);
                    empty->setFrameLength(0);
                    EXPECT_EQ(convertBuffer(*converter, empty, mono16k), nullptr) << c.name;
                }
                auto converted = convertBuffer(
                    *converter, sine(48000, 4096, i * 4096, c.type, c.channels), mono16k);
                if (converted) {
                    out.insert(out.end(), converted->floatData(0),
                               converted->floatData(0) + converted->frameLength());
                }
            }
            return out;
        };
        const auto plain = run(false);
        EXPECT_GT(plain.size(), 5u * 1365u) << c.name;
        EXPECT_EQ(run(true), plain) << c.name;
    }
}

// Integer targets (a recogniser may ask for them) clip at full scale; a NaN is silence, never a
// full-scale click.
TEST(FormatConverter, IntegerTargetsClipAndSilenceNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> input{0.5f, -2.0f, 2.0f, nan, -1.0f};
    const AudioFormat source{SampleType::Float32, 16000, 1, false, 0};
    auto buffer = PCMBuffer::make(source, static_cast<std::uint32_t>(input.size()));
    buffer->setFrameLength(static_cast<std::uint32_t>(input.size()));
    std::copy(input.begin(), input.end(), buffer->floatData(0));
    const AudioFormat int16{SampleType::Int16, 16000, 1, false, 0};
    const AudioFormat int32{SampleType::Int32, 16000, 1, false, 0};
    auto to16 = convertBuffer(*makeAudioConverter(source, int16), buffer, int16);
    auto to32 = convertBuffer(*makeAudioConverter(source, int32), buffer, int32);
    ASSERT_TRUE(to16 && to32);
    ASSERT_EQ(to16->frameLength(), input.size());
    ASSERT_EQ(to32->frameLength(), input.size());
    const std::vector<std::int16_t> expected16{16384, -32767, 32767, 0, -32767};
    const std::vector<std::int32_t> expected32{1073741824, -2147483647, 2147483647, 0, -2147483647};
    EXPECT_EQ(std::vector<std::int16_t>(to16->int16Data(0), to16->int16Data(0) + input.size()),
              expected16);
    EXPECT_EQ(std::vector<std::int32_t>(to32->int32Data(0), to32->int32Data(0) + input.size()),
              expected32);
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
