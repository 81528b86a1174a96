#include "echo/EchoCanceller.h"
#include "echo/EchoCancellerChoice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "backends/fake/FakeEchoCanceller.h"

namespace kv {
namespace {

using fake::RecordingEchoCanceller;

constexpr int rate = EchoCanceller::rate;
constexpr std::uint32_t frameSamples = rate / 100;

// A 16 kHz mono float buffer whose every sample is its own index in its stream (plus a start), so
// a frame's first sample tells where in the stream it came from.
// It was heard from `heardAt` on.
PCMBufferRef counting(std::uint32_t frames, double first, double sampleRate = rate,
                      double heardAt = 0) {
    auto buffer = PCMBuffer::make(*AudioFormat::make(SampleType::Float32, sampleRate, 1), frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        buffer->floatData(0)[i] = static_cast<float>(first + i);
    buffer->setFrameLength(frames);
    buffer->setHeardAt(heardAt);
    return buffer;
}

struct Rig {
    // The counting streams are each other's exact echo, which the gate would mute: these cases
    // follow samples, not levels.
    Rig() { canceller->setGate(ResidualEchoGate(std::numeric_limits<double>::infinity())); }

    double now = 0;
    std::shared_ptr<RecordingEchoCanceller::Log> log =
        std::make_shared<RecordingEchoCanceller::Log>();
    std::shared_ptr<EchoCanceller> canceller = EchoCanceller::make(
        [this](int r) { return std::make_unique<RecordingEchoCanceller>(r, log); },
        [this] { return now; });
    // Each capture's own, as the captures hold them.
    FormatConverter farConverter;
    FormatConverter nearConverter;
};

// How the far end arrives, against a microphone that delivers 1280 samples (80 ms) every 80 ms.
// Each stream's buffers are stamped by its own timeline, as a backend does: the far end's places
// its buffers `farLead` ahead of the microphone's and keeps counting through a gap.
struct FarCase {
    std::string name;
    double farLead;           // seconds the far buffers arrive before the microphone's
    std::uint32_t farFrames;  // per buffer, every 80 ms (1280: same clock; 1293: 1 % fast)
    double gapFrom, gapTo;    // no far buffer arrives in [gapFrom, gapTo)
    double jumpAt;            // from here on the far stream's samples come from another source
};

class EchoAlignment : public testing::TestWithParam<FarCase> {};

TEST_P(EchoAlignment, EveryMicrophoneSampleComesOutOnceAfterTheFarEndHeardWithIt) {
    const FarCase c = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.canceller);
    constexpr std::uint32_t micFrames = 1280;
    constexpr double period = 0.08;
    double farCount = 0, micCount = 0, farSent = 0;
    std::uint64_t out = 0;
    const double farFrameSeconds = static_cast<double>(c.farFrames) / rate;
    const double micStart = 1.0 - period;
    std::vector<std::pair<double, double>> farStamps;  // (first sample's count, its stamp)
    for (int step = 0; step < 100; ++step) {
        const double tick = 1.0 + step * period;
        const bool inGap = tick >= c.gapFrom && tick < c.gapTo;
        const double farStamp = 1.0 - c.farLead - farFrameSeconds + step * farFrameSeconds;
        if (!inGap) {
            rig.now = tick - c.farLead;
            const double first = tick >= c.jumpAt ? 1e6 + farCount : farCount;
            if (first < 1e6) farStamps.emplace_back(first, farStamp);
            rig.canceller->pushFar(counting(c.farFrames, first, rate, farStamp), rig.farConverter);
            farCount += c.farFrames;
            farSent += c.farFrames;
        }
        rig.now = tick;
        const auto buffer = counting(micFrames, micCount, rate, micStart + micCount / rate);
        micCount += micFrames;
        for (const auto& piece : rig.canceller->processNear(buffer, rig.nearConverter)) {
            // Pieces continue the stream sample for sample, whether cleaned or passed through.
            EXPECT_EQ(piece->floatData(0)[0], static_cast<float>(out)) << "at step " << step;
            out += piece->frameLength();
        }
        // Never more than one frame held back, and the frames waiting for their far end, each
        // for at most farWaitSeconds after the buffer that brought it (to the frame: the two
        // streams' frames need not start together).
        EXPECT_LE(
            micCount - static_cast<double>(out),
            2 * frameSamples - 1 + std::lround(rate * (period + EchoCanceller::farWaitSeconds)))
            << "at step " << step;
        // A microphone that is quiet (inside a long gap) passes through untouched.
        if (inGap && tick - c.gapFrom > EchoCanceller::staleSeconds + period) {
            EXPECT_FALSE(rig.canceller->active()) << "at step " << step;
        }
        EXPECT_LE(rig.canceller->queuedFarFrames(), EchoCanceller::maxQueuedFrames);
    }
    // Fed far audio is never heard after the microphone frame it comes before, by the stamps the
    // two timelines gave them. Frames of a jumped stream are checked by their order only.
    std::lock_guard guard(rig.log->lock);
    ASSERT_FALSE(rig.log->near.empty());
    for (const auto& call : rig.log->near) {
        if (call.farFramesBefore == 0) continue;
        float newest = rig.log->far[call.farFramesBefore - 1];
        if (newest >= 1e6f) continue;
        const auto from = std::prev(std::upper_bound(farStamps.begin(), farStamps.end(),
                                                     std::pair<double, double>{newest, 1e300}));
        const double farHeard = from->second + (newest - from->first) / rate;
        const double nearHeard = micStart + call.first / rate;
        EXPECT_LE(farHeard, nearHeard + 2.0 * frameSamples / rate) << "near sample " << call.first;
        EXPECT_GE(call.farLeadMs, 0);
        // Nor behind it, however the two streams' buffers arrive, while the far end keeps coming:
        // the engine lines the streams up by the order of its calls.
        const bool steady = nearHeard > 1.2 && nearHeard < c.jumpAt - 0.2 &&
                            (nearHeard < c.gapFrom - 0.2 || nearHeard > c.gapTo + 0.2);
        if (steady) {
            EXPECT_GE(farHeard, nearHeard - 2.0 * frameSamples / rate)
                << "near sample " << call.first;
        }
    }
    // Far frames are fed in order, none twice.
    for (std::size_t i = 1; i < rig.log->far.size(); ++i) {
        if (rig.log->far[i] < 1e6f || rig.log->far[i - 1] >= 1e6f) {
            EXPECT_GT(rig.log->far[i], rig.log->far[i - 1]) << "far frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EchoAlignment,
                         testing::Values(FarCase{"FarAhead", 0.05, 1280, 0, 0, 1e9},
                                         FarCase{"FarBehind", -0.12, 1280, 0, 0, 1e9},
                                         FarCase{"FarGap", 0.0, 1280, 3.0, 4.5, 1e9},
                                         FarCase{"FarJumps", 0.0, 1280, 0, 0, 4.0},
                                         FarCase{"FarClockFast", 0.0, 1293, 0, 0, 1e9},
                                         FarCase{"FarClockSlow", 0.0, 1267, 0, 0, 1e9}),
                         [](const testing::TestParamInfo<FarCase>& param) {
                             return param.param.name;
                         });

TEST(EchoCanceller, TheSettingPicksAnOfferedEngineOrNone) {
    // Each offer's engine tells which it is by its rate.
    const auto offer = [](const char* name, int id) {
        return EchoCancellerOffer{name, [id](int) -> std::unique_ptr<EchoCancellerEngine> {
                                      return std::make_unique<fake::RecordingEchoCanceller>(
                                          id,
                                          std::make_shared<fake::RecordingEchoCanceller::Log>());
                                  }};
    };
    const std::vector<EchoCancellerOffer> offers = {offer("first", 1), offer("second", 2)};
    const struct {
        const char* setting;
        int engine;  // 0: none
    } cases[] = {{nullptr, 1}, {"", 1},    {"1", 1},    {"second", 2},
                 {"0", 0},     {"off", 0}, {"none", 0}, {"another", 1}};
    for (const auto& c : cases) {
        const auto factory = chooseEchoCanceller(offers, c.setting);
        EXPECT_EQ(factory ? factory(16000)->sampleRate() : 0, c.engine)
            << (c.setting ? c.setting : "(unset)");
    }
    EXPECT_FALSE(chooseEchoCanceller({}, nullptr));
}

TEST(EchoCanceller, WithoutAnyFarEndTheMicrophonePassesThroughAsCaptured) {
    Rig rig;
    for (int i = 0; i < 10; ++i) {
        rig.now = 1.0 + i * 0.1;
        const auto buffer = counting(1024, 0, 48000);
        const auto out = rig.canceller->processNear(buffer, rig.nearConverter);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], buffer);
    }
    EXPECT_TRUE(rig.log->near.empty());
}

// A capture that lost its audio hands on silence as time passes, a little behind now. Once the
// capture said it was interrupted, the far end plays nothing: from the first microphone buffer
// after, every one passes through at once and nothing is held, and cancelling comes back with
// captured audio. Silence merely marked as filled in, or captured, is waited for.
TEST(EchoCanceller, AFarEndKnownToPlayNothingNeverHoldsTheMicrophone) {
    struct Case {
        const char* name;
        bool marked, interrupted;
        bool passes;  // while the silence comes
    };
    const Case cases[] = {{"filled silence", true, false, false},
                          {"an interrupted capture", false, true, true},
                          {"both", true, true, true},
                          {"captured silence", false, false, false}};
    constexpr std::uint32_t frames = 1280;
    constexpr double period = 0.08, fillLag = 0.25;
    constexpr double silentFrom = 1.0, silentTo = 3.0, end = 4.0;
    for (const auto& c : cases) {
        Rig rig;
        double micCount = 0, farCount = 0;
        std::uint64_t out = 0;
        bool activeAgain = false;
        for (int step = 0; step * period < end; ++step) {
            const double tick = 1.0 + step * period;
            const double t = tick - 1.0;
            const bool silent = t >= silentFrom && t < silentTo;
            if (c.interrupted &&
                (step == 0 || silent != (t - period >= silentFrom && t - period < silentTo))) {
                rig.canceller->setFarInterrupted(silent);
            }
            auto far = PCMBuffer::make(*AudioFormat::make(SampleType::Float32, rate, 1), frames);
            far->setFrameLength(frames);
            far->setHeardAt(1.0 - period - fillLag + farCount / rate);
            far->setFilledSilence(silent && c.marked);
            farCount += frames;
            rig.now = tick;
            rig.canceller->pushFar(far, rig.farConverter);
            const auto buffer = counting(frames, micCount, rate, 1.0 - period + micCount / rate);
            micCount += frames;
            const auto pieces = rig.canceller->processNear(buffer, rig.nearConverter);
            for (const auto& piece : pieces) {
                EXPECT_EQ(piece->floatData(0)[0], static_cast<float>(out)) << c.name;
                out += piece->frameLength();
            }
            const bool settled = t >= silentFrom + period && t < silentTo;
            if (settled && c.passes) {
                ASSERT_FALSE(pieces.empty()) << c.name << " at " << t;
                EXPECT_EQ(pieces.back(), buffer) << c.name << " at " << t;
                EXPECT_EQ(static_cast<double>(out), micCount) << c.name << " at " << t;
                EXPECT_FALSE(rig.canceller->active()) << c.name << " at " << t;
            } else if (settled) {
                // The frames of the last fillLag wait for their far end.
                EXPECT_GE(micCount - static_cast<double>(out), (fillLag - 0.01) * rate)
                    << c.name << " at " << t;
            }
            if (t >= silentTo + period) activeAgain = activeAgain || rig.canceller->active();
        }
        EXPECT_TRUE(activeAgain) << c.name;
    }
}

TEST(EchoCanceller, ResampledMicrophoneLosesNoTimeAndIsDelayedAtMost20Ms) {
    // 48 kHz buffers, the far end alive for a while, then gone, then back, then gone: what the
    // channel gets (the cleaned pieces, and the passed-through ones through the capture's
    // converter, which the canceller shares) adds up to what the channel would have converted
    // without a canceller, since the meter and the channel count time in samples. While
    // cancelling, it trails that by at most 20 ms while the far end keeps coming.
    Rig rig;
    FormatConverter withoutCanceller;
    const auto channelFormat = *AudioFormat::make(SampleType::Float32, rate, 1);
    double covered = 0, channelCovered = 0;
    constexpr int buffers = 80;
    for (int i = 0; i < buffers; ++i) {
        rig.now = 1.0 + i * 4096 / 48000.0;
        const double heardAt = rig.now - 4096 / 48000.0;
        if (i < 20 || (i >= 40 && i < 60)) {
            rig.canceller->pushFar(counting(4096, 0, 48000, heardAt), rig.farConverter);
        }
        const auto buffer = counting(4096, 0, 48000, heardAt);
        for (const auto& piece : rig.canceller->processNear(buffer, rig.nearConverter)) {
            if (const auto heard = rig.nearConverter.convert(piece, channelFormat)) {
                covered += heard->frameLength() / double{rate};
            }
        }
        if (const auto resampled = withoutCanceller.convert(buffer, channelFormat)) {
            channelCovered += resampled->frameLength() / double{rate};
        }
        // A frame waits for its far end, and past a while goes on without it.
        const bool farComes = i < 20 || (i >= 40 && i < 60);
        if (rig.canceller->active()) {
            EXPECT_LE(channelCovered - covered,
                      0.02 + (farComes ? 0 : EchoCanceller::farWaitSeconds + 4096 / 48000.0))
                << "after buffer " << i;
        }
    }
    EXPECT_FALSE(rig.canceller->active());
    EXPECT_NEAR(covered, channelCovered, 2.0 / rate);
}

TEST(EchoCanceller, NoEngineMeansNoCanceller) {
    EXPECT_EQ(EchoCanceller::make(nullptr), nullptr);
    EXPECT_EQ(EchoCanceller::make([](int) { return std::unique_ptr<EchoCancellerEngine>(); }),
              nullptr);
}

// An engine that removes everything: its output shows exactly where the canceller used it.
class SilencingEngine : public EchoCancellerEngine {
  public:
    int sampleRate() const override { return rate; }
    void analyzeFar(const float*) override {}
    void processNear(float* frame, int) override { std::fill_n(frame, frameSamples, 0.0f); }
};

// Speech-like noise: low-passed, in bursts of 150 to 400 ms with pauses of 50 to 250 ms,
// deterministic for a seed. `on(t)` says when the speaker talks at all.
std::vector<float> talker(std::uint32_t seed, double seconds, double level,
                          const std::function<bool(double)>& on) {
    std::mt19937 random(seed);
    const auto uniform = [&random] { return static_cast<double>(random()) / 4294967296.0; };
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    double low = 0, burstEnds = 0, pauseEnds = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        if (t >= pauseEnds) {
            burstEnds = t + 0.15 + 0.25 * uniform();
            pauseEnds = burstEnds + 0.05 + 0.2 * uniform();
        }
        low = 0.9 * low + (uniform() - 0.5);
        if (t < burstEnds && on(t)) out[i] = static_cast<float>(level * low);
    }
    return out;
}

// What a loudspeaker `delay` ahead of the microphone adds to it, with a small room's reflections.
void addEcho(
    std::vector<float>& mic, const std::vector<float>& far, double gainDb, double delay,
    const std::function<bool(double)>& heard = [](double) { return true; }) {
    const double gain = std::pow(10.0, gainDb / 20);
    const std::pair<double, double> taps[] = {{0, 1}, {0.007, 0.45}, {0.019, -0.25}, {0.043, 0.12}};
    for (const auto& [at, weight] : taps) {
        const auto lag = static_cast<std::size_t>(std::lround((delay + at) * rate));
        for (std::size_t i = lag; i < mic.size(); ++i) {
            if (heard(static_cast<double>(i) / rate))
                mic[i] += static_cast<float>(gain * weight) * far[i - lag];
        }
    }
}

double frameDb(const float* samples) {
    double sum = 1e-12;
    for (std::uint32_t i = 0; i < frameSamples; ++i) sum += double{samples[i]} * samples[i];
    return 10 * std::log10(sum / frameSamples);
}

struct Cancelled {
    std::vector<float> out;
    std::vector<bool> present;  // per 10 ms frame
};

PCMBufferRef samplesOf(const std::vector<float>& stream, std::size_t at) {
    auto buffer = PCMBuffer::make(*AudioFormat::make(SampleType::Float32, rate, 1), frameSamples);
    std::copy_n(stream.data() + at, frameSamples, buffer->floatData(0));
    buffer->setFrameLength(frameSamples);
    buffer->setHeardAt(static_cast<double>(at) / rate);
    return buffer;
}

// Both streams through the canceller with the silencing engine, 10 ms at a time. `farLag(t)`:
// how far behind the microphone the far end's frames are delivered at t (each still stamped when
// it was heard).
Cancelled cancel(
    const std::vector<float>& far, const std::vector<float>& mic,
    const std::function<double(double)>& farLag = [](double) { return 0.0; },
    const EchoCancellerFactory& engine = [](int) { return std::make_unique<SilencingEngine>(); }) {
    double now = 0;
    auto canceller = EchoCanceller::make(engine, [&now] { return now; });
    FormatConverter farConverter, nearConverter;
    Cancelled run;
    std::size_t farAt = 0;
    for (std::size_t at = 0; at + frameSamples <= mic.size(); at += frameSamples) {
        now = static_cast<double>(at + frameSamples) / rate;
        const auto lag = static_cast<std::size_t>(std::lround(farLag(now) * rate));
        for (; farAt + frameSamples <= at + frameSamples - std::min(lag, at + frameSamples);
             farAt += frameSamples) {
            canceller->pushFar(samplesOf(far, farAt), farConverter);
        }
        for (const auto& piece : canceller->processNear(samplesOf(mic, at), nearConverter)) {
            run.out.insert(run.out.end(), piece->floatData(0),
                           piece->floatData(0) + piece->frameLength());
        }
        run.present.push_back(canceller->echoPresent());
    }
    return run;
}

// The user and the others, both at an ordinary speech level, talking over each other for
// `seconds`; the microphone hears the user and, per case, the loudspeaker.
struct PresenceCase {
    std::string name;
    double echoDb;  // -inf: a headset, no echo
    double delay;
};

class EchoPresenceCases : public testing::TestWithParam<PresenceCase> {};

TEST_P(EchoPresenceCases, NoEchoPassesUnchangedAndAnEchoIsFoundWithinTwoSeconds) {
    const PresenceCase c = GetParam();
    constexpr double seconds = 20, farFrom = 1.0;
    const auto far = talker(7, seconds, 0.05, [](double t) { return t >= farFrom; });
    auto mic = talker(11, seconds, 0.05, [](double t) { return t >= 2.0; });
    const bool echo = std::isfinite(c.echoDb);
    if (echo) addEcho(mic, far, c.echoDb, c.delay);
    const Cancelled run = cancel(far, mic);
    ASSERT_EQ(run.out.size(), mic.size() / frameSamples * frameSamples);
    for (std::size_t frame = 0; frame < run.present.size(); ++frame) {
        const double t = static_cast<double>(frame) / 100;
        const float* in = mic.data() + frame * frameSamples;
        const float* out = run.out.data() + frame * frameSamples;
        if (!echo) {
            // The user speaks over the others all along: not one frame loses a decibel.
            ASSERT_FALSE(run.present[frame]) << "at " << t << " s";
            ASSERT_LE(std::abs(frameDb(in) - frameDb(out)), 1.0) << "at " << t << " s";
        } else if (t >= farFrom + c.delay + 2.0) {
            ASSERT_TRUE(run.present[frame]) << "at " << t << " s";
            ASSERT_EQ(*std::max_element(out, out + frameSamples), 0.0f) << "at " << t << " s";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rigs, EchoPresenceCases,
    testing::Values(PresenceCase{"Headset", -std::numeric_limits<double>::infinity(), 0},
                    PresenceCase{"Loudspeaker12dBDown30ms", -12, 0.03},
                    PresenceCase{"Loudspeaker6dBDown120ms", -6, 0.12},
                    PresenceCase{"Loudspeaker12dBDown200ms", -12, 0.2},
                    PresenceCase{"Loudspeaker0dB300ms", 0, 0.3}),
    [](const testing::TestParamInfo<PresenceCase>& param) { return param.param.name; });

TEST(EchoPresence, FollowsAHeadsetPulledOutAndPluggedBackWithinThreeSeconds) {
    // The others speak all along, the user over most of it; the loudspeaker is heard from 8 s to
    // 16 s only.
    constexpr double seconds = 24, pulledOut = 8, pluggedIn = 16;
    const auto far = talker(3, seconds, 0.05, [](double t) { return t >= 0.5; });
    auto mic = talker(5, seconds, 0.05, [](double t) { return std::fmod(t, 4.0) < 3.0; });
    addEcho(mic, far, -6, 0.12, [](double t) { return t >= pulledOut && t < pluggedIn; });
    const Cancelled run = cancel(far, mic);
    std::optional<double> found, lost;
    for (std::size_t frame = 0; frame < run.present.size(); ++frame) {
        const double t = static_cast<double>(frame) / 100;
        if (t < pulledOut) {
            ASSERT_FALSE(run.present[frame]) << "at " << t << " s";
        }
        if (!found && run.present[frame]) found = t;
        if (found && !lost && !run.present[frame]) lost = t;
        const float* in = mic.data() + frame * frameSamples;
        const float* out = run.out.data() + frame * frameSamples;
        // Outside the echo and the release after it, the microphone passes unchanged.
        if (t < pulledOut || (lost && t > *lost + 0.02)) {
            ASSERT_TRUE(std::equal(in, in + frameSamples, out)) << "at " << t << " s";
        }
    }
    ASSERT_TRUE(found);
    EXPECT_GE(*found, pulledOut);
    EXPECT_LE(*found, pulledOut + 3);
    ASSERT_TRUE(lost);
    EXPECT_GE(*lost, pluggedIn);
    EXPECT_LE(*lost, pluggedIn + 3);
}

TEST(EchoPresence, AHeadsetPluggedBackWhileTheUserListensIsFoundWithinASecond) {
    // The others speak all along; the loudspeaker is heard from 2 s to 8 s, and the user, silent
    // until 12 s, then speaks over them.
    constexpr double seconds = 16, pulledOut = 2, pluggedIn = 8, userFrom = 12;
    const auto far = talker(3, seconds, 0.05, [](double t) { return t >= 0.5; });
    auto mic = talker(5, seconds, 0.05, [](double t) { return t >= userFrom; });
    addEcho(mic, far, -6, 0.12, [](double t) { return t >= pulledOut && t < pluggedIn; });
    const Cancelled run = cancel(far, mic);
    std::optional<double> lost;
    for (std::size_t frame = 0; frame < run.present.size(); ++frame) {
        const double t = static_cast<double>(frame) / 100;
        if (t >= pulledOut + 2 && t < pluggedIn) {
            ASSERT_TRUE(run.present[frame]) << "at " << t << " s";
        }
        if (t >= pluggedIn && !lost && !run.present[frame]) lost = t;
        if (lost) {
            ASSERT_FALSE(run.present[frame]) << "found again at " << t << " s";
        }
        const float* in = mic.data() + frame * frameSamples;
        const float* out = run.out.data() + frame * frameSamples;
        if (t >= userFrom) {
            ASSERT_TRUE(std::equal(in, in + frameSamples, out)) << "at " << t << " s";
        }
    }
    ASSERT_TRUE(lost);
    EXPECT_LE(*lost, pluggedIn + 1);
}

// The others speak, then fall silent, and the user answers alone: every frame holding the echo
// is the engine's, and the user's answer passes within 1 dB, though the echo is still "present".
// A far end delivered late is not taken for a silent one.
TEST(EchoCanceller, TheUserAloneAfterTheOthersFellSilentPassesUnchanged) {
    struct Case {
        const char* name;
        double echoDb, delay;
        // From 6 s the far end is delivered half as fast as heard until it is this late, and
        // catches up at 8.5 s, once the others are silent.
        double farLate;
    };
    const Case cases[] = {{"-12 dB, 30 ms", -12, 0.03, 0},
                          {"0 dB, 300 ms", 0, 0.3, 0},
                          {"-12 dB, 30 ms, the far end 0.7 s late", -12, 0.03, 0.7}};
    constexpr double seconds = 14, othersStop = 8, userFrom = 9;
    for (const auto& c : cases) {
        const auto far = talker(7, seconds, 0.05, [](double t) { return t < othersStop; });
        std::vector<float> echo(far.size());
        addEcho(echo, far, c.echoDb, c.delay);
        auto mic = talker(11, seconds, 0.05, [](double t) { return t >= userFrom; });
        for (std::size_t i = 0; i < mic.size(); ++i) mic[i] += echo[i];
        const Cancelled run = cancel(far, mic, [&c](double t) {
            return t < 8.5 ? std::clamp((t - 6.0) / 2, 0.0, c.farLate) : 0.0;
        });
        ASSERT_EQ(run.out.size(), mic.size() / frameSamples * frameSamples) << c.name;
        if (c.farLate == 0) {
            ASSERT_TRUE(run.present.back()) << c.name;
        }
        int userFrames = 0;
        for (std::size_t frame = 0; frame < run.present.size(); ++frame) {
            const double t = static_cast<double>(frame) / 100;
            const float* in = mic.data() + frame * frameSamples;
            const float* out = run.out.data() + frame * frameSamples;
            const bool found = frame > 0 && run.present[frame - 1];  // the first frame ramps
            if (found && frameDb(echo.data() + frame * frameSamples) > -100) {
                ASSERT_EQ(*std::max_element(out, out + frameSamples), 0.0f)
                    << c.name << " at " << t << " s";
            }
            if (t >= userFrom && frameDb(in) > -60) {
                ++userFrames;
                ASSERT_LE(std::abs(frameDb(in) - frameDb(out)), 1.0)
                    << c.name << " at " << t << " s";
            }
        }
        EXPECT_GT(userFrames, 200) << c.name;
    }
}

// An engine whose filter has not learnt the room yet: it takes only 6 dB out of every frame.
class LearningEngine : public EchoCancellerEngine {
  public:
    int sampleRate() const override { return rate; }
    void analyzeFar(const float*) override {}
    void processNear(float* frame, int) override {
        for (std::uint32_t i = 0; i < frameSamples; ++i) frame[i] *= 0.5f;
    }
};

// The others speak alone, then the user over them, then the others alone again, then the user
// alone. What a learning filter leaves of the echo is still speech the decoder turns into words:
// once the echo is found, the frames where the microphone holds the echo alone are muted; the
// user's, over the others or alone, pass as the engine left them.
TEST(EchoCanceller, WhatALearningFilterLeavesOfTheEchoAloneIsMuted) {
    constexpr double seconds = 14, userOver = 4, userOverEnds = 6, othersStop = 8, userFrom = 9;
    const auto userTalks = [](double t) {
        return (t >= userOver && t < userOverEnds) || t >= userFrom;
    };
    const auto far = talker(7, seconds, 0.05, [](double t) { return t < othersStop; });
    std::vector<float> echo(far.size());
    addEcho(echo, far, -6, 0.12);
    const auto user = talker(11, seconds, 0.05, userTalks);
    std::vector<float> mic(far.size());
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = user[i] + echo[i];
    const Cancelled run = cancel(
        far, mic, [](double) { return 0.0; },
        [](int) { return std::make_unique<LearningEngine>(); });
    ASSERT_EQ(run.out.size(), mic.size() / frameSamples * frameSamples);
    int echoFrames = 0, echoLeft = 0, userFrames = 0, userMuted = 0;
    for (std::size_t frame = 1; frame < run.present.size(); ++frame) {
        const double t = static_cast<double>(frame) / 100;
        const std::size_t at = frame * frameSamples;
        const double echoDb = frameDb(echo.data() + at), userDb = frameDb(user.data() + at);
        const double outDb = frameDb(run.out.data() + at);
        // The frame before it, too, so that a ramp into or out of the gate is not counted.
        const bool settled = run.present[frame - 1] && frame >= 2 && run.present[frame - 2];
        if (settled && echoDb > -60 && userDb < -100 &&
            frameDb(user.data() + at - frameSamples) < -100 &&
            frameDb(echo.data() + at - frameSamples) > -60) {
            ++echoFrames;
            if (outDb > -100) ++echoLeft;
        }
        // The user's own voice well above the echo's passes.
        if (t >= userOver && userDb > -60 && userDb > echoDb + 6) {
            ++userFrames;
            if (outDb < -100) ++userMuted;
        }
    }
    EXPECT_GT(echoFrames, 300);
    EXPECT_EQ(echoLeft, 0) << "of " << echoFrames;
    EXPECT_GT(userFrames, 200);
    // A frame may go where the user's onset falls late in it.
    EXPECT_LE(userMuted, userFrames / 100);
}

TEST(ResidualEchoGate, MutesOnlyWhatTheEngineTookAlmostAllOf) {
    struct Case {
        const char* name;
        double beforeDb;   // the frame's level before the engine, relative to after
        double amplitude;  // of the frame after the engine
        bool muted;
        double thresholdDb = ResidualEchoGate::defaultThresholdDb;
        bool nearSpeech = false;  // the engine found the user in the frame
        std::optional<double> nearOverEcho = std::nullopt;
    };
    constexpr double never = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"echo removed by 30 dB", 30, 0.01, true},
        {"echo removed by 16 dB", 16, 0.01, true},
        {"user speaking over the echo, 6 dB out", 6, 0.2, false},
        {"user alone, nothing out", 0, 0.2, false},
        {"silence", 0, 0, false},
        {"16 dB out under a 25 dB threshold", 16, 0.01, false, 25},
        {"30 dB out under a 25 dB threshold", 30, 0.01, true, 25},
        {"60 dB out with the gate open for good", 60, 0.001, false, never},
        {"30 dB out where the engine found the user", 30, 0.01, false,
         ResidualEchoGate::defaultThresholdDb, true},
        {"the echo alone, 3 dB out", 3, 0.1, true, ResidualEchoGate::defaultThresholdDb, false,
         1.3},
        {"the user over the echo, 3 dB out", 3, 0.1, false, ResidualEchoGate::defaultThresholdDb,
         false, 4.0},
        {"the echo alone where the engine found the user", 3, 0.1, false,
         ResidualEchoGate::defaultThresholdDb, true, 1.3},
        {"far less than the echo where the engine found the user", 3, 0.1, true,
         ResidualEchoGate::defaultThresholdDb, true, 0.1},
        {"the echo alone with the gate open for good", 3, 0.1, false, never, false, 1.3},
    };
    for (const auto& c : cases) {
        ResidualEchoGate gate(c.thresholdDb);
        const double after = c.amplitude * c.amplitude;
        const double before = after * std::pow(10.0, c.beforeDb / 10);
        // The second frame shows the settled gain; the first ramps to it.
        for (int round = 0; round < 2; ++round) {
            std::vector<float> frame(frameSamples, static_cast<float>(c.amplitude));
            gate.apply(before, frame.data(), frame.size(), c.nearSpeech, c.nearOverEcho);
            if (round == 1) {
                EXPECT_EQ(frame.front(), c.muted ? 0.0f : static_cast<float>(c.amplitude))
                    << c.name;
            }
        }
    }
}

}  // namespace
}  // namespace kv
