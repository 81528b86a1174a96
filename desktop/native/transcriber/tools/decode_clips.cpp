// decode_clips [--joined] [--root DIR] [--gap SECONDS] [--option NAME VALUE]... CLIP.wav...
// Runs the recogniser over 16 kHz mono clips and prints, per clip, "words (clip-id)": the
// hypothesis format that sclite reads. Separately each clip gets a fresh decoder; with --joined
// one decoder hears all clips in turn with a second of silence (--gap) after each, as in a meeting.
// Results are kept per clip path; the id is the file name without its extension, or with --root
// the path below DIR with "-" for "/" ("clean/voice1/s03"), so that clips of the same name in
// different folders stay apart. Two clips with the same id are refused.
// --verbose shows every result with its times; --stats prints the decoder's cost and latencies
// ("name: value unit"); --shift N puts N samples of silence first (the frame phase matters on
// so few words); --prime CLIP lets every new decoder hear CLIP first, its words dropped.
// Extra decoder options override the tuned ones, and --second-look DISTANCE|off the distance
// at which an utterance is decoded again, for trying settings. --noise-suppression
// low|moderate|high|veryhigh|off runs the clips through the channel's noise suppressor first
// (one per decoder; default off, as in the program), as the program's channels hear them with
// KV_NOISE_SUPPRESSION=1 at the low level. --noise-floor AMPLITUDE sets the faint noise added
// before the decoder (NoiseFloor.h; 0: none). --vocabulary PATH gives the decoders a host's
// vocabulary file as the program reads it (entries it cannot pronounce are named on stderr), at
// --vocabulary-weight W (DecoderSettings::vocabularyWeight). --load-cost prints the time and
// memory that loading the language model takes, with the vocabulary if given, and decodes
// nothing; --print-vocabulary-weight prints the program's weight. --adaptation
// off|full|diagonal chooses the acoustic model's adaptation (Adaptation.h; default as in the
// program), each utterance learnt from before the next is decoded so that a run is repeatable;
// --first-look off|FRAMES when a channel's first utterance starts again with its own mean.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engines/sphinx/DecoderSettings.h"
#include "engines/sphinx/Pronouncer.h"
#include "engines/sphinx/SharedLanguageModel.h"
#include "engines/sphinx/SphinxDecoder.h"
#include "engines/webrtc/ApmNoiseSuppressor.h"
#include "recognition/Vocabulary.h"
#include "tools/WavFile.h"

namespace {

namespace fs = std::filesystem;

// The path a clip's results are kept under: the same file named two ways is one clip.
std::string clipKey(const std::string& path) {
    return fs::absolute(path).lexically_normal();
}

std::string clipId(const std::string& path, const std::optional<std::string>& root) {
    if (!root) return fs::path(path).stem();
    fs::path relative = fs::absolute(path).lexically_normal().lexically_relative(
        fs::absolute(*root).lexically_normal());
    std::string id = relative.replace_extension().generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    return id;
}

// The process's resident memory, from the kernel's accounting.
double residentMegabytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    long kilobytes = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1) break;
    }
    std::fclose(status);
    return static_cast<double>(kilobytes) / 1024.0;
}

}  // namespace

struct Latencies {
    std::vector<double> finals;         // end of the last word to the final, seconds
    std::vector<double> firstFinals;    // the same, for each decoder's first final
    std::vector<double> firstPartials;  // start of the first word to the first partial
    std::vector<double> partialGaps;    // audio between successive partials of an utterance

    static double mean(const std::vector<double>& values) {
        double sum = 0;
        for (double v : values) sum += v;
        return values.empty() ? 0 : sum / static_cast<double>(values.size());
    }
    static double max(const std::vector<double>& values) {
        double top = 0;
        for (double v : values) top = std::max(top, v);
        return top;
    }
};

int main(int argc, char** argv) {
    kv::DecoderSettings settings;
    bool joined = false;
    bool verbose = false;
    bool stats = false;
    long shift = 0;
    double gapSeconds = 1.0;
    std::optional<std::string> prime;
    std::optional<std::string> root;
    std::optional<std::string> vocabularyPath;
    bool loadCost = false;
    std::optional<kv::ApmNoiseSuppressor::Level> suppressorLevel;
    std::vector<std::string> clips;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--joined") {
            joined = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--stats") {
            stats = true;
        } else if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--second-look" && i + 1 < argc) {
            const std::string distance = argv[++i];
            settings.secondLookDistance =
                distance == "off" ? std::nullopt : std::optional(std::stod(distance));
        } else if (arg == "--noise-suppression" && i + 1 < argc) {
            const std::string level = argv[++i];
            suppressorLevel = kv::ApmNoiseSuppressor::levelNamed(level);
            if (!suppressorLevel && level != "off") {
                std::fprintf(stderr, "--noise-suppression: no level \"%s\"\n", level.c_str());
                return 1;
            }
        } else if (arg == "--noise-floor" && i + 1 < argc) {
            settings.noiseFloorAmplitude = std::stoi(argv[++i]);
        } else if (arg == "--adaptation" && i + 1 < argc) {
            const std::string form = argv[++i];
            if (form == "off") {
                settings.adaptation.reset();
            } else if (form == "full" || form == "diagonal") {
                settings.adaptation = settings.adaptation.value_or(kv::AdaptationSettings{});
                settings.adaptation->form = form == "full" ? kv::AdaptationSettings::Form::Full
                                                           : kv::AdaptationSettings::Form::Diagonal;
            } else {
                std::fprintf(stderr, "--adaptation: off, full or diagonal, not \"%s\"\n",
                             form.c_str());
                return 1;
            }
        } else if (arg == "--first-look" && i + 1 < argc) {
            const std::string frames = argv[++i];
            settings.firstLookFrames =
                frames == "off" ? std::nullopt : std::optional(std::stol(frames));
        } else if (arg == "--prime" && i + 1 < argc) {
            prime = argv[++i];
        } else if (arg == "--gap" && i + 1 < argc) {
            gapSeconds = std::stod(argv[++i]);
        } else if (arg == "--shift" && i + 1 < argc) {
            shift = std::stol(argv[++i]);
        } else if (arg == "--vocabulary" && i + 1 < argc) {
            vocabularyPath = argv[++i];
        } else if (arg == "--vocabulary-weight" && i + 1 < argc) {
            settings.vocabularyWeight = std::stod(argv[++i]);
        } else if (arg == "--print-vocabulary-weight") {
            std::printf("%g\n", settings.vocabularyWeight);
            return 0;
        } else if (arg == "--load-cost") {
            loadCost = true;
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
    std::map<std::string, std::string> clipOfId;
    for (const auto& clip : clips) {
        auto [at, added] = clipOfId.emplace(clipId(clip, root), clip);
        if (!added) {
            std::fprintf(stderr, "%s and %s would both be scored as \"%s\"%s\n", at->second.c_str(),
                         clip.c_str(), at->first.c_str(), root ? "" : ": name a --root");
            return 1;
        }
    }
    auto model = kv::findSpeechModel(kv::defaultModelRoots(), "en-US");
    if (!model) {
        std::fprintf(stderr, "%s\n", kv::missingModelDescription("en-US").c_str());
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    const auto loadStart = Clock::now();
    std::vector<std::string> vocabulary;
    if (vocabularyPath) {
        std::string why;
        const auto entries = kv::readVocabulary(*vocabularyPath, &why);
        if (!entries) {
            std::fprintf(stderr, "%s: %s\n", vocabularyPath->c_str(), why.c_str());
            return 1;
        }
        for (const auto& entry : *entries) {
            if (kv::pronounceableText(entry)) {
                vocabulary.push_back(entry);
            } else {
                std::fprintf(stderr, "skipped: %s\n", entry.c_str());
            }
        }
    }
    if (loadCost) {
        // What a run with two channels loads before "listening": the language model with the
        // vocabulary, and two decoders over it.
        const double rssBefore = residentMegabytes();
        const auto shared = kv::SharedLanguageModel::load(*model, settings, vocabulary);
        const kv::SphinxDecoder first(*model, settings, nullptr, shared);
        const kv::SphinxDecoder second(*model, settings, nullptr, shared);
        std::printf("load_seconds: %.3f s\n",
                    std::chrono::duration<double>(Clock::now() - loadStart).count());
        std::printf("load_resident: %.1f MB\n", residentMegabytes() - rssBefore);
        std::printf("vocabulary_entries: %zu entries\n", vocabulary.size());
        return 0;
    }

    if (settings.adaptation) settings.adaptation->learnBeforeNextUtterance = true;
    std::map<std::string, std::string> hypotheses;
    std::string current;
    std::shared_ptr<kv::SharedLanguageModel> language;
    std::unique_ptr<kv::SphinxDecoder> decoder;
    std::unique_ptr<kv::NoiseSuppressorEngine> suppressor;
    // Whole 10 ms frames through the suppressor; a last partial frame (within a clip's room) as
    // it is. Counted apart from decoding: the channel's capture thread runs it.
    std::clock_t suppressorCpu = 0;
    auto suppressed = [&](std::vector<int16_t> samples) {
        if (!suppressor) return samples;
        const std::clock_t before = std::clock();
        constexpr std::size_t frame = kv::SphinxDecoder::kSampleRate / 100;
        std::vector<float> x(frame);
        for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
            for (std::size_t i = 0; i < frame; ++i) x[i] = samples[at + i] / 32768.0f;
            suppressor->process(x.data());
            for (std::size_t i = 0; i < frame; ++i) {
                samples[at + i] = static_cast<int16_t>(
                    std::lround(std::clamp(x[i] * 32768.0f, -32768.0f, 32767.0f)));
            }
        }
        suppressorCpu += std::clock() - before;
        return samples;
    };
    Latencies latencies;
    bool decoderHadFinal = false;
    double adaptationCpu = 0;  // of the decoders let go
    Clock::time_point callStarted;
    std::optional<double> lastPartialAt;
    auto onResult = [&](const kv::Recognition& r) {
        // How far the audio had to go past the words, plus the time this call took so far: the
        // delay a live listener sees when decoding keeps up with real time.
        const double audio = decoder->consumedSeconds();
        const double compute = std::chrono::duration<double>(Clock::now() - callStarted).count();
        if (verbose) {
            std::fprintf(stderr, "%s %6.2f-%6.2f @%6.2f %s\n", r.isFinal ? "final  " : "partial",
                         r.start, r.end, audio, r.text().c_str());
        }
        if (!r.isFinal) {
            if (!lastPartialAt) {
                latencies.firstPartials.push_back(audio - r.start + compute);
            } else {
                latencies.partialGaps.push_back(audio - *lastPartialAt);
            }
            lastPartialAt = audio;
            return;
        }
        lastPartialAt.reset();
        latencies.finals.push_back(audio - r.end + compute);
        if (!std::exchange(decoderHadFinal, true)) {
            latencies.firstFinals.push_back(latencies.finals.back());
        }
        auto& text = hypotheses[current];  // keyed by the clip's path
        if (!text.empty()) text += ' ';
        text += r.text();
    };
    const std::vector<int16_t> gap(static_cast<size_t>(gapSeconds * kv::SphinxDecoder::kSampleRate),
                                   0);
    const std::vector<int16_t> lead(static_cast<size_t>(shift), 0);
    // Pieces as the capture path delivers them: 4096 frames at 48 kHz.
    std::clock_t cpu = 0;  // decoding only, model loads excluded
    auto feed = [&](const std::vector<int16_t>& samples) {
        const std::clock_t before = std::clock();
        for (size_t at = 0; at < samples.size(); at += 1365) {
            callStarted = Clock::now();
            decoder->process(samples.data() + at, std::min<size_t>(1365, samples.size() - at));
        }
        cpu += std::clock() - before;
    };
    auto finish = [&] {
        const std::clock_t before = std::clock();
        callStarted = Clock::now();
        decoder->finish();
        cpu += std::clock() - before;
    };
    double audioSeconds = 0;
    try {
        for (const auto& clip : clips) {
            auto audio = kv::readWav(clip);
            if (!audio || audio->channels != 1 || audio->sampleRate != 16000) {
                std::fprintf(stderr, "%s: not a 16 kHz mono 16-bit WAV file\n", clip.c_str());
                return 1;
            }
            if (!decoder || !joined) {
                // A fresh decoder each, over the one language model as the program's channels
                // share it: its results are a lone decoder's.
                if (!language) {
                    language = kv::SharedLanguageModel::load(*model, settings, vocabulary);
                }
                if (decoder) adaptationCpu += decoder->adaptationCpuSeconds();
                decoder = std::make_unique<kv::SphinxDecoder>(*model, settings, onResult, language);
                decoderHadFinal = false;
                suppressor = suppressorLevel ? kv::ApmNoiseSuppressor::withLevel(
                                                   kv::SphinxDecoder::kSampleRate, *suppressorLevel)
                                             : nullptr;
                feed(lead);
                if (prime) {
                    auto heard = kv::readWav(*prime);
                    if (!heard) {
                        std::fprintf(stderr, "%s: not a WAV file\n", prime->c_str());
                        return 1;
                    }
                    current = "";  // its words are nobody's
                    feed(suppressed(heard->samples));
                    finish();
                }
            }
            current = clipKey(clip);
            hypotheses[current];
            feed(suppressed(audio->samples));
            feed(suppressed(gap));
            audioSeconds += static_cast<double>(audio->samples.size() + gap.size()) / 16000.0;
            if (!joined) finish();
        }
        if (decoder) {
            finish();
            adaptationCpu += decoder->adaptationCpuSeconds();
        }
    } catch (const kv::DecoderError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    for (const auto& clip : clips) {
        std::printf("%s (%s)\n", hypotheses[clipKey(clip)].c_str(), clipId(clip, root).c_str());
    }
    if (stats) {
        std::fprintf(stderr, "decoder cpu per audio second: %.3f s\n",
                     static_cast<double>(cpu) / CLOCKS_PER_SEC / audioSeconds);
        std::fprintf(stderr, "noise suppressor cpu per audio second: %.4f s\n",
                     static_cast<double>(suppressorCpu) / CLOCKS_PER_SEC / audioSeconds);
        std::fprintf(stderr, "end of speech to final, mean: %.2f s\n",
                     Latencies::mean(latencies.finals));
        std::fprintf(stderr, "end of speech to final, max: %.2f s\n",
                     Latencies::max(latencies.finals));
        std::fprintf(stderr, "end of speech to first final, mean: %.2f s\n",
                     Latencies::mean(latencies.firstFinals));
        std::fprintf(stderr, "end of speech to first final, max: %.2f s\n",
                     Latencies::max(latencies.firstFinals));
        std::fprintf(stderr, "adaptation cpu per audio second: %.4f s\n",
                     adaptationCpu / audioSeconds);
        std::fprintf(stderr, "speech onset to first partial, mean: %.2f s\n",
                     Latencies::mean(latencies.firstPartials));
        std::fprintf(stderr, "partial interval, mean: %.2f s\n",
                     Latencies::mean(latencies.partialGaps));
    }
    return 0;
}
