// The host's vocabulary in the pocketsphinx engine: which entries can be pronounced, where their
// pronunciations come from, and a generated word heard in speech.
#include <gtest/gtest.h>

#include <sphinxbase/ngram_model.h>

#include <string>
#include <vector>

#include "engines/sphinx/Pronouncer.h"
#include "engines/sphinx/SharedLanguageModel.h"
#include "engines/sphinx/SphinxDecoder.h"
#include "engines/sphinx/SphinxVocabulary.h"
#include "engines/sphinx/tests/InstalledModel.h"
#include "tools/WavFile.h"

namespace kv {
namespace {

// The dictionary line of a word ("word PHONES"), or nothing.
std::string lineOf(const std::string& dictionary, const std::string& word) {
    const auto at = dictionary.find("\n" + word + " ");
    if (at == std::string::npos) return {};
    return dictionary.substr(at + 1, dictionary.find('\n', at + 1) - at - 1);
}

TEST(Pronouncer, EntriesWithCharactersNoPronunciationIsMadeForAreRefused) {
    const struct {
        const char* text;
        bool pronounceable;
    } cases[] = {
        {"Kubernetes", true},    {"Blue Harbor", true}, {"Zoë Ångström", true},
        {"O'Brien", true},       {"AT&T", true},        {"Wi-Fi", true},
        {"Node.js", true},       {"C++", true},         {"Web3", true},
        {"C#", false},           {"東京", false},       {"Москва", false},
        {"party 🎉", false},      {"...", false},        {"- -", false},
        {"\xEF\xBF\xBD", false},  // a byte that was not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pronounceableText(c.text), c.pronounceable) << c.text;
    }
}

TEST(Pronouncer, GeneratedPronunciationsUseTheModelsPhones) {
    const std::string phones =
        " AA AE AH AO AW AY B CH D DH EH ER EY F G HH IH IY JH K L M N NG OW OY P R S SH T TH UH "
        "UW V W Y Z ZH ";
    for (const char* word : {"kubernetes", "siobhan", "okonkwo", "zoë", "at&t", "web3"}) {
        const auto generated = generatedPronunciation(word);
        ASSERT_TRUE(generated) << word;
        std::string phone;
        for (std::size_t at = 0; at <= generated->size(); ++at) {
            if (at < generated->size() && (*generated)[at] != ' ') {
                phone += (*generated)[at];
                continue;
            }
            EXPECT_NE(phones.find(" " + phone + " "), std::string::npos) << word << ": " << phone;
            phone.clear();
        }
    }
    EXPECT_EQ(generatedPronunciation("kubernetes"), "K Y UW B ER N IY T S");
    EXPECT_FALSE(generatedPronunciation("東京"));
}

TEST(SphinxVocabulary, PronunciationsComeFromTheDictionaryFirstAndShowTheHostsForm) {
    // Kubernetes: in neither the dictionary nor the language model; Docker: in the dictionary
    // only; Nguyen: in both; PagerDuty: two dictionary words run together; Blue Harbor: a phrase
    // of known words.
    const auto language = SharedLanguageModel::load(
        model(), {}, {"Kubernetes", "Docker", "Nguyen", "PagerDuty", "Blue Harbor", "KUBERNETES"});
    const std::string& dictionary = language->dictionary();
    EXPECT_EQ(lineOf(dictionary, "kubernetes"),
              "kubernetes " + *generatedPronunciation("kubernetes"));
    EXPECT_EQ(lineOf(dictionary, "docker"), "docker D AA K ER");
    EXPECT_EQ(lineOf(dictionary, "nguyen"), "nguyen N UW Y EH N");
    EXPECT_EQ(lineOf(dictionary, "pagerduty"), "pagerduty P EY JH ER D UW T IY");
    EXPECT_EQ(lineOf(dictionary, "pagerduty(2)"),
              "pagerduty(2) " + *generatedPronunciation("pagerduty"));
    EXPECT_EQ(lineOf(dictionary, "blue_harbor"), "blue_harbor B L UW HH AA R B ER");
    for (const char* word : {"kubernetes", "docker", "pagerduty", "blue_harbor"}) {
        EXPECT_NE(ngram_wid(language->ngrams(), word), ngram_unknown_wid(language->ngrams()))
            << word;
    }
    EXPECT_EQ(language->shown("kubernetes"), "Kubernetes");  // the first of two spellings
    EXPECT_EQ(language->shown("nguyen"), "Nguyen");
    EXPECT_EQ(language->shown("blue_harbor"), "Blue Harbor");
    EXPECT_EQ(language->shown("harbor"), "harbor");
}

TEST(SphinxVocabulary, AGeneratedWordIsHeardInSpeech) {
    // Festival's diphone voice says "we moved the cluster to kubernetes last week" with its own
    // letter-to-sound rules, not the ones the pronunciation was generated with.
    const auto audio = readWav(std::string(KV_FIXTURES) + "/kubernetes-kal.wav");
    ASSERT_TRUE(audio && audio->sampleRate == 16000 && audio->channels == 1);
    const auto hear = [&](const std::vector<std::string>& vocabulary) {
        std::string text;
        SphinxDecoder decoder(
            model(), {},
            [&](const Recognition& r) {
                if (r.isFinal) text += r.text() + " ";
            },
            SharedLanguageModel::load(model(), {}, vocabulary));
        decoder.process(audio->samples.data(), audio->samples.size());
        decoder.finish();
        return text;
    };
    EXPECT_EQ(hear({}).find("ubernetes"), std::string::npos);
    EXPECT_NE(hear({"Kubernetes"}).find("Kubernetes"), std::string::npos);
}

}  // namespace
}  // namespace kv
