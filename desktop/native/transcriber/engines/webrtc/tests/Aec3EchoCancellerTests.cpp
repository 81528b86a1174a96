#include "echo/DoubleTalkJudge.h"
#include "engines/webrtc/Aec3EchoCanceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace kv {
namespace {

constexpr int rate = 16000;
constexpr std::size_t frame = rate / 100;
const std::string others = "librivox/sense_and_sensibility_01_austen_64kb-0870.wav";
const std::string othersAgain = "librivox/sense_and_sensibility_01_austen_64kb-0880.wav";
const std::string user = "something.raw";

std::size_t chunkSize(const std::vector<char>& bytes, std::size_t at) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at, 4);
    return size;
}

// A recording of the package's test data as float samples (16 kHz mono 16-bit, raw or WAV).
std::vector<float> speech(const std::string& name) {
    std::ifstream file(std::string(KV_TESTDATA) + "/" + name, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::size_t at = 0;
    if (bytes.size() > 12 && std::string(bytes.data(), 4) == "RIFF") {
        // The samples follow the "data" chunk's header.
        for (at = 12; at + 8 <= bytes.size(); at += 8 + chunkSize(bytes, at + 4)) {
            if (std::string(bytes.data() + at, 4) == "data") break;
        }
        at += 8;
    }
    std::vector<float> out;
    for (; at + 2 <= bytes.size(); at += 2) {
        std::int16_t x = 0;
        std::memcpy(&x, bytes.data() + at, 2);
        out.push_back(static_cast<float>(x) / 32768.0f);
    }
    return out;
}

// What a microphone picks up of `far` through a loudspeaker: delayed, attenuated, with two
// reflections.
std::vector<float> echoOf(const std::vector<float>& far, double delayMs, double gainDb) {
    const auto delay = static_cast<std::size_t>(delayMs * rate / 1000);
    const auto gain = static_cast<float>(std::pow(10.0, gainDb / 20));
    const struct {
        std::size_t lag;
        float weight;
    } taps[] = {{0, 1.0f}, {96, 0.4f}, {400, -0.2f}};
    std::vector<float> out(far.size());
    for (const auto& tap : taps) {
        for (std::size_t i = delay + tap.lag; i < far.size(); ++i) {
            out[i] += gain * tap.weight * far[i - delay - tap.lag];
        }
    }
    return out;
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to && i < x.size(); ++i) sum += double{x[i]} * x[i];
    return sum;
}

// The microphone cleaned frame by frame, each far frame analysed just before the microphone
// frame heard at the same time.
std::vector<float> cleaned(EchoCancellerEngine& engine, const std::vector<float>& far,
                           const std::vector<float>& mic) {
    std::vector<float> out(mic);
    for (std::size_t at = 0; at + frame <= out.size(); at += frame) {
        engine.analyzeFar(far.data() + at);
        engine.processNear(out.data() + at, 0);
    }
    return out;
}

// The delay (samples) by which `out` best repeats `in`, up to `most`.
std::size_t delayOf(const std::vector<float>& in, const std::vector<float>& out, std::size_t most) {
    std::size_t best = 0;
    double bestScore = -1e300;
    for (std::size_t lag = 0; lag <= most; ++lag) {
        double score = 0;
        for (std::size_t i = 0; i + lag < out.size() && i < in.size(); ++i) {
            score += double{in[i]} * out[i + lag];
        }
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

TEST(Aec3EchoCanceller, MadeAtTheRatesItProcesses) {
    for (const int r : {16000, 32000, 48000}) {
        const auto engine = Aec3EchoCanceller::make(r);
        ASSERT_TRUE(engine) << r;
        EXPECT_EQ(engine->sampleRate(), r);
    }
    for (const int r : {0, 8000, 44100}) EXPECT_FALSE(Aec3EchoCanceller::make(r)) << r;
}

struct EchoCase {
    std::string name;
    double delayMs;
    double gainDb;
};

class Aec3Echo : public testing::TestWithParam<EchoCase> {};

TEST_P(Aec3Echo, RemovesADelayedAttenuatedEcho) {
    const EchoCase c = GetParam();
    // Two of the others' turns, one after the other.
    auto far = speech(others);
    const auto again = speech(othersAgain);
    far.insert(far.end(), again.begin(), again.end());
    ASSERT_GT(far.size(), 10u * rate);
    const auto mic = echoOf(far, c.delayMs, c.gainDb);
    const auto engine = Aec3EchoCanceller::make(rate);
    ASSERT_TRUE(engine);
    const auto out = cleaned(*engine, far, mic);
    // ERLE per 100 ms window where the echo is speech (within 20 dB of its loudest), once two
    // seconds of it have been heard; the median is what counts.
    const std::size_t window = rate / 10;
    double loudest = 0;
    for (std::size_t at = 0; at + window <= mic.size(); at += window) {
        loudest = std::max(loudest, energy(mic, at, at + window));
    }
    std::vector<double> erle;
    int heard = 0;
    for (std::size_t at = 0; at + window <= mic.size(); at += window) {
        const double in = energy(mic, at, at + window);
        if (in < loudest / 100 || ++heard <= 20) continue;
        erle.push_back(10 * std::log10(in / (energy(out, at, at + window) + 1e-12)));
    }
    ASSERT_GT(erle.size(), 10u);
    std::nth_element(erle.begin(), erle.begin() + erle.size() / 2, erle.end());
    EXPECT_GT(erle[erle.size() / 2], 30) << "dB removed, median";
}

INSTANTIATE_TEST_SUITE_P(Rigs, Aec3Echo,
                         testing::Values(EchoCase{"Close", 30, 0}, EchoCase{"Laptop", 120, -6},
                                         EchoCase{"FarAndFaint", 300, -12}),
                         [](const auto& param) { return param.param.name; });

// The user speaking over the others on a loudspeaker's echo, with the double-talk judgement on.
// AEC3's suppressor alone takes 6 dB out of some of the user's windows at 300 ms and 0 dB; with
// the user found in the linear filter's output none loses more than about 2. Where the others speak
// alone the judgement may err on a few frames, which then carry the linear filter's output: still
// well under the echo.
TEST(Aec3EchoCanceller, KeepsTheUserSpeakingOverTheEcho) {
    // Two of the others' turns alone, then the first again with the user speaking over it.
    auto far = speech(others);
    const auto first = far;
    const auto again = speech(othersAgain);
    far.insert(far.end(), again.begin(), again.end());
    const std::size_t userFrom = far.size() + rate;
    far.insert(far.end(), first.begin(), first.end());
    const auto spoken = speech(user);
    ASSERT_GT(first.size(), spoken.size() + rate);
    std::vector<float> near(far.size());
    std::copy(spoken.begin(), spoken.end(), near.begin() + static_cast<std::ptrdiff_t>(userFrom));
    const std::size_t window = rate / 10;
    double loudest = 0;
    for (std::size_t at = userFrom; at + window <= userFrom + spoken.size(); at += window) {
        loudest = std::max(loudest, energy(near, at, at + window));
    }

    for (const auto& [delayMs, gainDb] : {std::pair{30.0, 0.0}, {120.0, -6.0}, {300.0, 0.0}}) {
        const std::string rig = std::to_string(delayMs) + " ms, " + std::to_string(gainDb) + " dB";
        auto mic = echoOf(far, delayMs, gainDb);
        for (std::size_t i = 0; i < mic.size(); ++i) mic[i] += near[i];
        const auto engine = Aec3EchoCanceller::make(rate);
        ASSERT_TRUE(engine);
        DoubleTalkJudge judge({.marginDb = DoubleTalkJudge::measuredMarginDb});
        std::vector<float> out(mic);
        std::size_t echoFrames = 0, echoFramesFound = 0, userFramesFound = 0;
        double echoIn = 0, echoOut = 0;
        for (std::size_t at = 0; at + frame <= out.size(); at += frame) {
            engine->analyzeFar(far.data() + at);
            judge.addFar(far.data() + at);
            const bool nearSpeech = judge.processNear(*engine, out.data() + at, 0, delayMs / 1000);
            if (at >= userFrom) {
                userFramesFound += nearSpeech;
            } else if (energy(mic, at, at + frame) > 0) {
                ++echoFrames;
                echoFramesFound += nearSpeech;
                // Past the first two seconds, in which the filter converges.
                if (at > 2 * rate) {
                    echoIn += energy(mic, at, at + frame);
                    echoOut += energy(out, at, at + frame);
                }
            }
        }
        EXPECT_GT(userFramesFound, 0u) << rig;
        EXPECT_LE(echoFramesFound, echoFrames / 20) << rig;
        EXPECT_GT(10 * std::log10(echoIn / echoOut), 20) << rig << ": dB removed of the echo";
        // Every 100 ms window of the user's voice (within 10 dB of the loudest).
        for (std::size_t at = userFrom; at + window <= userFrom + spoken.size(); at += window) {
            const double said = energy(near, at, at + window);
            if (said < loudest / 10) continue;
            EXPECT_GT(10 * std::log10(energy(out, at, at + window) / said), -4)
                << rig << ", window at " << static_cast<double>(at - userFrom) / rate << " s";
        }
    }
}

// The others alone, their echo's delay jumping by 80 ms halfway (a player's buffering changed):
// AEC3's linear filter has lost the echo for a while and leaves it at full level, far above its
// usual share, as the user would be. Told the new delay (the core's EchoPresence finds it), the
// judgement sees that output correlate with the far end there and takes next to none of it for
// the user (a few frames, the longest run of them 30 ms: no word); without that look it takes
// many frames of the echo for the user, so the rig does lose the filter.
TEST(Aec3EchoCanceller, DoesNotTakeTheEchoOfAFilterThatLostItForTheUser) {
    auto far = speech(others);
    const auto again = speech(othersAgain);
    far.insert(far.end(), again.begin(), again.end());
    const std::size_t jumpAt = far.size() / 2 / frame * frame;
    constexpr double beforeMs = 120, afterMs = 200;
    auto mic = echoOf(far, beforeMs, -6);
    const auto later = echoOf(far, afterMs, -6);
    std::copy(later.begin() + static_cast<std::ptrdiff_t>(jumpAt), later.end(),
              mic.begin() + static_cast<std::ptrdiff_t>(jumpAt));
    const struct {
        const char* name;
        double maxFarCorrelation;
        bool takesTheEcho;
    } cases[] = {{"correlation looked at", DoubleTalkJudge::measuredFarCorrelation, false},
                 {"share alone", 2, true}};
    for (const auto& c : cases) {
        const auto engine = Aec3EchoCanceller::make(rate);
        ASSERT_TRUE(engine);
        DoubleTalkJudge judge({.marginDb = DoubleTalkJudge::measuredMarginDb,
                               .maxFarCorrelation = c.maxFarCorrelation});
        std::vector<float> out(mic);
        std::size_t echoFrames = 0, found = 0;
        for (std::size_t at = 0; at + frame <= out.size(); at += frame) {
            engine->analyzeFar(far.data() + at);
            judge.addFar(far.data() + at);
            const bool nearSpeech = judge.processNear(*engine, out.data() + at, 0,
                                                      (at < jumpAt ? beforeMs : afterMs) / 1000);
            if (at >= jumpAt && energy(mic, at, at + frame) > 0) {
                ++echoFrames;
                found += nearSpeech;
            }
        }
        if (c.takesTheEcho) {
            EXPECT_GT(found, echoFrames / 25) << c.name;
        } else {
            EXPECT_LE(found, echoFrames / 50) << c.name;
        }
    }
}

// Only the user, nothing played. (A far end playing into a headset, heard nowhere, is another
// matter: until AEC3 has made out that there is no echo it still suppresses the user when both
// talk; the canceller's core does not hand it the microphone then.)
TEST(Aec3EchoCanceller, PassesTheUserAloneWithin1Db) {
    const auto near = speech(user);
    ASSERT_GT(near.size(), 2u * rate);
    const std::vector<float> far(near.size(), 0.0f);
    {
        const auto engine = Aec3EchoCanceller::make(rate);
        ASSERT_TRUE(engine);
        const auto out = cleaned(*engine, far, near);
        // The engine works in blocks of its own and may hand the audio on a little later.
        const std::size_t delay = delayOf(near, out, rate / 50);
        EXPECT_LE(delay, rate / 50) << "samples";
        // Every 100 ms window of the user's voice (within 10 dB of the loudest). Quieter windows of
        // this recording are mostly its rumble below 100 Hz, which the module's high-pass filter
        // takes out (and the recogniser's features never look at).
        const std::size_t window = rate / 10;
        double loudest = 0;
        for (std::size_t at = 0; at + window <= near.size(); at += window) {
            loudest = std::max(loudest, energy(near, at, at + window));
        }
        for (std::size_t at = 0; at + window + delay <= near.size(); at += window) {
            const double in = energy(near, at, at + window);
            if (in < loudest / 10) continue;
            const double db = 10 * std::log10(energy(out, at + delay, at + delay + window) / in);
            EXPECT_NEAR(db, 0, 1) << "window at " << static_cast<double>(at) / rate << " s";
        }
    }
}

}  // namespace
}  // namespace kv
