/*
 * Checks that speakers are told apart and numbered, using synthetic speech in place of recordings.
 * talk() makes one voice, meeting() joins turns and pauses and notes where each begins, and
 * label() feeds the result to a VoiceLabeller in small buffers, whose spans are then compared with
 * the known turns. The live labeller is held against the direct one on the same audio. The last
 * test runs the whole channel with a scripted recognizer and looks at the segments it emits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "EventCapture.h"
#include "backends/fake/FakePlatform.h"
#include "recognition/ChannelTranscriber.h"
#include "voices/LiveVoiceLabeller.h"
#include "voices/VoiceLabeller.h"

namespace kv {
namespace {

constexpr int kRate = 16000;

// A talker as a source-filter model: a pulse train at the voice's pitch through three formant
// resonators that move from vowel to vowel, scaled by the length of the voice's vocal tract, in
// syllables of 0.18 s with short breaks between them.
struct Voice {
    // The mean rate of the pulses; talk() lets it drift by up to 8% either way.
    double pitchHz;
    // Multiplies the formant frequencies: 1.25 moves a 730 Hz formant to 912.5 Hz.
    double tractScale;
};

std::vector<float> talk(const Voice& voice, double seconds, unsigned seed) {
    // One vowel a row: the frequencies of its three formants in Hz, before scaling.
    static constexpr double vowels[][3] = {{730, 1090, 2440},
                                           {270, 2290, 3010},
                                           {530, 1840, 2480},
                                           {570, 840, 2410},
                                           {300, 870, 2240}};
    // A fixed seed gives the same vowels, and so the same audio, on each run.
    std::mt19937 random(seed);
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
    double phase = 0;
    double y1[3] = {};
    double y2[3] = {};
    // 4000 samples, of which the first 2880 are voiced; the other 1120 are a break of 0.07 s.
    const auto syllable = static_cast<std::size_t>(0.25 * kRate);
    const auto voiced = static_cast<std::size_t>(0.18 * kRate);
    const double* formants = vowels[0];
    for (std::size_t n = 0; n < out.size(); ++n) {
        const std::size_t within = n % syllable;
        // The vowel changes only where the envelope is zero, so the jump in the filters comes
        // without a pulse.
        if (within == 0) formants = vowels[random() % 5];
        // Intonation: a slow drift of the pitch around the voice's own.
        const double pitch =
            voice.pitchHz *
            (1 + 0.08 * std::sin(2 * std::numbers::pi * 0.7 * static_cast<double>(n) / kRate));
        // Counted in periods: at 100 Hz it grows by 0.00625 a sample, which makes a pulse every
        // 160 samples.
        phase += pitch / kRate;
        double x = 0;
        if (phase >= 1) {
            // Subtracting keeps the remainder. Setting it to zero would stretch each period to
            // whole samples and lower the pitch.
            phase -= 1;
            x = 1;
        }
        // Half a sine over the voiced part, so a syllable rises from zero and falls back to it.
        const double envelope = within < voiced
                                    ? std::sin(std::numbers::pi * static_cast<double>(within) /
                                               static_cast<double>(voiced))
                                    : 0;
        // The pulses are shaped, not the output, so the resonators ring out into the break by
        // themselves.
        x *= envelope;
        // The resonators are in series: each takes the scaled output of the one before it as its
        // input.
        for (int f = 0; f < 3; ++f) {
            const double hz = formants[f] * voice.tractScale;
            // The pole radius for a bandwidth of 80 Hz, about 0.984. It has to stay below 1 or the
            // ringing would grow.
            const double r = std::exp(-std::numbers::pi * 80 / kRate);
            const double y =
                x + 2 * r * std::cos(2 * std::numbers::pi * hz / kRate) * y1[f] - r * r * y2[f];
            // The older output must be saved before the newer one is overwritten.
            y2[f] = y1[f];
            y1[f] = y;
            x = y * (1 - r);
        }
        out[n] = static_cast<float>(x);
    }
    // Speech at an ordinary level: about -26 dB full scale while sounding.
    double power = 0;
    for (float s : out) power += static_cast<double>(s) * s;
    // Brings the root mean square of the whole turn, breaks included, to 0.05. The tiny term keeps
    // the division finite if the turn is all zeros.
    const double gain = 0.05 / std::sqrt(power / static_cast<double>(out.size()) + 1e-20);
    for (float& s : out) s = static_cast<float>(s * gain);
    return out;
}

// The voices differ in both pitch and formants. The letters are those used in the turns, not the
// numbers a labeller gives out.
const std::map<char, Voice> kVoices{{'A', {100, 1.0}}, {'B', {220, 1.25}}, {'C', {160, 0.82}}};

struct Turn {
    char voice;  // '-' for a pause
    double seconds;
};

// The turns laid end to end, and where each begins.
std::vector<float> meeting(const std::vector<Turn>& turns, std::vector<double>& starts) {
    std::vector<float> audio;
    // Each speaking turn gets its own seed, so a voice that returns says something else and cannot
    // be matched by identical audio.
    unsigned seed = 1;
    for (const auto& turn : turns) {
        // Pauses are entered too, so starts[i] belongs to turns[i].
        starts.push_back(static_cast<double>(audio.size()) / kRate);
        if (turn.voice == '-') {
            audio.resize(audio.size() + static_cast<std::size_t>(turn.seconds * kRate), 0.0f);
        } else {
            const auto speech = talk(kVoices.at(turn.voice), turn.seconds, seed++);
            audio.insert(audio.end(), speech.begin(), speech.end());
        }
    }
    return audio;
}

void label(VoiceLabeller& labeller, const std::vector<float>& audio) {
    // In capture-sized buffers, as the channel hands them on.
    for (std::size_t at = 0; at < audio.size(); at += 320) {
        // 320 samples are 20 ms; the last buffer may be shorter.
        labeller.append(audio.data() + at, std::min<std::size_t>(320, audio.size() - at));
    }
}

// The voice holding most of [start, end), 0 for none.
int voiceOver(const std::vector<VoiceSpan>& spans, double start, double end) {
    std::map<int, double> held;
    // A span outside the window would give a negative overlap, which is clamped to zero.
    for (const auto& span : spans)
        held[span.voice] += std::max(0.0, std::min(end, span.end) - std::max(start, span.start));
    int best = 0;
    double most = 0;
    for (const auto& [voice, seconds] : held) {
        // Strictly more, so a voice without any overlap is not chosen, and on a tie the lower
        // number wins because the map is in order.
        if (seconds > most) {
            most = seconds;
            best = voice;
        }
    }
    return best;
}

TEST(VoiceLabeller, NumbersVoicesInOrderOfAppearanceAndKnowsThemAgain) {
    struct Case {
        std::vector<Turn> turns;
        // Numbers go by first appearance, not by letter: B, C, A, C, B reads "12321".
        std::string expected;  // per turn that speaks, its voice's number
    };
    const Case cases[] = {
        {{{'A', 4}, {'-', 0.4}, {'B', 4}, {'-', 0.3}, {'A', 3}, {'-', 0.5}, {'B', 3}}, "1212"},
        {{{'B', 4},
          {'-', 0.3},
          {'C', 4},
          {'-', 0.3},
          {'A', 4},
          {'-', 0.3},
          {'C', 3},
          {'-', 0.2},
          {'B', 3}},
         "12321"},
        // A quick exchange: the answer comes 0.15 s after the question.
        {{{'A', 4}, {'-', 0.15}, {'C', 3}, {'-', 0.15}, {'A', 3}}, "121"},
    };
    for (const auto& c : cases) {
        std::vector<double> starts;
        const auto audio = meeting(c.turns, starts);
        VoiceLabeller labeller;
        label(labeller, audio);
        const auto spans = labeller.spans(0, labeller.heardSeconds());
        std::string seen;
        for (std::size_t t = 0; t < c.turns.size(); ++t) {
            if (c.turns[t].voice == '-') continue;
            // After its first second a turn's label must have followed the change.
            const int voice = voiceOver(spans, starts[t] + 1.0, starts[t] + c.turns[t].seconds);
            // One digit a voice, which holds while a case has fewer than ten.
            seen += static_cast<char>('0' + voice);
        }
        EXPECT_EQ(seen, c.expected);
        // The highest digit expected is also the number of voices, so a spare voice that won no
        // turn still fails here.
        EXPECT_EQ(labeller.voiceCount(),
                  *std::max_element(c.expected.begin(), c.expected.end()) - '0');
    }
}

TEST(VoiceLabeller, SilenceHumAndSteadyNoiseGetNoVoice) {
    struct Case {
        const char* name;
        std::vector<float> audio;
    };
    std::vector<float> noise(10 * kRate);
    std::mt19937 random(7);
    // Steady noise at a low level, without any pitch.
    std::normal_distribution<float> normal(0.0f, 0.01f);
    for (float& s : noise) s = normal(random);
    // The opposite case: 120 Hz lies between the pitches of voices A and C, but the tone never
    // changes.
    std::vector<float> hum(10 * kRate);
    for (std::size_t n = 0; n < hum.size(); ++n)
        hum[n] = static_cast<float>(
            0.03 * std::sin(2 * std::numbers::pi * 120 * static_cast<double>(n) / kRate));
    const Case cases[] = {
        {"silence", std::vector<float>(10 * kRate, 0.0f)}, {"noise", noise}, {"hum", hum}};
    for (const auto& c : cases) {
        VoiceLabeller labeller;
        label(labeller, c.audio);
        EXPECT_EQ(labeller.voiceCount(), 0) << c.name;
        EXPECT_TRUE(labeller.spans(0, 10).empty()) << c.name;
    }
}

// One second of B between two long turns of A is too little to open a second voice.
TEST(VoiceLabeller, AVoiceHeardOnlyBrieflyGetsNoNumberOfItsOwn) {
    std::vector<double> starts;
    const auto audio = meeting({{'A', 4}, {'-', 0.3}, {'B', 1.0}, {'-', 0.3}, {'A', 4}}, starts);
    VoiceLabeller labeller;
    label(labeller, audio);
    EXPECT_EQ(labeller.voiceCount(), 1);
    // B's second may go unlabelled or count as voice 1, but no other number may appear.
    for (const auto& span : labeller.spans(0, labeller.heardSeconds())) EXPECT_EQ(span.voice, 1);
}

TEST(LiveVoiceLabeller, AnswersAsTheLabellerDoesAndAWaitPastTheEndEndsWithTheInput) {
    std::vector<double> starts;
    const auto audio = meeting({{'A', 4}, {'-', 0.3}, {'B', 4}}, starts);
    // The reference: the same audio in the same 320-sample pieces, labelled directly.
    VoiceLabeller direct;
    label(direct, audio);
    LiveVoiceLabeller live;
    const AudioFormat format{SampleType::Float32, kRate, 1, false, 0};
    for (std::size_t at = 0; at < audio.size(); at += 320) {
        auto buffer = PCMBuffer::make(format, 320);
        const auto frames =
            static_cast<std::uint32_t>(std::min<std::size_t>(320, audio.size() - at));
        std::copy_n(audio.data() + at, frames, buffer->floatData(0));
        buffer->setFrameLength(frames);
        live.append(buffer);
    }
    // Has to come before the wait below, which asks for a time far beyond the audio and would
    // otherwise run into its limit.
    live.endOfInput();
    // Audio that never comes is not waited for once the input ended (the limit only guards the
    // test).
    ASSERT_TRUE(live.waitForAnalysis(1e9, std::chrono::minutes(1)));
    // 100 s is well past the 8.3 s of audio, so both calls return all their spans.
    const auto expected = direct.spans(0, 100);
    const auto got = live.spans(0, 100);
    // Stops the test on a mismatch, since the loop indexes both lists.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].voice, expected[i].voice);
        EXPECT_DOUBLE_EQ(got[i].start, expected[i].start);
        EXPECT_DOUBLE_EQ(got[i].end, expected[i].end);
    }
    // Index 1 is the pause, so starts[2] is where B begins.
    EXPECT_EQ(live.voiceNear(starts[2], starts[2] + 4), 2);
}

TEST(ChannelTranscriberVoices, AFinalIsWrittenOncePerVoiceAndAVolatileCarriesTheLatest) {
    testing::EventCapture capture;
    std::vector<double> starts;
    const auto audio = meeting({{'A', 4}, {'-', 0.3}, {'B', 4}}, starts);
    const AudioFormat format{SampleType::Float32, kRate, 1, false, 0};
    std::vector<PCMBufferRef> buffers;
    for (std::size_t at = 0; at < audio.size(); at += 320) {
        auto buffer = PCMBuffer::make(format, 320);
        const auto frames =
            static_cast<std::uint32_t>(std::min<std::size_t>(320, audio.size() - at));
        std::copy_n(audio.data() + at, frames, buffer->floatData(0));
        buffer->setFrameLength(frames);
        // The stamp is the buffer's position in the audio, which puts the voices and the word
        // times below on one timeline.
        buffer->setHeardAt(static_cast<double>(at) / kRate);
        buffers.push_back(std::move(buffer));
    }
    // Word times on the channel's timeline: two words in each voice's turn.
    const double b = starts[2];
    // Text, confidence, start and duration. With b at 4.3 s, "gamma" starts at 5.3 s and "delta"
    // ends at 7.7 s.
    const std::vector<TextRun> words{{"alpha", 0.9, 0.5, 0.4},
                                     {" beta", 0.8, 2.5, 0.4},
                                     {" gamma", 0.7, b + 1.0, 0.4},
                                     {" delta", 0.9, b + 3.0, 0.4}};
    fake::ChannelScript script;
    // The same words come twice, first as a volatile result and then as the final one. The third
    // value is a duration, so the end minus the start of 0.5.
    script.steps = {
        {buffers.size(), TranscriptionResult{words, 0.5, b + 2.0 - 0.5, false}, std::nullopt},
        {buffers.size(), TranscriptionResult{words, 0.5, b + 3.4 - 0.5, true}, std::nullopt}};
    fake::Scenario scenario;
    scenario.channels = {script};
    fake::FakeRecognizer recognizer(scenario);
    auto channel =
        ChannelTranscriber::create("others", Locale::fromIdentifier("en-US"), recognizer);
    // Switched on before the audio is appended, so that the labeller hears it from the start.
    channel->enableVoiceLabels();
    FormatConverter converter;
    for (const auto& buffer : buffers)
        channel->appendCaptured(buffer, converter, buffer->heardAt());
    // Waiting for the analysis to reach the end of the audio before start() means the voices are
    // known when the results arrive, whatever the timing.
    ASSERT_TRUE(
        channel->voiceLabels()->waitForAnalysis(starts.back() + 4, std::chrono::minutes(1)));
    channel->start();
    channel->finish();

    const auto segments = capture.ofType("segment");
    ASSERT_EQ(segments.size(), 3u) << nlohmann::json(segments).dump();
    // The volatile result is not split, although its words span both voices.
    EXPECT_EQ(segments[0]["final"], false);
    EXPECT_EQ(segments[0]["voice"], 2);
    // Each piece is trimmed: the recognizer's words carry a leading space.
    EXPECT_EQ(segments[1]["text"], "alpha beta");
    EXPECT_EQ(segments[1]["voice"], 1);
    // A piece takes the lowest confidence of its words, 0.8 out of 0.9 and 0.8; an average would
    // be 0.85.
    EXPECT_EQ(segments[1]["confidence"], 0.8);
    EXPECT_EQ(segments[2]["text"], "gamma delta");
    EXPECT_EQ(segments[2]["voice"], 2);
    EXPECT_EQ(segments[2]["confidence"], 0.7);
    // The pieces meet where the second voice's first word begins, and span the whole final.
    EXPECT_DOUBLE_EQ(segments[1]["start"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(segments[1]["end"].get<double>(), b + 1.0);
    EXPECT_DOUBLE_EQ(segments[2]["start"].get<double>(), b + 1.0);
    EXPECT_DOUBLE_EQ(segments[2]["end"].get<double>(), b + 3.4);
}

}  // namespace
}  // namespace kv
