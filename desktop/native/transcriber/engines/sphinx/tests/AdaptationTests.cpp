// The adaptation's parts: the model's codebooks, the transform's estimation, and a decoder that
// learns from its own words.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "engines/sphinx/Adaptation.h"
#include "engines/sphinx/SphinxDecoder.h"
#include "engines/sphinx/tests/InstalledModel.h"
#include "tools/WavFile.h"

namespace kv {
namespace {

// Checks speaker adaptation at three depths: the model's codebooks as loaded or built from arrays,
// the transform estimated from them, and a whole decoder that adapts while it listens. The
// estimator tests run on small made-up numbers: means go through a known transform to become
// frames, the estimator turns the frames into text, and `parse` reads that text back for
// comparison. The loading test and the decoder test need the installed model, and the decoder test
// recorded clips as well.
TEST(PhoneCodebooks, ReadsTheInstalledModel) {
    const auto books = PhoneCodebooks::load(model().acousticModel);
    ASSERT_TRUE(books);
    EXPECT_EQ(books->streams(), 3);
    EXPECT_EQ(books->dimensions(), 39);
    EXPECT_GT(books->densities(), 1);
    EXPECT_EQ(books->codebookOf("+NSN+"), 0);
    EXPECT_GT(books->codebookOf("ZH"), books->codebookOf("AA"));
    EXPECT_EQ(books->codebookOf("ZH"), books->codebooks() - 1);
    EXPECT_EQ(books->codebookOf("QQ"), -1);
    EXPECT_EQ(PhoneCodebooks::load(model().acousticModel), books) << "read once per model";
    EXPECT_FALSE(PhoneCodebooks::load("/nonexistent"));
}

// The transform's text, as the library reads it: classes, streams, then per stream its length, the
// matrix by rows, the bias and the variance scales.
struct Transform {
    // `matrix[i][k]` is the share of input dimension k in output dimension i.
    std::vector<std::vector<double>> matrix;
    std::vector<double> bias;
};

// One stream of two dimensions takes eleven numbers: 1 class, 1 stream, length 2, four matrix
// entries, two biases and two scales.
std::vector<Transform> parse(const std::string& text) {
    std::istringstream in(text);
    int classes = 0;
    int streams = 0;
    in >> classes >> streams;
    EXPECT_EQ(classes, 1);
    std::vector<Transform> out(static_cast<std::size_t>(streams));
    for (auto& t : out) {
        int n = 0;
        in >> n;
        t.matrix.assign(static_cast<std::size_t>(n),
                        std::vector<double>(static_cast<std::size_t>(n)));
        t.bias.resize(static_cast<std::size_t>(n));
        for (auto& row : t.matrix) {
            for (double& v : row) in >> v;
        }
        for (double& v : t.bias) in >> v;
        // A scale other than exactly 1 would mean that the variances were changed too; only the
        // means may move.
        for (int i = 0; i < n; ++i) {
            double scale = 0;
            in >> scale;
            EXPECT_EQ(scale, 1.0);
        }
    }
    // A failed read leaves the stream failed, so this one check covers every number above.
    // Reaching the end of the text right after the last number does not count as a failure.
    EXPECT_TRUE(in) << text;
    return out;
}

// Two codebooks of three densities in one stream of two dimensions; frames that sit exactly on
// a transformed density are the data.
TEST(MeanTransformEstimator, FindsTheTransformThatMovedTheMeans) {
    // 2 codebooks x 3 densities x 2 dimensions = 12 values. The points do not lie on one line, so
    // six exact frames settle the three unknowns in each row of a full transform.
    const std::vector<float> means = {0, 0, 1, 0, 0, 1, -1, 2, 2, -1, 1, 1};
    const std::vector<float> variances(means.size(), 0.5f);
    const auto books = PhoneCodebooks::make({"A", "B"}, {2}, 3, means, variances);
    ASSERT_TRUE(books);
    // `matrix` and `bias` make the frames; the expected pair is what must come back, and differs
    // from them only where the prior outweighs the data.
    struct Case {
        AdaptationSettings::Form form;
        std::vector<std::vector<double>> matrix;
        std::vector<double> bias;
        double priorFrames;
        std::vector<std::vector<double>> expectedMatrix;
        std::vector<double> expectedBias;
    };
    const std::vector<std::vector<double>> identity = {{1, 0}, {0, 1}};
    const std::vector<Case> cases = {
        {AdaptationSettings::Form::Full,
         {{1.2, 0.3}, {-0.1, 0.8}},
         {0.5, -1},
         0,
         {{1.2, 0.3}, {-0.1, 0.8}},
         {0.5, -1}},
        {AdaptationSettings::Form::Diagonal,
         {{1.2, 0}, {0, 0.8}},
         {0.5, -1},
         0,
         {{1.2, 0}, {0, 0.8}},
         {0.5, -1}},
        // A prior of far more frames than were heard leaves the model as it is.
        {AdaptationSettings::Form::Full,
         {{1.2, 0.3}, {-0.1, 0.8}},
         {0.5, -1},
         1e9,
         identity,
         {0, 0}},
    };
    for (const auto& c : cases) {
        // A new estimator for each case, so that no frames carry over from the one before.
        MeanTransformEstimator estimator(books, c.form);
        for (int codebook = 0; codebook < 2; ++codebook) {
            for (int density = 0; density < 3; ++density) {
                const float* mu = books->mean(codebook, 0, density);
                float feature[2];
                for (std::size_t i = 0; i < 2; ++i) {
                    // In the full case the mean (-1, 2) gives -1.2 + 0.6 + 0.5 = -0.1 and 0.1 +
                    // 1.6 - 1 = 0.7.
                    feature[i] = static_cast<float>(c.matrix[i][0] * mu[0] +
                                                    c.matrix[i][1] * mu[1] + c.bias[i]);
                }
                // All the weight goes to the density the frame was made from, which leaves no
                // doubt about which mean it belongs to.
                std::vector<double> posteriors(3, 0.0);
                posteriors[static_cast<std::size_t>(density)] = 1.0;
                estimator.addFrame(feature, codebook, posteriors);
            }
        }
        EXPECT_EQ(estimator.frames(), 6);
        const auto text = estimator.transformText(c.priorFrames);
        ASSERT_TRUE(text);
        const auto transforms = parse(*text);
        ASSERT_EQ(transforms.size(), 1u);
        for (std::size_t i = 0; i < 2; ++i) {
            // The tolerance absorbs the rounding of float frames and of numbers written as text.
            // It also covers the trace that six frames leave against a prior of 1e9.
            EXPECT_NEAR(transforms[0].bias[i], c.expectedBias[i], 1e-3) << *text;
            for (std::size_t k = 0; k < 2; ++k) {
                EXPECT_NEAR(transforms[0].matrix[i][k], c.expectedMatrix[i][k], 1e-3) << *text;
            }
        }
    }
}

// With no frames the prior alone decides, so the identity and a zero bias are compared exactly,
// without a tolerance.
TEST(MeanTransformEstimator, NothingHeardIsNoChange) {
    const auto books = PhoneCodebooks::make({"A"}, {2}, 2, {0, 0, 1, 1}, {1, 1, 1, 1});
    ASSERT_TRUE(books);
    const auto text =
        MeanTransformEstimator(books, AdaptationSettings::Form::Full).transformText(100);
    ASSERT_TRUE(text);
    const auto transforms = parse(*text);
    EXPECT_EQ(transforms[0].matrix, (std::vector<std::vector<double>>{{1, 0}, {0, 1}}));
    EXPECT_EQ(transforms[0].bias, (std::vector<double>{0, 0}));
}

// One codebook of two densities in two dimensions needs four means and four variances. The first
// call has three of each and the third lacks one variance; the second has matching empty arrays
// but no phones, which is refused as well.
TEST(PhoneCodebooks, SizesThatDisagreeAreRefused) {
    EXPECT_FALSE(PhoneCodebooks::make({"A"}, {2}, 2, {0, 0, 1}, {1, 1, 1}));
    EXPECT_FALSE(PhoneCodebooks::make({}, {2}, 2, {}, {}));
    EXPECT_FALSE(PhoneCodebooks::make({"A"}, {2}, 2, {0, 0, 1, 1}, {1, 1, 1}));
}

// A decoder learns from its own words on its adapter's thread and applies what it learnt at a
// silence; the words of later speech still come out.
TEST(ChannelAdapter, ADecoderAppliesWhatItLearntAndGoesOnHearing) {
    const std::string clips =
        std::string(KV_TESTDATA) + "/librivox/sense_and_sensibility_01_austen_64kb-";
    DecoderSettings settings;
    settings.adaptation = AdaptationSettings{};
    // Low thresholds, so that two sentences are enough to learn from.
    settings.adaptation->firstFrames = 100;
    settings.adaptation->everyFrames = 100;
    settings.adaptation->learnBeforeNextUtterance = true;
    std::string heard;
    // The callback writes to `heard`, which is declared first and so outlives the decoder.
    SphinxDecoder decoder(model(), settings, [&](const Recognition& r) {
        if (r.isFinal) heard += r.text() + " ";
    });
    // One second of zeros at 16 kHz after each clip, the silence at which a learnt transform can
    // be applied.
    const std::vector<int16_t> pause(16000, 0);
    int appliedBeforeLast = 0;
    for (const char* id : {"0870", "0890", "0880"}) {
        auto audio = readWav(clips + id + ".wav");
        ASSERT_TRUE(audio) << id;
        // Read before each clip is fed, so the last value counts what the first two clips and
        // their pauses brought. At least 1 shows that the third clip was decoded with a transform
        // in place.
        appliedBeforeLast = decoder.transformsApplied();
        decoder.process(audio->samples.data(), audio->samples.size());
        decoder.process(pause.data(), pause.size());
    }
    decoder.finish();
    EXPECT_GE(appliedBeforeLast, 1) << "nothing learnt from two sentences";
    EXPECT_GT(decoder.adaptationCpuSeconds(), 0.0);
    // "he was not an ill disposed young man", heard after the transforms
    EXPECT_NE(heard.find("young man"), std::string::npos) << heard;
}

}  // namespace
}  // namespace kv
