// decode_clips [--joined] [--option NAME VALUE]... CLIP.wav...
// Runs the recogniser over 16 kHz mono clips and prints, per clip, "words (clip-id)": the
// hypothesis format that sclite reads. Separately each clip gets a fresh decoder; with --joined
// one decoder hears all clips in turn with a second of silence between them, as in a meeting.
// --verbose shows every result with its times. Extra decoder options override the tuned ones, for
// trying settings. Timings go to stderr.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DecoderSettings.h"
#include "SphinxDecoder.h"
#include "WavFile.h"

namespace {

std::string clipId(const std::string& path) {
    return std::filesystem::path(path).stem();
}

}  // namespace

int main(int argc, char** argv) {
    kv::DecoderSettings settings;
    bool joined = false;
    bool verbose = false;
    std::vector<std::string> clips;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--joined") {
            joined = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--option" && i + 2 < argc) {
            std::string name = argv[i + 1];
            std::string value = argv[i + 2];
            i += 2;
            bool replaced = false;
            for (auto& option : settings.options) {
                if (option.first == name) option.second = value, replaced = true;
            }
            if (!replaced) settings.options.emplace_back(name, value);
        } else {
            clips.push_back(arg);
        }
    }
    auto model = kv::findSpeechModel(kv::defaultModelRoots(), "en-US");
    if (!model) {
        std::fprintf(stderr, "%s\n", kv::missingModelDescription("en-US").c_str());
        return 1;
    }

    std::map<std::string, std::string> hypotheses;
    std::string current;
    auto onResult = [&](const kv::Recognition& r) {
        if (verbose) {
            std::fprintf(stderr, "%s %6.2f-%6.2f %s\n", r.isFinal ? "final  " : "partial", r.start,
                         r.end, r.text().c_str());
        }
        if (!r.isFinal) return;
        auto& text = hypotheses[current];
        if (!text.empty()) text += ' ';
        text += r.text();
    };
    const std::vector<int16_t> gap(kv::SphinxDecoder::kSampleRate, 0);
    auto started = std::chrono::steady_clock::now();
    double audioSeconds = 0;
    try {
        std::unique_ptr<kv::SphinxDecoder> decoder;
        for (const auto& clip : clips) {
            auto audio = kv::readWav(clip);
            if (!audio || audio->channels != 1 || audio->sampleRate != 16000) {
                std::fprintf(stderr, "%s: not a 16 kHz mono 16-bit WAV file\n", clip.c_str());
                return 1;
            }
            if (!decoder || !joined) {
                decoder = std::make_unique<kv::SphinxDecoder>(*model, settings, onResult);
            }
            current = clipId(clip);
            hypotheses[current];
            decoder->process(audio->samples.data(), audio->samples.size());
            decoder->process(gap.data(), gap.size());
            audioSeconds += static_cast<double>(audio->samples.size() + gap.size()) / 16000.0;
            if (!joined) decoder->finish();
        }
        if (decoder) decoder->finish();
    } catch (const kv::DecoderError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const auto& clip : clips) {
        std::printf("%s (%s)\n", hypotheses[clipId(clip)].c_str(), clipId(clip).c_str());
    }
    std::fprintf(stderr, "decoded %.1f s of audio in %.2f s\n", audioSeconds, wall);
    return 0;
}
