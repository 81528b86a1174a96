// The recogniser on recorded speech from pocketsphinx-testdata, with the installed en-US model.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SphinxDecoder.h"
#include "WavFile.h"

namespace kv {
namespace {

// The clip paths below are built from this string, so it must stay defined above them.
const std::string kClips = std::string(KV_TESTDATA) + "/librivox/";
// "he was not an ill disposed young man", 2.99 s
const std::string kShortClip = kClips + "sense_and_sensibility_01_austen_64kb-0880.wav";
// "unless to be rather cold hearted and rather selfish is to be ill disposed", 5.30 s
const std::string kLongerClip = kClips + "sense_and_sensibility_01_austen_64kb-0890.wav";

// A missing or unsuitable file is recorded as a failure without ending the test, because fatal
// assertions cannot be used in a function that returns a value. An unreadable file then gives no
// samples.
std::vector<int16_t> clip(const std::string& path) {
    auto audio = readWav(path);
    EXPECT_TRUE(audio && audio->sampleRate == 16000 && audio->channels == 1) << path;
    return audio ? audio->samples : std::vector<int16_t>{};
}

SpeechModel model() {
    auto found = findSpeechModel(defaultModelRoots(), "en-US");
    if (!found) ADD_FAILURE() << missingModelDescription("en-US");
    return found.value_or(SpeechModel{});
}

// The results of one decoding in the order they were delivered, partials and finals mixed.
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
        // Each final is followed by a space, the last one too. finalTextFrom() does the same, so
        // the two texts can be compared exactly.
        for (const auto& r : finals()) text += r.text() + " ";
        return text;
    }
};

// Feeds the audio in capture-sized pieces, then finishes.
Run decode(const std::vector<std::vector<int16_t>>& pieces, DecoderSettings settings = {}) {
    // Declared before the decoder, whose handler holds a reference to it, so it outlives the
    // decoder.
    Run run;
    SphinxDecoder decoder(model(), settings,
                          [&](const Recognition& r) { run.results.push_back(r); });
    for (const auto& audio : pieces) {
        // The pieces are no multiple of the decoder's chunk, so samples are carried from one call
        // to the next and from one recording into the following one.
        for (size_t at = 0; at < audio.size(); at += 1365) {
            decoder.process(audio.data() + at, std::min<size_t>(1365, audio.size() - at));
        }
    }
    decoder.finish();
    // Finishing twice must add nothing: by now no samples are waiting and no utterance has an
    // onset.
    decoder.finish();
    return run;
}

std::vector<int16_t> silence(double seconds) {
    // Half a second, for example, is 8000 zero samples at 16 kHz.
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
    // Only some of the spoken words are required, so a misheard word elsewhere does not fail the
    // test.
    for (const char* word : {"was", "not", "young", "man"}) {
        EXPECT_NE(run.finalText().find(word), std::string::npos) << run.finalText();
    }
    ASSERT_FALSE(run.results.front().isFinal) << "a partial comes before the first final";

    // Carried from word to word and across finals, so the checks cover the order of the whole
    // stream. A start equal to the previous end is allowed, as the decoder moves early starts up
    // to the end of the last final.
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
        // The audio lasts 0.5 + 2.99 + 1.0 = 4.49 s, and no word may end after it.
        EXPECT_LE(final.end, 4.5);
    }
    // Speech starts after half a second of silence.
    EXPECT_NEAR(run.finals().front().start, 0.5, 0.3);
    for (const auto& r : run.results) {
        if (!r.isFinal) {
            // Confidence is computed for final results alone; a partial must leave it unset rather
            // than report zero.
            for (const auto& word : r.words) EXPECT_FALSE(word.confidence);
        }
    }
}

TEST(SphinxDecoder, TimesAreContinuousAcrossUtterances) {
    auto first = clip(kShortClip);
    auto run = decode({first, silence(2.0), clip(kLongerClip), silence(1.0)});
    auto finals = run.finals();
    ASSERT_GE(finals.size(), 2u) << run.finalText();
    // The first clip lasts 2.99 s, so the second starts at about 4.99 s and its speech should end
    // near 10.29 s. Times that restarted with each utterance, or left out the silence, would miss
    // this by seconds.
    const double secondClipAt = static_cast<double>(first.size()) / 16000 + 2.0;
    EXPECT_LT(finals.front().end, secondClipAt);
    EXPECT_NEAR(finals.back().end, secondClipAt + 5.3, 0.6);
    bool secondClipHeard = false;
    for (const auto& final : finals) {
        // The word occurs only in the second clip, so it identifies a final that must not start
        // before that clip, apart from 0.3 s of tolerance.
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
        // A final that begins before the limit is left out whole, even if some of its words come
        // later.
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
    // Each recording is decoded once on its own and once after other speech, and the text must be
    // identical. A decoder that had to adapt to the voice first would give different words.
    for (const auto& [utterance, before] : cases) {
        SCOPED_TRACE(utterance + " after " + before);
        const auto first = decode({silence(0.5), clip(utterance), silence(1.0)});
        const auto earlier = clip(before);
        const auto later =
            decode({silence(0.5), earlier, silence(1.0), clip(utterance), silence(1.0)});
        // The place of the recording in the second stream: after an earlier clip of 2 s, for
        // example, it is 0.5 + 2 + 1.0 = 3.5 s.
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
        // Must be fatal, because the next line reads through the iterator.
        ASSERT_NE(heardLater, laterFinals.end());
        // Both sides are the delay from the start of the recording to its first word; the silence
        // before it in the first run is 0.5 s.
        EXPECT_NEAR(heardLater->start - laterAt, first.finals().front().start - 0.5, 0.1);
    }
}

TEST(SphinxDecoder, LongSpeechIsCutIntoBoundedUtterances) {
    DecoderSettings settings;
    settings.softUtteranceSeconds = 1.5;
    settings.maxUtteranceSeconds = 2.5;
    // The clips follow each other without added silence, 8.29 s in total, so the length limits
    // have to make cuts. At most 2.5 s per utterance leaves more than three utterances' worth of
    // audio.
    auto run = decode({clip(kLongerClip), clip(kShortClip)}, settings);
    auto finals = run.finals();
    ASSERT_GE(finals.size(), 3u) << run.finalText();
    for (const auto& final : finals) {
        // The margin is for word times that do not line up exactly with the onset and the chunk at
        // which the limit is checked.
        EXPECT_LE(final.end - final.start, settings.maxUtteranceSeconds + 0.2) << final.text();
    }
}

TEST(SphinxDecoder, AFailedDecoderDecodesNothingMore) {
    DecoderSettings settings;
    // The 60th chunk fails. The clip of 2.99 s has about 149 chunks of 20 ms, so the fault comes
    // in the middle of the single process() call below.
    settings.injectedFault = {DecoderSettings::DecoderCall::ProcessRaw, 60};
    int results = 0;
    SphinxDecoder decoder(model(), settings, [&](const Recognition&) { ++results; });
    const auto audio = clip(kShortClip);
    EXPECT_THROW(decoder.process(audio.data(), audio.size()), DecoderError);
    const int beforeFailure = results;
    // Both calls must throw from the remembered failure, before any audio reaches the library or
    // any result is delivered.
    EXPECT_THROW(decoder.process(audio.data(), audio.size()), DecoderError);
    EXPECT_THROW(decoder.finish(), DecoderError);
    EXPECT_EQ(results, beforeFailure);
    // The 59 chunks before the fault count as consumed, 1.18 s; the failed one does not.
    EXPECT_NEAR(decoder.consumedSeconds(), 59 * 0.02, 1e-9) << "audio decoded after the failure";
}

TEST(SphinxDecoder, SilenceGivesNothing) {
    // Without a speech onset there are no partials, and finish() has no utterance to end, so not
    // even an empty final may arrive.
    auto run = decode({silence(3.0)});
    EXPECT_TRUE(run.results.empty());
}

}  // namespace
}  // namespace kv
