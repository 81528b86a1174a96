// echo_cost [OPTION]... FAR.raw MIC.raw
// echo_cost --room DELAY_MS GAIN_DB|none [OPTION]... FAR.raw NEAR.raw
// The CPU the echo canceller adds to the microphone path: both recordings (16 kHz mono signed
// 16-bit) brought to 48 kHz float, as the capture delivers them, then fed in 4096-frame buffers
// through the canceller on a clock that advances with the audio. Prints
// "echo_canceller_cpu: seconds s/s", CPU seconds per second of microphone audio.
//
// --room makes the microphone itself: NEAR (what the user says) plus the echo of FAR through a
// room (DELAY_MS to the loudspeaker's direct sound, GAIN_DB its level against the played signal,
// then a decaying reverberant tail drawn from a fixed seed), or NEAR alone with "none". Knowing
// both parts, it also prints the echo's attenuation, what the canceller took out of the user's
// own speech and the delay it adds ("name: value unit" lines).
//
// Options: --out CLEAN.raw writes the cleaned microphone (16 kHz mono signed 16-bit; with --room
// lined up on the microphone); --mic-out MIC.raw writes the microphone --room made; --engine none
// passes the microphone through; --gate-db DB|off tries another gate threshold; --wander MS makes
// the room's echo path drift and jump by up to MS more (see wandering); --far-late N hands each
// far buffer over N buffers (85 ms each) after the microphone's heard with it, as a system audio
// delivered late does.
//
// kv_echo_cost runs AEC3 as Aec3EchoCanceller::make sets it up; --aec3 NAME=VALUE
// (repeatable) changes one setting on top of that (see applySetting), --aec3-defaults starts
// from AEC3's own defaults instead; --near-db DB|off sets the double-talk judgement's margin (off
// turns it off; see DoubleTalkJudge::Settings): how far above the echo's usual share a frame's
// linear output must be to be taken for the user; --near-corr R|off the highest correlation
// with the far end at the echo's delay such a frame may have (off: not looked at);
// --near-output linear|suppressed what such a frame hands on. kv_echo_cost_webrtc03 runs the engine
// of webrtc-audio-processing 0.3, for comparison (--suppression low|moderate|high).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "echo/EchoCanceller.h"
#include "recognition/ChannelTranscriber.h"
#ifdef KV_ECHO_COST_WEBRTC03
#include "engines/webrtc/WebRtcEchoCanceller.h"
#else
#include <api/audio/echo_canceller3_config.h>

#include "engines/webrtc/Aec3EchoCanceller.h"
#endif

namespace {

constexpr int narrowRate = 16000;
constexpr std::uint32_t bufferFrames = 4096;
constexpr int wideRate = 48000;

std::vector<float> readPcm(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t x = 0;
        std::memcpy(&x, bytes.data() + 2 * i, 2);
        samples[i] = static_cast<float>(x) / 32768.0f;
    }
    return samples;
}

void writePcm(const std::string& path, const std::vector<float>& samples) {
    std::vector<std::int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const float x = std::clamp(samples[i], -1.0f, 32767.0f / 32768.0f);
        pcm[i] = static_cast<std::int16_t>(std::lround(x * 32768.0f));
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pcm.data()),
              static_cast<std::streamsize>(pcm.size() * sizeof(std::int16_t)));
}

// The samples at 48 kHz in whole capture-sized buffers, as the capture delivers them.
std::vector<kv::PCMBufferRef> capturedBuffers(const std::vector<float>& samples) {
    const auto narrow = kv::AudioFormat::make(kv::SampleType::Float32, narrowRate, 1);
    const auto wide = kv::AudioFormat::make(kv::SampleType::Float32, wideRate, 1);
    std::vector<kv::PCMBufferRef> buffers;
    auto pcm = kv::PCMBuffer::make(*narrow, static_cast<std::uint32_t>(samples.size()));
    if (!pcm || samples.empty()) return buffers;
    std::copy(samples.begin(), samples.end(), pcm->floatData(0));
    pcm->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    auto converter = kv::makeAudioConverter(*narrow, *wide);
    const auto all = kv::convertBuffer(*converter, pcm, *wide);
    if (!all) return buffers;
    for (std::uint32_t at = 0; at + bufferFrames <= all->frameLength(); at += bufferFrames) {
        auto buffer = kv::PCMBuffer::make(*wide, bufferFrames);
        std::copy_n(all->floatData(0) + at, bufferFrames, buffer->floatData(0));
        buffer->setFrameLength(bufferFrames);
        buffer->setHeardAt(static_cast<double>(at) / wideRate);
        buffers.push_back(buffer);
    }
    return buffers;
}

// What the canceller handed on, at 16 kHz, as the channel gets it: before the far end arrives the
// microphone passes through at the capture's rate, and the capture's converter brings it down.
void appendNarrow(std::vector<float>& into, const kv::PCMBufferRef& buffer,
                  kv::FormatConverter& converter) {
    const auto narrow = kv::AudioFormat::make(kv::SampleType::Float32, narrowRate, 1);
    const auto clean = converter.convert(buffer, *narrow);
    if (!clean) return;
    into.insert(into.end(), clean->floatData(0), clean->floatData(0) + clean->frameLength());
}

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A room's impulse response from the loudspeaker to the microphone: the direct sound, then a tail
// of reflections decaying exponentially (60 dB in 300 ms) holding half the direct sound's energy.
// The seed is fixed so that every run hears the same room.
std::vector<float> roomResponse(double delayMs, double gainDb) {
    constexpr double decaySeconds = 0.3;
    constexpr double tailSeconds = 0.25;
    constexpr double tailEnergy = 0.5;
    const auto delay = static_cast<std::size_t>(std::lround(delayMs * narrowRate / 1000));
    const auto tail = static_cast<std::size_t>(tailSeconds * narrowRate);
    const double gain = std::pow(10.0, gainDb / 20);
    std::vector<double> shape(tail);
    std::mt19937 random(16);
    std::normal_distribution<double> noise;
    double energy = 0;
    for (std::size_t i = 1; i < tail; ++i) {
        const double t = static_cast<double>(i) / narrowRate;
        shape[i] = noise(random) * std::exp(-3 * std::log(10.0) * t / decaySeconds);
        energy += shape[i] * shape[i];
    }
    std::vector<float> response(delay + tail);
    response[delay] = static_cast<float>(gain);
    const double scale = gain * std::sqrt(tailEnergy / energy);
    for (std::size_t i = 1; i < tail; ++i) {
        response[delay + i] = static_cast<float>(scale * shape[i]);
    }
    return response;
}

std::vector<float> convolved(const std::vector<float>& signal, const std::vector<float>& response) {
    std::vector<float> out(signal.size());
    std::size_t first = 0;
    while (first < response.size() && response[first] == 0) ++first;
    for (std::size_t k = first; k < response.size(); ++k) {
        const float h = response[k];
        if (h == 0) continue;
        for (std::size_t i = k; i < signal.size(); ++i) out[i] += h * signal[i - k];
    }
    return out;
}

// The echo as heard through a path whose delay wanders (two clocks, a player's buffering): up to
// `wanderMs` more than the room's, a new amount every 2.5 s from a fixed seed, reached at once
// or over a second, in turns.
std::vector<float> wandering(const std::vector<float>& echo, double wanderMs) {
    constexpr double stepSeconds = 2.5;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> extra(0, wanderMs * narrowRate / 1000);
    std::vector<float> out(echo.size());
    double from = 0, to = 0;
    const auto step = static_cast<std::size_t>(stepSeconds * narrowRate);
    for (std::size_t i = 0; i < echo.size(); ++i) {
        if (i % step == 0) from = to, to = extra(random);
        const bool ramps = (i / step) % 2 == 1;
        const double done = std::min(1.0, static_cast<double>(i % step) / narrowRate);
        const double shift = ramps ? from + (to - from) * done : to;
        const double at = static_cast<double>(i) - shift;
        if (at < 0) continue;
        const auto k = static_cast<std::size_t>(at);
        const auto fraction = static_cast<float>(at - static_cast<double>(k));
        const float next = k + 1 < echo.size() ? echo[k + 1] : 0.0f;
        out[i] = echo[k] + fraction * (next - echo[k]);
    }
    return out;
}

double energy(const std::vector<float>& x, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count && i < x.size(); ++i) sum += double{x[i]} * x[i];
    return sum;
}

// The shift (samples, 0 to maxLag) by which `later` best repeats `earlier`, judged on the
// loudest five seconds of `earlier`.
std::size_t lagOf(const std::vector<float>& earlier, const std::vector<float>& later,
                  std::size_t maxLag) {
    const std::size_t window = 5 * narrowRate, step = narrowRate / 10;
    std::size_t from = 0;
    double loudest = -1;
    for (std::size_t at = 0; at + window + maxLag < std::min(earlier.size(), later.size());
         at += step) {
        const double e = energy(earlier, at, window);
        if (e > loudest) loudest = e, from = at;
    }
    std::size_t best = 0;
    double bestScore = -std::numeric_limits<double>::infinity();
    for (std::size_t lag = 0; lag <= maxLag; ++lag) {
        double score = 0;
        for (std::size_t i = from; i < from + window && i + lag < later.size(); ++i) {
            score += double{earlier[i]} * later[i + lag];
        }
        if (score > bestScore) bestScore = score, best = lag;
    }
    return best;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

double decibels(double ratio) {
    return 10 * std::log10(ratio);
}

// The figures of a cleaned microphone whose parts are known, `clean` lined up on `mic`.
void printFigures(const std::vector<float>& near, const std::vector<float>& echo,
                  const std::vector<float>& mic, const std::vector<float>& clean) {
    constexpr double tiny = 1e-12;
    // ERLE over 100 ms windows where the echo is speech and the user silent, once two seconds
    // of the far end's speech have been heard.
    const std::size_t window = narrowRate / 10;
    double echoPeak = 0, nearPeak = 0;
    for (std::size_t at = 0; at + window <= echo.size(); at += window) {
        echoPeak = std::max(echoPeak, energy(echo, at, window));
        nearPeak = std::max(nearPeak, energy(near, at, window));
    }
    std::vector<double> erle;
    int farHeard = 0;
    for (std::size_t at = 0; at + window <= std::min(mic.size(), clean.size()); at += window) {
        const double e = energy(echo, at, window), n = energy(near, at, window);
        if (echoPeak <= 0 || e < echoPeak / 100) continue;
        if (++farHeard <= 20 || n > e / 1000) continue;
        erle.push_back(
            decibels((energy(mic, at, window) + tiny) / (energy(clean, at, window) + tiny)));
    }
    if (!erle.empty()) {
        std::printf("echo_erle_median: %.1f dB\n", quantile(erle, 0.5));
        std::printf("echo_erle_p10: %.1f dB\n", quantile(erle, 0.1));
    }
    // What was taken out of 10 ms frames where the user speaks and no echo is audible beside.
    const std::size_t frame = narrowRate / 100;
    double framePeak = 0;
    for (std::size_t at = 0; at + frame <= near.size(); at += frame) {
        framePeak = std::max(framePeak, energy(near, at, frame));
    }
    std::vector<double> taken;
    for (std::size_t at = 0; at + frame <= std::min(mic.size(), clean.size()); at += frame) {
        const double n = energy(near, at, frame);
        if (framePeak <= 0 || n < framePeak / 100 || energy(echo, at, frame) > n / 100) continue;
        taken.push_back(
            decibels((energy(mic, at, frame) + tiny) / (energy(clean, at, frame) + tiny)));
    }
    // Over the echo, the user's frames come out at the user's level when the echo alone is removed.
    std::vector<double> lost;
    for (std::size_t at = 0; at + frame <= std::min(near.size(), clean.size()); at += frame) {
        const double n = energy(near, at, frame);
        if (framePeak <= 0 || n < framePeak / 100 || energy(echo, at, frame) <= n / 100) continue;
        lost.push_back(decibels((n + tiny) / (energy(clean, at, frame) + tiny)));
    }
    if (!lost.empty()) {
        std::printf("user_over_echo_lost_p50: %.2f dB\n", quantile(lost, 0.5));
        std::printf("user_over_echo_lost_p75: %.2f dB\n", quantile(lost, 0.75));
    }
    if (!taken.empty()) {
        const auto over = [&](double db) {
            return 100.0 *
                   static_cast<double>(std::count_if(taken.begin(), taken.end(),
                                                     [&](double x) { return x > db; })) /
                   static_cast<double>(taken.size());
        };
        std::printf("user_alone_taken_out_p50: %.2f dB\n", quantile(taken, 0.5));
        std::printf("user_alone_taken_out_p90: %.2f dB\n", quantile(taken, 0.9));
        std::printf("user_alone_taken_out_max: %.2f dB\n", quantile(taken, 1.0));
        std::printf("user_alone_frames_over_1db: %.1f %%\n", over(1));
        std::printf("user_alone_frames_over_15db: %.1f %%\n", over(15));
    }
}

class PassThrough : public kv::EchoCancellerEngine {
  public:
    int sampleRate() const override { return kv::EchoCanceller::rate; }
    void analyzeFar(const float*) override {}
    void processNear(float*, int) override {}
};

struct Run {
    std::vector<float> out;
    double cpuPerSecond = 0;
};

// --far-late: how many buffers each far buffer comes after its microphone buffer.
std::size_t g_farLate = 0;
kv::DoubleTalkJudge::Settings g_doubleTalk;

Run cancel(const kv::EchoCancellerFactory& makeEngine, double gateDb,
           const std::vector<kv::PCMBufferRef>& far, const std::vector<kv::PCMBufferRef>& mic) {
    double now = 0;
    const auto canceller = kv::EchoCanceller::make(
        makeEngine, [&now] { return now; }, g_doubleTalk);
    Run run;
    if (!canceller || mic.empty()) return run;
    canceller->setGate(kv::ResidualEchoGate(gateDb));
    kv::FormatConverter farConverter, nearConverter;
    double spent = 0;
    for (std::size_t i = 0; i < mic.size(); ++i) {
        now = static_cast<double>(i + 1) * bufferFrames / wideRate;
        const double started = cpuSeconds();
        if (i >= g_farLate && i - g_farLate < far.size()) {
            canceller->pushFar(far[i - g_farLate], farConverter);
        }
        const auto cleaned = canceller->processNear(mic[i], nearConverter);
        spent += cpuSeconds() - started;
        for (const auto& buffer : cleaned) appendNarrow(run.out, buffer, nearConverter);
    }
    const double audio = static_cast<double>(mic.size()) * bufferFrames / wideRate;
    run.cpuPerSecond = spent / audio;
    return run;
}

#ifdef KV_ECHO_COST_WEBRTC03
kv::EchoCancellerFactory productEngine(const std::string& suppression) {
    using Suppression = kv::WebRtcEchoCanceller::Suppression;
    const auto level = suppression == "low"        ? Suppression::low
                       : suppression == "moderate" ? Suppression::moderate
                                                   : Suppression::high;
    return [level](int rate) { return kv::WebRtcEchoCanceller::withSuppression(rate, level); };
}
#else
// AEC3 settings by name, for comparing them.
std::vector<std::pair<std::string, double>> g_aec3Settings;

void applySetting(webrtc::EchoCanceller3Config& c, const std::string& name, double v) {
    const auto f = static_cast<float>(v);
    const auto n = static_cast<std::size_t>(v);
    if (name == "filter_blocks") {
        c.filter.refined.length_blocks = c.filter.coarse.length_blocks = n;
        c.filter.refined_initial.length_blocks = c.filter.coarse_initial.length_blocks = n;
    } else if (name == "nearend_enr") {
        c.suppressor.dominant_nearend_detection.enr_threshold = f;
    } else if (name == "nearend_exit") {
        c.suppressor.dominant_nearend_detection.enr_exit_threshold = f;
    } else if (name == "nearend_snr") {
        c.suppressor.dominant_nearend_detection.snr_threshold = f;
    } else if (name == "nearend_trigger") {
        c.suppressor.dominant_nearend_detection.trigger_threshold = static_cast<int>(v);
    } else if (name == "normal_lf_transparent") {
        c.suppressor.normal_tuning.mask_lf.enr_transparent = f;
    } else if (name == "normal_lf_suppress") {
        c.suppressor.normal_tuning.mask_lf.enr_suppress = f;
    } else if (name == "normal_hf_transparent") {
        c.suppressor.normal_tuning.mask_hf.enr_transparent = f;
    } else if (name == "normal_hf_suppress") {
        c.suppressor.normal_tuning.mask_hf.enr_suppress = f;
    } else if (name == "subband_nearend") {
        c.suppressor.use_subband_nearend_detection = v != 0;
    } else if (name == "default_len") {
        c.ep_strength.default_len = f;
    } else if (name == "nearend_len") {
        c.ep_strength.nearend_len = f;
    } else if (name == "default_gain") {
        c.ep_strength.default_gain = f;
    } else if (name == "bounded_erl") {
        c.ep_strength.bounded_erl = v != 0;
    } else if (name == "conservative_tail") {
        c.ep_strength.use_conservative_tail_frequency_response = v != 0;
    } else if (name == "initial_seconds") {
        c.filter.initial_state_seconds = f;
    } else if (name == "nearend_initial") {
        c.suppressor.dominant_nearend_detection.use_during_initial_phase = v != 0;
    } else if (name == "nearend_hold") {
        c.suppressor.dominant_nearend_detection.hold_duration = static_cast<int>(v);
    } else if (name == "nearend_lf_transparent") {
        c.suppressor.nearend_tuning.mask_lf.enr_transparent = f;
    } else if (name == "nearend_lf_suppress") {
        c.suppressor.nearend_tuning.mask_lf.enr_suppress = f;
    } else if (name == "nearend_hf_transparent") {
        c.suppressor.nearend_tuning.mask_hf.enr_transparent = f;
    } else if (name == "nearend_hf_suppress") {
        c.suppressor.nearend_tuning.mask_hf.enr_suppress = f;
    } else if (name == "normal_emr_transparent") {
        c.suppressor.normal_tuning.mask_lf.emr_transparent = f;
        c.suppressor.normal_tuning.mask_hf.emr_transparent = f;
    } else if (name == "nearend_emr_transparent") {
        c.suppressor.nearend_tuning.mask_lf.emr_transparent = f;
        c.suppressor.nearend_tuning.mask_hf.emr_transparent = f;
    } else if (name == "low_render_limit") {
        c.echo_audibility.low_render_limit = f;
    } else if (name == "normal_render_limit") {
        c.echo_audibility.normal_render_limit = f;
    } else if (name == "erle_max_l") {
        c.erle.max_l = f;
    } else if (name == "erle_max_h") {
        c.erle.max_h = f;
    } else {
        std::fprintf(stderr, "echo_cost: unknown AEC3 setting %s\n", name.c_str());
        std::exit(2);
    }
}

bool g_aec3Defaults = false;

kv::EchoCancellerFactory productEngine(const std::string&) {
    return [](int rate) {
        return kv::Aec3EchoCanceller::withConfig(rate, [](webrtc::EchoCanceller3Config& c) {
            if (!g_aec3Defaults) kv::Aec3EchoCanceller::productSettings(c);
            for (const auto& [name, value] : g_aec3Settings) applySetting(c, name, value);
        });
    };
}
#endif

}  // namespace

int main(int argc, char** argv) {
    std::string outPath, micOutPath, engineName, suppression = "high";
    std::optional<std::pair<double, double>> room;
    bool roomGiven = false;
    double wanderMs = 0;
    double gateDb = kv::ResidualEchoGate::defaultThresholdDb;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) {
            outPath = argv[++i];
        } else if (arg == "--mic-out" && i + 1 < argc) {
            micOutPath = argv[++i];
        } else if (arg == "--engine" && i + 1 < argc) {
            engineName = argv[++i];
        } else if (arg == "--room" && i + 1 < argc) {
            roomGiven = true;
            const std::string value = argv[++i];
            if (value != "none" && i + 1 < argc)
                room.emplace(std::stod(value), std::stod(argv[++i]));
        } else if (arg == "--far-late" && i + 1 < argc) {
            g_farLate = std::stoul(argv[++i]);
        } else if (arg == "--wander" && i + 1 < argc) {
            wanderMs = std::stod(argv[++i]);
        } else if (arg == "--gate-db" && i + 1 < argc) {
            const std::string value = argv[++i];
            gateDb = value == "off" ? std::numeric_limits<double>::infinity() : std::stod(value);
#ifndef KV_ECHO_COST_WEBRTC03
        } else if (arg == "--aec3" && i + 1 < argc) {
            const std::string value = argv[++i];
            const auto eq = value.find('=');
            g_aec3Settings.emplace_back(value.substr(0, eq), std::stod(value.substr(eq + 1)));
        } else if (arg == "--aec3-defaults") {
            g_aec3Defaults = true;
        } else if (arg == "--near-db" && i + 1 < argc) {
            const std::string value = argv[++i];
            g_doubleTalk.marginDb =
                value == "off" ? std::numeric_limits<double>::infinity() : std::stod(value);
        } else if (arg == "--near-corr" && i + 1 < argc) {
            const std::string value = argv[++i];
            g_doubleTalk.maxFarCorrelation = value == "off" ? 2 : std::stod(value);
        } else if (arg == "--near-output" && i + 1 < argc) {
            g_doubleTalk.linearOutput = std::string(argv[++i]) == "linear";
#endif
        } else if (arg == "--suppression" && i + 1 < argc) {
            suppression = argv[++i];
        } else {
            files.push_back(argv[i]);
        }
    }
    kv::EchoCancellerFactory makeEngine;
    if (engineName == "none") {
        makeEngine = [](int) { return std::make_unique<PassThrough>(); };
    } else if (engineName.empty()) {
        makeEngine = productEngine(suppression);
    }
    if (files.size() != 2 || !makeEngine) {
        std::fprintf(stderr,
                     "usage: echo_cost [--room DELAY_MS GAIN_DB|none] [--out CLEAN.raw] "
                     "[--mic-out MIC.raw] [--engine none] [--gate-db DB|off] "
                     "[--suppression low|moderate|high] FAR.raw MIC.raw|NEAR.raw\n");
        return 2;
    }
    const std::vector<float> farSamples = readPcm(files[0]);
    std::vector<float> near = readPcm(files[1]);
    std::vector<float> echo(near.size());
    if (room) {
        echo = convolved(farSamples, roomResponse(room->first, room->second));
        if (wanderMs > 0) echo = wandering(echo, wanderMs);
        echo.resize(near.size());
    }
    std::vector<float> mic(near.size());
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = near[i] + echo[i];
    if (!micOutPath.empty()) writePcm(micOutPath, mic);

    const auto far = capturedBuffers(farSamples);
    const auto micBuffers = capturedBuffers(mic);
    Run run = cancel(makeEngine, gateDb, far, micBuffers);
    if (run.out.empty()) return 1;
    std::printf("echo_canceller_cpu: %.4f s/s\n", run.cpuPerSecond);
    if (roomGiven) {
        // The resamplings on the way delay the output; the engine may add more of its own.
        const Run plain = cancel([](int) { return std::make_unique<PassThrough>(); },
                                 std::numeric_limits<double>::infinity(), far, micBuffers);
        const std::size_t maxLag = narrowRate / 20;
        const std::size_t base = lagOf(mic, plain.out, maxLag);
        const bool userSpeaks = energy(near, 0, near.size()) > 0;
        const std::size_t lag = lagOf(userSpeaks ? near : mic, run.out, maxLag);
        std::printf("echo_added_latency: %.1f ms\n",
                    (static_cast<double>(lag) - static_cast<double>(base)) * 1000 / narrowRate);
        run.out.erase(run.out.begin(),
                      run.out.begin() + static_cast<std::ptrdiff_t>(std::min(lag, run.out.size())));
        run.out.resize(mic.size());
        printFigures(near, echo, mic, run.out);
    }
    if (!outPath.empty()) writePcm(outPath, run.out);
    return 0;
}
