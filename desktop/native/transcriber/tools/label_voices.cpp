// Runs the voice labeller over a WAV file (16 kHz mono 16-bit) as the live channel would, and
// prints what a host would have seen, one line each:
//   final START END VOICE   a stretch's voice when its utterance's final would be written
//   now T VOICE             every 0.1 s, the voice of the latest speech (none: 0)
//   voices N                at the end, the voices numbered
//   cpu SECONDS AUDIO       processor time of the labeller and the audio's length
// Settings are changed with NAME=VALUE arguments after the file (tuning only).
// With --hours H instead, the file is labelled over and over for H hours of audio and only the
// resident memory is printed: "rss-first-hour KB" and "rss-end KB".
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/WavFile.h"
#include "voices/VoiceLabeller.h"

namespace {

long residentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int measureMemory(const std::vector<float>& audio, const kv::VoiceSettings& settings,
                  double hours) {
    kv::VoiceLabeller labeller(settings);
    constexpr std::size_t block = 320;
    long firstHour = 0;
    while (labeller.heardSeconds() < hours * 3600) {
        for (std::size_t at = 0; at < audio.size(); at += block) {
            labeller.append(audio.data() + at, std::min(block, audio.size() - at));
        }
        if (firstHour == 0 && labeller.heardSeconds() >= 3600) firstHour = residentKilobytes();
    }
    std::printf("rss-first-hour %ld\nrss-end %ld\n", firstHour, residentKilobytes());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: kv_label_voices FILE.wav [NAME=VALUE...]\n";
        return 2;
    }
    double hours = 0;
    kv::VoiceSettings settings;
    std::map<std::string, double*> doubles{{"speechAboveFloorDb", &settings.speechAboveFloorDb},
                                           {"minSpeechLevelDb", &settings.minSpeechLevelDb},
                                           {"newVoiceDistance", &settings.newVoiceDistance},
                                           {"youngVoiceFrames", &settings.youngVoiceFrames},
                                           {"pitchWeight", &settings.pitchWeight},
                                           {"voicePriorFrames", &settings.voicePriorFrames},
                                           {"stretchPriorFrames", &settings.stretchPriorFrames},
                                           {"genericPriorFrames", &settings.genericPriorFrames},
                                           {"minPitchSpread", &settings.minPitchSpread},
                                           {"continueSeconds", &settings.continueSeconds},
                                           {"continueMargin", &settings.continueMargin},
                                           {"confirmSeconds", &settings.confirmSeconds},
                                           {"sameVoiceDistance", &settings.sameVoiceDistance},
                                           {"relabelSeconds", &settings.relabelSeconds}};
    std::map<std::string, int*> ints{{"pauseFrames", &settings.pauseFrames},
                                     {"maxStretchFrames", &settings.maxStretchFrames},
                                     {"minStretchFrames", &settings.minStretchFrames},
                                     {"provisionalFrames", &settings.provisionalFrames}};
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--hours" && i + 1 < argc) {
            hours = std::stod(argv[++i]);
            continue;
        }
        auto eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        double value = std::stod(arg.substr(eq + 1));
        if (doubles.count(name)) {
            *doubles[name] = value;
        } else if (ints.count(name)) {
            *ints[name] = static_cast<int>(value);
        } else {
            std::cerr << "unknown setting " << name << "\n";
            return 2;
        }
    }
    const auto wav = kv::readWav(argv[1]);
    if (!wav || wav->sampleRate != kv::CepstralFrames::kSampleRate || wav->channels != 1) {
        std::cerr << argv[1] << ": not a 16 kHz mono 16-bit WAV file\n";
        return 1;
    }
    std::vector<float> audio(wav->samples.size());
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = wav->samples[i] / 32768.0f;
    if (hours > 0) return measureMemory(audio, settings, hours);
    // A final is written once its utterance has ended: 0.3 s of silence and the decoder's turn.
    constexpr double finalDelay = 0.5;
    constexpr std::size_t block = 160;
    kv::VoiceLabeller labeller(settings);
    double reportedUpTo = 0;
    double nextNow = 0.1;
    double cpu = 0;
    std::optional<kv::VoiceSpan> final;
    auto flush = [&] {
        if (final) std::printf("final %.3f %.3f %d\n", final->start, final->end, final->voice);
        final.reset();
    };
    for (std::size_t at = 0; at < audio.size(); at += block) {
        const std::clock_t before = std::clock();
        labeller.append(audio.data() + at, std::min(block, audio.size() - at));
        cpu += static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
        const double now = labeller.heardSeconds();
        for (const auto& span : labeller.spans(reportedUpTo, now - finalDelay)) {
            const double end = std::min(span.end, now - finalDelay);
            if (end <= reportedUpTo) continue;
            const double start = std::max(span.start, reportedUpTo);
            if (final && final->voice == span.voice && start - final->end < 1e-6) {
                final->end = end;
            } else {
                flush();
                final = kv::VoiceSpan{start, end, span.voice};
            }
        }
        reportedUpTo = std::max(reportedUpTo, now - finalDelay);
        if (now >= nextNow) {
            std::printf("now %.2f %d\n", now, labeller.latestVoice(now - 1.0, now).value_or(0));
            nextNow += 0.1;
        }
    }
    flush();
    std::printf("voices %d\n", labeller.voiceCount());
    std::printf("cpu %.4f %.3f\n", cpu,
                static_cast<double>(audio.size()) / kv::CepstralFrames::kSampleRate);
    return 0;
}
