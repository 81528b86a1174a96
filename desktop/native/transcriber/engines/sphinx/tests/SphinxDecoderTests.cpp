// The recogniser on recorded speech from pocketsphinx-testdata, with the installed en-US model.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engines/sphinx/SharedLanguageModel.h"
#include "engines/sphinx/SphinxDecoder.h"
#include "engines/sphinx/tests/InstalledModel.h"
#include "engines/webrtc/ApmNoiseSuppressor.h"
#include "tools/WavFile.h"

namespace kv {
namespace {

const std::string kClips = std::string(KV_TESTDATA) + "/librivox/";
// "he was not an ill disposed young man", 2.99 s
const std::string kShortClip = kClips + "sense_and_sensibility_01_austen_64kb-0880.wav";
// "unless to be rather cold hearted and rather selfish is to be ill disposed", 5.30 s
const std::string kLongerClip = kClips + "sense_and_sensibility_01_austen_64kb-0890.wav";

std::vector<int16_t> clip(const std::string& path) {
    auto audio = readWav(path);
    EXPECT_TRUE(audio && audio->sampleRate == 16000 && audio->channels == 1) << path;
    return audio ? audio->samples : std::vector<int16_t>{};
}

struct Run {
    std::vector<Recognition> results;

    std::vector<Recognition> finals() const {
        std::vector<Recognition> out;
        for (const auto& r : results) {
            if (r.isFinal) out.push_back(r);
        }
        return out;
    }
    std::string finalText() const {
        std::string text;
        for (const auto& r : finals()) text += r.text() + " ";
        return text;
    }
};

// Feeds the audio in capture-sized pieces, then finishes.
Run decode(const std::vector<std::vector<int16_t>>& pieces, DecoderSettings settings = {}) {
    Run run;
    SphinxDecoder decoder(model(), settings,
                          [&](const Recognition& r) { run.results.push_back(r); });
    for (const auto& audio : pieces) {
        for (size_t at = 0; at < audio.size(); at += 1365) {
            decoder.process(audio.data() + at, std::min<size_t>(1365, audio.size() - at));
        }
    }
    decoder.finish();
    decoder.finish();
    return run;
}

std::vector<int16_t> silence(double seconds) {
    return std::vector<int16_t>(static_cast<size_t>(seconds * 16000), 0);
}

TEST(SphinxDecoderWords, FillersAndAlternatePronunciationsAreCleaned) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<s>", ""},    {"</s>", ""},        {"<sil>", ""},     {"[NOISE]", ""}, {"[SPEECH]", ""},
        {"++UM++", ""}, {"read(2)", "read"}, {"the(3)", "the"}, {"man", "man"},  {"", ""},
    };
    for (const auto& [word, shown] : cases) {
        EXPECT_EQ(SphinxDecoder::displayWord(word), shown) << word;
    }
}

TEST(SphinxDecoder, HearsTheWordsWithPartialsFirstAndSaneFinalRuns) {
    auto run = decode({silence(0.5), clip(kShortClip), silence(1.0)});
    ASSERT_FALSE(run.finals().empty());
    for (const char* word : {"was", "not", "young", "man"}) {
        EXPECT_NE(run.finalText().find(word), std::string::npos) << run.finalText();
    }
    ASSERT_FALSE(run.results.front().isFinal) << "a partial comes before the first final";

    double previousEnd = 0;
    for (const auto& final : run.finals()) {
        EXPECT_GE(final.start, previousEnd);
        for (const auto& word : final.words) {
            EXPECT_FALSE(SphinxDecoder::displayWord(word.text).empty());
            EXPECT_EQ(word.text.find('('), std::string::npos) << word.text;
            EXPECT_GE(word.start, previousEnd) << word.text;
            EXPECT_GT(word.end, word.start) << word.text;
            ASSERT_TRUE(word.confidence) << word.text;
            EXPECT_GE(*word.confidence, 0.0);
            EXPECT_LE(*word.confidence, 1.0);
            previousEnd = word.end;
        }
        EXPECT_LE(final.end, 4.5);
    }
    // Speech starts after half a second of silence.
    EXPECT_NEAR(run.finals().front().start, 0.5, 0.3);
    for (const auto& r : run.results) {
        if (!r.isFinal) {
            for (const auto& word : r.words) EXPECT_FALSE(word.confidence);
        }
    }
}

TEST(SphinxDecoder, TimesAreContinuousAcrossUtterances) {
    auto first = clip(kShortClip);
    auto run = decode({first, silence(2.0), clip(kLongerClip), silence(1.0)});
    auto finals = run.finals();
    ASSERT_GE(finals.size(), 2u) << run.finalText();
    const double secondClipAt = static_cast<double>(first.size()) / 16000 + 2.0;
    EXPECT_LT(finals.front().end, secondClipAt);
    EXPECT_NEAR(finals.back().end, secondClipAt + 5.3, 0.6);
    bool secondClipHeard = false;
    for (const auto& final : finals) {
        if (final.text().find("selfish") != std::string::npos) {
            secondClipHeard = true;
            EXPECT_GE(final.start, secondClipAt - 0.3);
        }
    }
    EXPECT_TRUE(secondClipHeard) << run.finalText();
}

// The words of the finals that start at or after a time.
std::string finalTextFrom(const Run& run, double from) {
    std::string text;
    for (const auto& final : run.finals()) {
        if (final.start >= from) text += final.text() + " ";
    }
    return text;
}

TEST(SphinxDecoder, TheFirstUtteranceIsHeardAsWellAsALaterOne) {
    // Short utterances, whose words a normalisation that does not fit the voice changes
    // ("ten of clubs" was heard as "i've been up close" first, and right after another one).
    const std::string cards = std::string(KV_TESTDATA) + "/cards/";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {cards + "001.wav", cards + "005.wav"},
        {cards + "003.wav", cards + "005.wav"},
        {cards + "001.wav", kClips + "sense_and_sensibility_01_austen_64kb-0870.wav"},
    };
    for (const auto& [utterance, before] : cases) {
        SCOPED_TRACE(utterance + " after " + before);
        const auto first = decode({silence(0.5), clip(utterance), silence(1.0)});
        const auto earlier = clip(before);
        const auto later =
            decode({silence(0.5), earlier, silence(1.0), clip(utterance), silence(1.0)});
        const double laterAt = 0.5 + static_cast<double>(earlier.size()) / 16000 + 1.0;
        EXPECT_FALSE(first.finalText().empty());
        EXPECT_EQ(first.finalText(), finalTextFrom(later, laterAt - 0.3));
        ASSERT_FALSE(first.finals().empty());
        ASSERT_FALSE(later.finals().empty());
        // The words start where they did the first time: an utterance decoded twice does not
        // move the times of what follows (by the half second of audio heard again).
        const auto laterFinals = later.finals();
        const auto heardLater =
            std::find_if(laterFinals.begin(), laterFinals.end(),
                         [&](const auto& r) { return r.start >= laterAt - 0.3; });
        ASSERT_NE(heardLater, laterFinals.end());
        EXPECT_NEAR(heardLater->start - laterAt, first.finals().front().start - 0.5, 0.1);
    }
}

// The speech with white noise added at `snrDb` below its louder half of 20 ms frames, from a fixed
// seed (a generator of our own, so that every library draws the same noise).
std::vector<int16_t> withNoise(const std::vector<int16_t>& speech, double snrDb) {
    std::vector<double> levels;
    for (size_t at = 0; at + 320 <= speech.size(); at += 320) {
        double sum = 0;
        for (size_t i = at; i < at + 320; ++i) sum += static_cast<double>(speech[i]) * speech[i];
        levels.push_back(sum / 320);
    }
    std::sort(levels.begin(), levels.end());
    double speechPower = 0;
    for (size_t i = levels.size() / 2; i < levels.size(); ++i) speechPower += levels[i];
    speechPower /= static_cast<double>(levels.size() - levels.size() / 2);
    const double sigma = std::sqrt(speechPower / std::pow(10.0, snrDb / 10));
    std::uint64_t state = 7;
    const auto uniform = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    };
    std::vector<int16_t> noisy(speech.size());
    for (size_t i = 0; i < speech.size(); ++i) {
        const double gauss = std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform());
        noisy[i] = static_cast<int16_t>(
            std::lround(std::clamp(speech[i] + sigma * gauss, -32768.0, 32767.0)));
    }
    return noisy;
}

std::vector<int16_t> suppressed(std::vector<int16_t> samples) {
    auto suppressor = ApmNoiseSuppressor::make(16000);
    EXPECT_TRUE(suppressor);
    if (!suppressor) return samples;
    std::vector<float> frame(160);
    for (size_t at = 0; at + frame.size() <= samples.size(); at += frame.size()) {
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = samples[at + i] / 32768.0f;
        suppressor->process(frame.data());
        for (size_t i = 0; i < frame.size(); ++i) {
            samples[at + i] = static_cast<int16_t>(
                std::lround(std::clamp(frame[i] * 32768.0f, -32768.0f, 32767.0f)));
        }
    }
    return samples;
}

// Word errors (substitutions, insertions, deletions) of `heard` against `said`.
size_t wordErrors(const std::string& said, const std::string& heard) {
    const auto words = [](const std::string& text) {
        std::istringstream in(text);
        return std::vector<std::string>(std::istream_iterator<std::string>(in), {});
    };
    const auto a = words(said), b = words(heard);
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

TEST(SphinxDecoder, TheNoiseSuppressorGivesBackWordsThatNoiseTook) {
    const std::string said =
        "unless to be rather cold hearted and rather selfish is to be ill disposed";
    std::vector<int16_t> speech = silence(0.5);
    const auto words = clip(kLongerClip);
    speech.insert(speech.end(), words.begin(), words.end());
    const auto room = silence(0.5);
    speech.insert(speech.end(), room.begin(), room.end());
    const auto noisy = withNoise(speech, 12);
    // The suppressor's gain on its own: the sentence decoded again at its end with its whole
    // mean, as a channel's later utterance is normalised, rather than started again partway.
    DecoderSettings settings;
    settings.firstLookFrames.reset();
    const std::string unsuppressed = decode({noisy}, settings).finalText();
    const std::string heard = decode({suppressed(noisy)}, settings).finalText();
    SCOPED_TRACE("without: " + unsuppressed + "; with: " + heard);
    EXPECT_NE(heard, unsuppressed);
    // Without it every word is wrong; with it "must be rather cold hearted rather sell vehicles
    // those".
    EXPECT_LE(wordErrors(said, heard) + 3, wordErrors(said, unsuppressed));
}

TEST(SphinxDecoder, LongSpeechIsCutIntoBoundedUtterances) {
    DecoderSettings settings;
    settings.softUtteranceSeconds = 1.5;
    settings.maxUtteranceSeconds = 2.5;
    auto run = decode({clip(kLongerClip), clip(kShortClip)}, settings);
    auto finals = run.finals();
    ASSERT_GE(finals.size(), 3u) << run.finalText();
    for (const auto& final : finals) {
        EXPECT_LE(final.end - final.start, settings.maxUtteranceSeconds + 0.2) << final.text();
    }
}

TEST(SphinxDecoder, AFailedDecoderDecodesNothingMore) {
    DecoderSettings settings;
    settings.injectedFault = {DecoderSettings::DecoderCall::ProcessRaw, 60};
    settings.firstLookFrames.reset();  // no decoding again among the calls counted
    int results = 0;
    SphinxDecoder decoder(model(), settings, [&](const Recognition&) { ++results; });
    const auto audio = clip(kShortClip);
    EXPECT_THROW(decoder.process(audio.data(), audio.size()), DecoderError);
    const int beforeFailure = results;
    EXPECT_THROW(decoder.process(audio.data(), audio.size()), DecoderError);
    EXPECT_THROW(decoder.finish(), DecoderError);
    EXPECT_EQ(results, beforeFailure);
    EXPECT_NEAR(decoder.consumedSeconds(), 59 * 0.02, 1e-9) << "audio decoded after the failure";
}

// The two channels' decoders share one language model and take turns with it. A channel's first
// utterance is decoded a second time (a second and more of work); the other channel's words do
// not wait for all of it, but come out between its pieces.
TEST(SphinxDecoder, AnotherDecoderHasItsTurnsDuringASecondDecoding) {
    const auto language = SharedLanguageModel::load(model(), {});
    std::promise<void> started;
    std::promise<void> otherDone;
    auto otherDecoded = otherDone.get_future();
    int pieces = 0;
    DecoderSettings settings;
    settings.betweenSecondLookPieces = [&] {
        if (pieces++ > 0) return;
        started.set_value();
        // Not a measure of speed: a bound far above a few seconds of decoding, so that a
        // decoder left waiting for this one fails the test instead of hanging it.
        if (otherDecoded.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
            ADD_FAILURE() << "the other decoder waited for the whole second decoding";
        }
    };
    kv::Run first;
    kv::Run other;
    SphinxDecoder looking(
        model(), settings, [&](const Recognition& r) { first.results.push_back(r); }, language);
    SphinxDecoder otherDecoder(
        model(), {}, [&](const Recognition& r) { other.results.push_back(r); }, language);
    // Both hear the same audio, so both hear the same words.
    const std::vector<std::vector<int16_t>> audio = {silence(0.5), clip(kShortClip), silence(1.0)};
    std::thread otherChannel([&] {
        started.get_future().wait();
        for (const auto& piece : audio) otherDecoder.process(piece.data(), piece.size());
        otherDecoder.finish();
        otherDone.set_value();
    });
    for (const auto& piece : audio) looking.process(piece.data(), piece.size());
    looking.finish();
    if (pieces == 0) started.set_value();  // no second decoding: the other channel still ends
    otherChannel.join();
    ASSERT_GT(pieces, 1) << "the first utterance was not decoded a second time";
    EXPECT_NE(other.finalText().find("young man"), std::string::npos) << other.finalText();
    EXPECT_EQ(first.finalText(), other.finalText());
}

// A channel's first utterance is decoded again with its own mean, but while it is still being
// spoken: once its speech has ended, its final waits for no second decoding. Measured in the
// audio fed when each piece of decoding again ran, not in time.
TEST(SphinxDecoder, TheFirstFinalWaitsForNoSecondDecoding) {
    // "and mister john dashwood had then leisure to consider how much there might be prudently
    // in his power to do for them", 6.5 s without a pause long enough to end the utterance
    const auto speech = clip(kClips + "sense_and_sensibility_01_austen_64kb-0870.wav");
    std::vector<double> decodedAgainAt;
    SphinxDecoder* decoding = nullptr;
    DecoderSettings settings;
    settings.betweenSecondLookPieces = [&] {
        decodedAgainAt.push_back(decoding->consumedSeconds());
    };
    kv::Run run;
    SphinxDecoder decoder(model(), settings,
                          [&](const Recognition& r) { run.results.push_back(r); });
    decoding = &decoder;
    for (const auto& audio : {silence(0.5), speech, silence(1.0)}) {
        for (size_t at = 0; at < audio.size(); at += 1365) {
            decoder.process(audio.data() + at, std::min<size_t>(1365, audio.size() - at));
        }
    }
    decoder.finish();
    const auto finals = run.finals();
    ASSERT_EQ(finals.size(), 1u) << run.finalText();
    EXPECT_NE(run.finalText().find("to consider how much there might be"), std::string::npos)
        << run.finalText();
    ASSERT_FALSE(decodedAgainAt.empty()) << "the first utterance was not decoded again";
    for (double at : decodedAgainAt) EXPECT_LT(at, finals.front().end) << "after the speech ended";
}

TEST(SphinxDecoder, SilenceGivesNothing) {
    // Digital silence, with and without a noise floor in front of the decoder: the floor is no
    // speech to the voice detector.
    for (int amplitude : {0, 8, 30}) {
        DecoderSettings settings;
        settings.noiseFloorAmplitude = amplitude;
        auto run = decode({silence(3.0)}, settings);
        EXPECT_TRUE(run.results.empty()) << "noise floor " << amplitude;
    }
}

TEST(SphinxDecoder, TheSameAudioIsHeardTheSameEachTime) {
    // The noise floor is drawn from a fixed seed per decoder: a decoding can be repeated.
    const std::vector<std::vector<int16_t>> audio = {silence(0.5), clip(kShortClip), silence(1.0)};
    DecoderSettings settings;
    settings.noiseFloorAmplitude = 8;
    const auto once = decode(audio, settings);
    const auto again = decode(audio, settings);
    ASSERT_FALSE(once.finals().empty());
    ASSERT_EQ(once.results.size(), again.results.size());
    for (size_t i = 0; i < once.results.size(); ++i) {
        EXPECT_EQ(once.results[i].text(), again.results[i].text());
        EXPECT_EQ(once.results[i].start, again.results[i].start);
        EXPECT_EQ(once.results[i].end, again.results[i].end);
    }
}

}  // namespace
}  // namespace kv
