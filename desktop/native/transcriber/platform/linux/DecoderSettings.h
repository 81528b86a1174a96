// Every tuning knob of the pocketsphinx recogniser, in one place. The figures behind these values
// are in this folder's README (word error rate on the LibriVox clips of pocketsphinx-testdata).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv {

struct DecoderSettings {
    // Decoder options handed to pocketsphinx, on top of its defaults and the model's feat.params.
    // Spectral noise subtraction hurts clean speech more than it helps; lighter language weights in
    // the first two passes let the acoustics decide more often (36.6% -> 21.1% WER).
    std::vector<std::pair<std::string, std::string>> options = {
        {"-remove_noise", "no"},
        {"-lw", "6.0"},
        {"-fwdflatlw", "7.0"},
        // Voice activity detection, in 10 ms frames: 0.3 s of silence ends an utterance, which
        // bounds the delay from the end of speech to its final result.
        {"-vad_threshold", "2.0"},
        {"-vad_prespeech", "20"},
        {"-vad_startspeech", "10"},
        {"-vad_postspeech", "30"},
    };

    // Audio handed to the decoder per call; also the granularity of end-of-speech detection.
    int chunkSamples = 320;
    // Minimum audio between two looks at the partial hypothesis while speech goes on.
    double partialIntervalSeconds = 0.2;
    // Utterances are cut at a pause once this long, and unconditionally at maxUtteranceSeconds:
    // the decoder's lattice grows with the utterance and long ones fail outright.
    double softUtteranceSeconds = 15.0;
    long pauseFrames = 20;
    double maxUtteranceSeconds = 25.0;
};

}  // namespace kv
