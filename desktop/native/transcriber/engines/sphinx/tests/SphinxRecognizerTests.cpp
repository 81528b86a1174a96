// The recogniser service: locales from the model folders, the missing-model answer, decoders that
// cannot be loaded or fail mid-stream, and analyzer runs over recorded clips with the installed
// en-US model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engines/sphinx/SphinxRecognizer.h"
#include "ports/PlatformError.h"
#include "recognition/ChannelTranscriber.h"
#include "tests/EventCapture.h"
#include "tools/WavFile.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A model root holding folders shaped like models (nothing in them is ever loaded).
class ModelRoot {
  public:
    ModelRoot() : root_(fs::temp_directory_path() / ("kv-models-" + std::to_string(getpid()))) {
        fs::create_directories(root_);
    }
    ~ModelRoot() { fs::remove_all(root_); }
    void add(const std::string& name, bool complete = true) {
        fs::create_directories(root_ / name / name);
        touch(root_ / name / name / "mdef");
        touch(root_ / name / (name + ".lm.bin"));
        if (complete) touch(root_ / name / "words.dict");
    }
    // A model folder around an existing acoustic model, with an empty language model.
    void addWithAcousticModel(const std::string& name, const std::string& acousticModel) {
        fs::create_directories(root_ / name);
        fs::create_directory_symlink(acousticModel, root_ / name / name);
        touch(root_ / name / (name + ".lm.bin"));
        touch(root_ / name / "words.dict");
    }
    // A model folder around the installed acoustic and language models, with this dictionary.
    void addWithDictionary(const std::string& name, const SpeechModel& installed,
                           const std::string& dictionary) {
        fs::create_directories(root_ / name);
        fs::create_directory_symlink(installed.acousticModel, root_ / name / name);
        fs::create_symlink(installed.languageModel, root_ / name / (name + ".lm.bin"));
        std::ofstream(root_ / name / "words.dict") << dictionary;
    }
    std::string path() const { return root_.string(); }

  private:
    static void touch(const fs::path& file) { std::ofstream(file) << ""; }
    fs::path root_;
};

TEST(SphinxRecognizerLocales, InstalledAndSupportedLocalesComeFromTheModelFolders) {
    ModelRoot root;
    root.add("fr-fr");
    root.add("pt-br");
    root.add("de-de", false);  // no dictionary: not a model
    SphinxRecognizer recognizer({root.path()});
    std::vector<std::string> installed;
    for (const auto& locale : recognizer.installedLocales()) installed.push_back(locale.bcp47());
    EXPECT_EQ(installed, (std::vector<std::string>{"fr-FR", "pt-BR"}));

    const std::vector<std::pair<std::string, std::string>> supported = {
        {"fr-FR", "fr-FR"}, {"fr_CA", "fr-FR"}, {"pt", "pt-BR"}, {"de-DE", ""}, {"en-US", ""},
    };
    for (const auto& [requested, expected] : supported) {
        auto answer = recognizer.supportedLocale(Locale::fromIdentifier(requested));
        EXPECT_EQ(answer ? answer->bcp47() : "", expected) << requested;
    }
}

TEST(SphinxRecognizerLocales, AMissingModelCannotBeDownloadedAndSaysWhatToInstall) {
    ModelRoot root;
    SphinxRecognizer recognizer({root.path()});
    auto module = recognizer.makeModule(Locale::fromIdentifier("de-DE"), {});
    auto request = recognizer.assetInstallationRequest(module);
    ASSERT_TRUE(request);
    try {
        request->downloadAndInstall();
        FAIL() << "a download without a network source";
    } catch (const PlatformError& error) {
        EXPECT_NE(std::string(error.what()).find("pocketsphinx-de-de"), std::string::npos)
            << error.what();
    }
}

// Splits a clip into 16 kHz float buffers of about 85 ms, as the converter hands them on.
std::vector<PCMBufferRef> floatBuffers(const std::vector<int16_t>& samples) {
    std::vector<PCMBufferRef> buffers;
    const auto format = *AudioFormat::make(SampleType::Float32, 16000, 1);
    for (size_t at = 0; at < samples.size(); at += 1365) {
        const auto frames = static_cast<std::uint32_t>(std::min<size_t>(1365, samples.size() - at));
        auto buffer = PCMBuffer::make(format, frames);
        buffer->setFrameLength(frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            buffer->floatData(0)[i] = static_cast<float>(samples[at + i]) / 32768.0f;
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

std::vector<ResultStream::Item> drain(ResultStream& stream) {
    std::vector<ResultStream::Item> items;
    for (;;) {
        items.push_back(stream.next());
        if (!std::holds_alternative<TranscriptionResult>(items.back())) return items;
    }
}

std::vector<int16_t> clip(const char* name) {
    auto audio = readWav(std::string(KV_TESTDATA) + "/librivox/" + name);
    EXPECT_TRUE(audio) << name;
    return audio ? audio->samples : std::vector<int16_t>{};
}

// "he was not an ill disposed young man", 2.99 s
const char* const kShortClip = "sense_and_sensibility_01_austen_64kb-0880.wav";

// The decoder is loaded while the channel is built, so every way it cannot be loaded is an error
// there, never later at start.
TEST(SphinxRecognizerLoading, ADecoderThatCannotBeLoadedFailsTheAnalyzer) {
    ModelRoot root;
    const auto installed = findSpeechModel(defaultModelRoots(), "en-US");
    ASSERT_TRUE(installed) << missingModelDescription("en-US");
    // The installed acoustic model with an empty language model.
    root.addWithAcousticModel("en-us", installed->acousticModel);

    DecoderSettings refused;
    refused.options.push_back({"-no-such-option", "1"});
    DecoderSettings noUtterance;
    noUtterance.injectedFault = {DecoderSettings::DecoderCall::StartUtterance, 1};
    struct Case {
        const char* name;
        std::vector<std::string> roots;
        const char* locale;
        DecoderSettings settings;
        const char* description;
    };
    const Case cases[] = {
        {"model not installed", {root.path()}, "de-DE", {}, "pocketsphinx-de-de"},
        {"options refused", defaultModelRoots(), "en-US", refused, "options were refused"},
        {"language model unreadable", {root.path()}, "en-US", {}, "could not be loaded"},
        {"first utterance does not start", defaultModelRoots(), "en-US", noUtterance,
         "speech-recognition-failed: the decoder could not start an utterance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SphinxRecognizer recognizer(c.roots, c.settings);
        auto module = recognizer.makeModule(Locale::fromIdentifier(c.locale), {});
        try {
            recognizer.makeAnalyzer(module);
            ADD_FAILURE() << "an analyzer without a decoder";
        } catch (const PlatformError& error) {
            EXPECT_NE(std::string(error.what()).find(c.description), std::string::npos)
                << error.what();
        }
    }
}

// A decoder failing mid-stream ends the channel's results with its description; the analyzer
// stops taking audio and keeps none.
struct DecoderFault {
    const char* name;
    DecoderSettings::InjectedFault fault;
    const char* description;
    bool finalBeforeFailure;  // the utterance was decoded before the failure
};

void PrintTo(const DecoderFault& fault, std::ostream* out) {
    *out << fault.name;
}

class SphinxAnalyzerFault : public ::testing::TestWithParam<DecoderFault> {};

TEST_P(SphinxAnalyzerFault, FailsTheResultsAndStopsConsuming) {
    DecoderSettings settings;
    settings.injectedFault = GetParam().fault;
    settings.firstLookFrames.reset();  // the calls counted are the utterance's own
    SphinxRecognizer recognizer(defaultModelRoots(), settings);
    auto module = recognizer.makeModule(Locale::fromIdentifier("en-US"), {});
    auto analyzer = recognizer.makeAnalyzer(module);
    auto input = std::make_shared<AnalyzerInputStream>();
    analyzer->start(input);
    // A pause after the clip ends its utterance while audio still flows.
    auto audio = clip(kShortClip);
    audio.resize(audio.size() + 16000);
    for (auto& buffer : floatBuffers(audio)) input->yield({buffer});
    // A safety net, not a timing: a decoder that never fails would leave the test waiting for ever.
    bool stoppedItself = false;
    for (int i = 0; i < 1200 && !stoppedItself; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stoppedItself = input->finished();
    }
    input->finish();
    EXPECT_TRUE(stoppedItself) << "the analyzer went on taking audio";

    const auto items = drain(*module->results());
    const auto* failed = std::get_if<ResultStream::Failed>(&items.back());
    ASSERT_TRUE(failed) << "the results ended without a failure";
    EXPECT_EQ(failed->description, GetParam().description);
    const bool finalBefore = std::any_of(items.begin(), items.end(), [](const auto& item) {
        const auto* result = std::get_if<TranscriptionResult>(&item);
        return result && result->isFinal;
    });
    EXPECT_EQ(finalBefore, GetParam().finalBeforeFailure);

    EXPECT_FALSE(input->next()) << "audio still waits in a failed channel's input";
    EXPECT_FALSE(input->yield({floatBuffers(audio).front()}));
    try {
        analyzer->finalizeAndFinishThroughEndOfInput();
        ADD_FAILURE() << "finalising a failed decoder succeeded";
    } catch (const PlatformError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().description);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachLibraryCall, SphinxAnalyzerFault,
    ::testing::Values(
        DecoderFault{"ProcessRaw",
                     {DecoderSettings::DecoderCall::ProcessRaw, 20},
                     "speech-recognition-failed: the decoder could not process audio",
                     false},
        DecoderFault{"EndUtterance",
                     {DecoderSettings::DecoderCall::EndUtterance, 1},
                     "speech-recognition-failed: the decoder could not end an utterance",
                     false},
        // The first start is the decoder's own, at loading.
        DecoderFault{"StartUtterance",
                     {DecoderSettings::DecoderCall::StartUtterance, 2},
                     "speech-recognition-failed: the decoder could not start an utterance",
                     true}),
    [](const auto& row) { return std::string(row.param.name); });

// As a meeting runs them: the channel whose decoder fails reports it once and goes silent; the
// other channel's words still arrive.
TEST(SphinxChannels, ADecoderFailureSilencesOnlyItsOwnChannel) {
    testing::EventCapture capture;
    DecoderSettings faulty;
    faulty.injectedFault = {DecoderSettings::DecoderCall::ProcessRaw, 20};
    SphinxRecognizer failing(defaultModelRoots(), faulty);
    SphinxRecognizer sound;
    const auto locale = Locale::fromIdentifier("en-US");
    auto others = ChannelTranscriber::create("others", locale, failing);
    auto me = ChannelTranscriber::create("Me", locale, sound);
    me->start();
    others->start();
    auto audio = clip(kShortClip);
    audio.resize(audio.size() + 16000);
    FormatConverter meConverter;
    FormatConverter othersConverter;
    for (auto& buffer : floatBuffers(audio)) {
        me->appendCaptured(buffer, meConverter);
        others->appendCaptured(buffer, othersConverter);
    }
    me->finish();
    others->finish();

    EXPECT_EQ(capture.ofType("error"),
              (std::vector<nlohmann::json>{
                  {{"type", "error"},
                   {"error", "speech-recognition-failed: the decoder could not process audio"},
                   {"code", "recognition-failed"},
                   {"channel", "others"},
                   {"fatal", false}}}));
    std::string meText;
    for (const auto& segment : capture.ofType("segment")) {
        EXPECT_EQ(segment["speaker"], "Me") << segment;
        if (segment["final"] == true) meText += segment["text"].get<std::string>() + " ";
    }
    EXPECT_NE(meText.find("young man"), std::string::npos) << meText;
}

// The decoders of a meeting share one language model and a dictionary of only the words it can
// produce: alternate pronunciations stay, words the language model cannot produce go.
TEST(SphinxSharedModel, TheDictionaryKeepsOnlyWordsTheLanguageModelCanProduce) {
    const auto installed = findSpeechModel(defaultModelRoots(), "en-US");
    ASSERT_TRUE(installed) << missingModelDescription("en-US");
    ModelRoot root;
    root.addWithDictionary("en-us", *installed,
                           "aaberg AA B ER G\nread R EH D\nread(2) R IY D\nzyskowski Z IH S K AO "
                           "F S K IY\nthe DH AH\n");
    const auto model = findSpeechModel({root.path()}, "en-US");
    ASSERT_TRUE(model);
    const auto shared = SharedLanguageModel::load(*model, DecoderSettings{});
    EXPECT_EQ(shared->dictionary(), "read R EH D\nread(2) R IY D\nthe DH AH\n");
    EXPECT_EQ(shared->dictionaryEntries(), 3u);

    const auto full = SharedLanguageModel::load(*installed, DecoderSettings{});
    std::ifstream dictionary(installed->dictionary);
    const auto entries =
        static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(dictionary), {}, '\n'));
    EXPECT_GT(full->dictionaryEntries(), entries / 2);
    EXPECT_LT(full->dictionaryEntries(), entries);
}

// A run announces its channels: a microphone-only run loads one decoder, a meeting two, and a
// recogniser told nothing loads one per analyzer it makes. Only the first analyzer waits for its
// decoder; the next one's decoder loads after it, its audio waiting meanwhile, and both decode.
TEST(SphinxSharedModel, DecodersLoadAsTheRunAnnouncesAndShareTheLanguageModel) {
    const auto locale = Locale::fromIdentifier("en-US");
    for (int announced : {0, 1, 2}) {
        SCOPED_TRACE(announced);
        SphinxRecognizer recognizer;
        if (announced > 0) recognizer.expectAnalyzers(locale, announced);
        EXPECT_EQ(recognizer.decodersLoaded(), announced);
        auto me = recognizer.makeModule(locale, {});
        auto meAnalyzer = recognizer.makeAnalyzer(me);
        EXPECT_EQ(recognizer.decodersLoaded(), std::max(announced, 1));
        if (announced == 1) continue;
        auto others = recognizer.makeModule(locale, {});
        auto othersAnalyzer = recognizer.makeAnalyzer(others);
        EXPECT_EQ(recognizer.decodersLoaded(), 2);

        // Both decode at once, each the same words as alone.
        auto meInput = std::make_shared<AnalyzerInputStream>();
        auto othersInput = std::make_shared<AnalyzerInputStream>();
        othersAnalyzer->start(othersInput);
        meAnalyzer->start(meInput);
        for (auto& buffer : floatBuffers(clip(kShortClip))) {
            meInput->yield({buffer});
            othersInput->yield({buffer});
        }
        meInput->finish();
        othersInput->finish();
        meAnalyzer->finalizeAndFinishThroughEndOfInput();
        othersAnalyzer->finalizeAndFinishThroughEndOfInput();
        std::vector<std::string> finals;
        for (const auto& module : {me, others}) {
            std::string text;
            for (const auto& item : drain(*module->results())) {
                const auto* result = std::get_if<TranscriptionResult>(&item);
                if (result == nullptr || !result->isFinal) continue;
                for (const auto& run : result->text) text += run.text;
            }
            finals.push_back(text);
        }
        EXPECT_EQ(finals[0], finals[1]);
        EXPECT_NE(finals[0].find("young man"), std::string::npos) << finals[0];
    }
}

TEST(SphinxAnalyzer, TurnsAClipIntoPartialsThenAFinalWithOneRunPerWord) {
    SphinxRecognizer recognizer;
    auto module = recognizer.makeModule(Locale::fromIdentifier("en-US"), {});
    ASSERT_FALSE(recognizer.assetInstallationRequest(module));
    auto analyzer = recognizer.makeAnalyzer(module);
    EXPECT_EQ(analyzer->bestAvailableAudioFormat(),
              AudioFormat::make(SampleType::Float32, 16000, 1));

    auto input = std::make_shared<AnalyzerInputStream>();
    // Audio may wait in the stream before the analyzer starts.
    for (auto& buffer : floatBuffers(clip(kShortClip))) input->yield({buffer});
    analyzer->start(input);
    input->finish();
    analyzer->finalizeAndFinishThroughEndOfInput();

    std::vector<TranscriptionResult> results;
    const auto items = drain(*module->results());
    EXPECT_TRUE(std::holds_alternative<ResultStream::Ended>(items.back()));
    for (const auto& item : items) {
        if (auto* result = std::get_if<TranscriptionResult>(&item)) results.push_back(*result);
    }
    ASSERT_GE(results.size(), 2u);
    EXPECT_FALSE(results.front().isFinal);
    ASSERT_TRUE(results.back().isFinal);
    std::string text;
    for (const auto& run : results.back().text) {
        ASSERT_TRUE(run.confidence) << run.text;
        text += run.text;
    }
    EXPECT_EQ(text.find("he was not"), 0u) << text;
    EXPECT_NE(text.find(" young man"), std::string::npos) << text;
    EXPECT_GT(results.back().rangeDuration, 2.0);
    EXPECT_LE(results.back().rangeStart + results.back().rangeDuration, 3.0);
    for (const auto& result : results) {
        if (!result.isFinal) {
            for (const auto& run : result.text) EXPECT_FALSE(run.confidence);
        }
    }
}

}  // namespace
}  // namespace kv
