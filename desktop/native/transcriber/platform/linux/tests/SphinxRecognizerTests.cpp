// The recogniser service: locales from the model folders, the missing-model answer, and one
// analyzer run over a recorded clip with the installed en-US model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SphinxRecognizer.h"
#include "WavFile.h"
#include "platform/PlatformError.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A model root holding folders shaped like models (nothing in them is ever loaded).
class ModelRoot {
  public:
    // The process id keeps test processes that run side by side apart. Two roots alive in one
    // process would share a folder, so each test makes just one.
    ModelRoot() : root_(fs::temp_directory_path() / ("kv-models-" + std::to_string(getpid()))) {
        fs::create_directories(root_);
    }
    ~ModelRoot() { fs::remove_all(root_); }
    // Lays out name/name/mdef, name/name.lm.bin and name/words.dict. With complete false the
    // dictionary is left out, which must be enough for the folder not to count as a model.
    void add(const std::string& name, bool complete = true) {
        fs::create_directories(root_ / name / name);
        touch(root_ / name / name / "mdef");
        touch(root_ / name / (name + ".lm.bin"));
        if (complete) touch(root_ / name / "words.dict");
    }
    std::string path() const { return root_.string(); }

  private:
    // Opening the stream creates the file; it stays empty because only its presence matters here.
    static void touch(const fs::path& file) { std::ofstream(file) << ""; }
    fs::path root_;
};

TEST(SphinxRecognizerLocales, InstalledAndSupportedLocalesComeFromTheModelFolders) {
    ModelRoot root;
    root.add("fr-fr");
    root.add("pt-br");
    root.add("de-de", false);  // no dictionary: not a model
    // Only the temporary root is passed, so en-US is expected to be unsupported below even on a
    // machine that has that model.
    SphinxRecognizer recognizer({root.path()});
    std::vector<std::string> installed;
    for (const auto& locale : recognizer.installedLocales()) installed.push_back(locale.bcp47());
    EXPECT_EQ(installed, (std::vector<std::string>{"fr-FR", "pt-BR"}));

    // Pairs of requested identifier and expected answer, where an empty string means no answer.
    // Another region falls back on the language, so fr_CA gets fr-FR, and a bare pt finds pt-BR;
    // de-DE gets nothing because its folder lacks the dictionary.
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
    // Making a module for a locale without a model has to succeed; the absence shows only in the
    // request that follows.
    auto module = recognizer.makeModule(Locale::fromIdentifier("de-DE"), {});
    auto request = recognizer.assetInstallationRequest(module);
    ASSERT_TRUE(request);
    try {
        request->downloadAndInstall();
        FAIL() << "a download without a network source";
    } catch (const PlatformError& error) {
        // The message has to name the package to install, with the locale in lower case.
        EXPECT_NE(std::string(error.what()).find("pocketsphinx-de-de"), std::string::npos)
            << error.what();
    }
    // The run never gets this far with a missing model, but its analyzer fails the same way.
    EXPECT_THROW(recognizer.makeAnalyzer(module)->start(std::make_shared<AnalyzerInputStream>()),
                 PlatformError);
}

// Splits a clip into 16 kHz float buffers of about 85 ms, as the converter hands them on.
std::vector<PCMBufferRef> floatBuffers(const std::vector<int16_t>& samples) {
    std::vector<PCMBufferRef> buffers;
    const auto format = *AudioFormat::make(SampleType::Float32, 16000, 1);
    // The last buffer holds what is left: 3000 samples give buffers of 1365, 1365 and 270 frames.
    for (size_t at = 0; at < samples.size(); at += 1365) {
        const auto frames = static_cast<std::uint32_t>(std::min<size_t>(1365, samples.size() - at));
        auto buffer = PCMBuffer::make(format, frames);
        buffer->setFrameLength(frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Dividing by 32768 keeps the full 16-bit range within -1 to 1: -32768 becomes -1.0
            // and 16384 becomes 0.5.
            buffer->floatData(0)[i] = static_cast<float>(samples[at + i]) / 32768.0f;
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

TEST(SphinxAnalyzer, TurnsAClipIntoPartialsThenAFinalWithOneRunPerWord) {
    SphinxRecognizer recognizer;
    auto module = recognizer.makeModule(Locale::fromIdentifier("en-US"), {});
    // No request means the model is installed, so on a machine without it the test stops here as a
    // failure.
    ASSERT_FALSE(recognizer.assetInstallationRequest(module));
    auto analyzer = recognizer.makeAnalyzer(module);
    EXPECT_EQ(analyzer->bestAvailableAudioFormat(),
              AudioFormat::make(SampleType::Float32, 16000, 1));

    auto clip = readWav(std::string(KV_TESTDATA) +
                        "/librivox/sense_and_sensibility_01_austen_64kb-0880.wav");
    ASSERT_TRUE(clip);
    auto input = std::make_shared<AnalyzerInputStream>();
    // Audio may wait in the stream before the analyzer starts.
    for (auto& buffer : floatBuffers(clip->samples)) input->yield({buffer});
    analyzer->start(input);
    // The stream must be finished first, since finalising returns only after the input up to its
    // end was analysed.
    input->finish();
    analyzer->finalizeAndFinishThroughEndOfInput();

    std::vector<TranscriptionResult> results;
    // Reading can wait until the analysis is over because the result stream queues everything
    // delivered, followed by its end marker.
    auto stream = module->results();
    for (;;) {
        auto item = stream->next();
        if (auto* result = std::get_if<TranscriptionResult>(&item)) {
            results.push_back(*result);
        } else {
            EXPECT_TRUE(std::holds_alternative<ResultStream::Ended>(item));
            break;
        }
    }
    ASSERT_GE(results.size(), 2u);
    EXPECT_FALSE(results.front().isFinal);
    ASSERT_TRUE(results.back().isFinal);
    // The runs are joined without a separator, so the spaces between words must come from the runs
    // themselves, as the search for " young man" relies on.
    std::string text;
    for (const auto& run : results.back().text) {
        ASSERT_TRUE(run.confidence) << run.text;
        text += run.text;
    }
    // Position 0 means the text starts with these words, with no space in front.
    EXPECT_EQ(text.find("he was not"), 0u) << text;
    EXPECT_NE(text.find(" young man"), std::string::npos) << text;
    EXPECT_GT(results.back().rangeDuration, 2.0);
    EXPECT_LE(results.back().rangeStart + results.back().rangeDuration, 3.0);
    // Confidence belongs to final results only; a run in a partial must carry none.
    for (const auto& result : results) {
        if (!result.isFinal) {
            for (const auto& run : result.text) EXPECT_FALSE(run.confidence);
        }
    }
}

}  // namespace
}  // namespace kv
