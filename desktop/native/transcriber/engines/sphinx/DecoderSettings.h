// Every tuning knob of the pocketsphinx recogniser, in one place. The figures behind these values
// are in docs/2026-12-17-decoder-tuning.md and docs/2026-12-17-decoder-latency-and-cpu.md.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv {

// How a channel's decoder adapts its acoustic model to the voices it hears (Adaptation.h).
struct AdaptationSettings {
    // Full: each feature stream's means move by a full matrix and a bias; Diagonal: each
    // dimension by a scale and a bias alone, fewer values to learn (the choice: docs/).
    enum class Form { Full, Diagonal };
    Form form = Form::Full;
    // Words whose posterior is lower are not learnt from.
    double minConfidence = 0.5;
    // Frames of confident words (10 ms each) before the first transform, and between later ones.
    double firstFrames = 500;
    double everyFrames = 500;
    // The pull towards no change, in frames of speech.
    double priorFrames = 300;
    // Tools and tests: each utterance is learnt from before the next one is decoded, so that a
    // run gives the same words whatever the machine's load.
    bool learnBeforeNextUtterance = false;
};

struct DecoderSettings {
    // Decoder options handed to pocketsphinx, on top of its defaults and the model's feat.params.
    // Tuned on the mean word error rate over frame phases (docs/): lighter language weights in
    // the first two passes than in the last let the acoustics propose more, a cheaper silence and
    // a smaller insertion penalty keep short function words (37.5% -> about 27%). Checked again on
    // the larger tuning set (docs/): no other value of these, nor of the phone penalty, the
    // beams or the voice threshold, did better clean and noisy together by more than a few of its
    // 1045 words.
    std::vector<std::pair<std::string, std::string>> options = {
        {"-remove_noise", "yes"},
        {"-lw", "6.0"},
        {"-fwdflatlw", "7.0"},
        {"-bestpathlw", "13.0"},
        {"-silprob", "0.1"},
        {"-wip", "0.1"},
        // Caps on the search that cost no accuracy here and a third of the decoding time.
        {"-maxhmmpf", "4000"},
        {"-maxwpf", "10"},
        // The flat-lexicon pass runs over the whole utterance once it has ended, so its cost is
        // a wait for every final: narrower beams and fewer candidate words per frame take about
        // a third off it at no cost on the tuning set (docs/); without the pass at all, noisy
        // speech lost 3 points.
        {"-fwdflatbeam", "1e-50"},
        {"-fwdflatwbeam", "1e-25"},
        {"-fwdflatefwid", "2"},
        {"-fwdflatsfwin", "10"},
        // Voice activity detection, in 10 ms frames: 0.3 s of silence ends an utterance, which
        // bounds the delay from the end of speech to its final result.
        {"-vad_threshold", "2.0"},
        {"-vad_prespeech", "20"},
        {"-vad_startspeech", "10"},
        {"-vad_postspeech", "30"},
    };

    // Each utterance is normalised by the cepstral mean of the channel's earlier speech. That fits
    // once the channel has spoken, but not the first utterance (the model's defaults) nor the
    // first after a switch to a device of another level. An utterance whose own mean lies further
    // than this from the channel's is decoded again with its own, and the channel's mean starts
    // again from it; a nearer one is folded into the channel's. Euclidean distance over the 13
    // cepstra; nothing: never again. On the tuning set (docs/) a first utterance lay 22 to 44
    // from the defaults, later ones of the same voice 5 to 17 from the channel's (one synthetic
    // voice up to 23); each one decoded twice costs CPU.
    std::optional<double> secondLookDistance = 20.0;
    // Audio kept from before the voice detector's onset for that second decoding: its look-back
    // (-vad_prespeech plus -vad_startspeech) with room to spare.
    double preRollSeconds = 0.5;
    // A channel's first utterance has only the model's start values to be normalised with. Rather
    // than decoding all of it again at its end (which its final would wait for), it starts again
    // with its own mean once it has firstLookFrames frames (10 ms each) and again each time its
    // frames have doubled, up to firstLookLastFrames; its end then waits for no second decoding.
    // Nothing: the second look at the end alone.
    std::optional<long> firstLookFrames = 100;
    long firstLookLastFrames = 800;

    // Adaptation of the acoustic model to the channel's voices; nothing: none.
    std::optional<AdaptationSettings> adaptation = AdaptationSettings{};

    // Largest value of the faint white noise added to the audio before the decoder hears it, in
    // 16-bit sample units (NoiseFloor.h); 0: none. Off: 8 (about -77 dB full scale) took the
    // clean tuning set's word errors from 31.6% to 26.6% joined, the synthetic voices most, but a
    // natural recording that follows digital silence then loses its first words ("ten of clubs"
    // heard as "i've been up close"), the first-utterance fault the channel's mean cures (docs/).
    int noiseFloorAmplitude = 0;

    // The language model's probability of a word of the host's vocabulary, as a multiple of a
    // uniform unigram's (one over the number of words in the model), and at most the share of
    // all probability that the vocabulary's words take together (a long list gives each word
    // less). Tuned on the names tuning set and the recognition tuning set (docs/).
    double vocabularyWeight = 300;
    double vocabularyMass = 0.05;

    // Audio handed to the decoder per call; also the granularity of end-of-speech detection.
    int chunkSamples = 320;
    // Minimum audio between two looks at the partial hypothesis once an utterance shows words;
    // before its first words every chunk is looked at.
    double partialIntervalSeconds = 0.2;
    // Utterances are cut at a pause once this long, and unconditionally at maxUtteranceSeconds:
    // the decoder's lattice grows with the utterance and long ones fail outright.
    double softUtteranceSeconds = 15.0;
    long pauseFrames = 20;  // 10 ms frames after the last word that make a pause to cut at
    double maxUtteranceSeconds = 25.0;

    // Tests only: the Nth call (counting from 1, per decoder) of one library function fails as if
    // the library had reported an error, to exercise what a decoder failing mid-meeting does.
    enum class DecoderCall { ProcessRaw, EndUtterance, StartUtterance };
    struct InjectedFault {
        DecoderCall call = DecoderCall::ProcessRaw;
        long nth = 1;
    };
    std::optional<InjectedFault> injectedFault;
    // Tests only: called between the pieces of a second decoding, while the language model is
    // free for other decoders.
    std::function<void()> betweenSecondLookPieces;
};

}  // namespace kv
