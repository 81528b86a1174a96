// echo_cost [--out CLEAN.raw] [--gate-db DB|off] [--suppression low|moderate|high] FAR.raw MIC.raw
// The CPU the echo canceller adds to the microphone path: both recordings (16 kHz mono signed
// 16-bit) brought to 48 kHz float, as the capture delivers them, then fed in 4096-frame buffers
// through the canceller with the webrtc engine on a clock that advances with the audio. Prints
// "echo_canceller_cpu: seconds s/s", CPU seconds per second of microphone audio. --out writes the
// cleaned microphone (16 kHz mono signed 16-bit), for decoding it offline; the other options try
// settings other than the product's.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "ChannelTranscriber.h"
#include "EchoCanceller.h"
#include "WebRtcEchoCanceller.h"

namespace {

std::vector<kv::PCMBufferRef> capturedBuffers(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    const auto frames = static_cast<std::uint32_t>(bytes.size() / 2);
    auto pcm = kv::PCMBuffer::make(*kv::AudioFormat::make(kv::SampleType::Int16, 16000, 1), frames);
    if (!pcm) return {};
    std::copy(bytes.begin(), bytes.begin() + frames * 2,
              reinterpret_cast<char*>(pcm->int16Data(0)));
    pcm->setFrameLength(frames);
    const auto wide = kv::AudioFormat::make(kv::SampleType::Float32, 48000, 1);
    auto converter = kv::makeAudioConverter(pcm->format(), *wide);
    const auto all = kv::convertBuffer(*converter, pcm, *wide);
    std::vector<kv::PCMBufferRef> buffers;
    if (!all) return buffers;
    for (std::uint32_t at = 0; at + 4096 <= all->frameLength(); at += 4096) {
        auto buffer = kv::PCMBuffer::make(*wide, 4096);
        std::copy_n(all->floatData(0) + at, 4096, buffer->floatData(0));
        buffer->setFrameLength(4096);
        buffers.push_back(buffer);
    }
    return buffers;
}

void appendPcm(std::ofstream& out, const kv::PCMBufferRef& buffer) {
    // Before the far end arrives the microphone passes through at the capture's rate.
    kv::PCMBufferRef clean = buffer;
    const auto narrow = kv::AudioFormat::make(kv::SampleType::Float32, 16000, 1);
    if (buffer->format().sampleRate != 16000) {
        auto converter = kv::makeAudioConverter(buffer->format(), *narrow);
        clean = kv::convertBuffer(*converter, buffer, *narrow);
        if (!clean) return;
    }
    std::vector<int16_t> pcm(clean->frameLength());
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const float x = std::clamp(clean->floatData(0)[i], -1.0f, 1.0f);
        pcm[i] = static_cast<int16_t>(std::lround(x * 32767.0f));
    }
    out.write(reinterpret_cast<const char*>(pcm.data()),
              static_cast<std::streamsize>(pcm.size() * sizeof(int16_t)));
}

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    using Suppression = kv::WebRtcEchoCanceller::Suppression;
    std::string outPath;
    double gateDb = kv::ResidualEchoGate::defaultThresholdDb;
    auto suppression = Suppression::high;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) {
            outPath = argv[++i];
        } else if (arg == "--gate-db" && i + 1 < argc) {
            const std::string value = argv[++i];
            gateDb = value == "off" ? std::numeric_limits<double>::infinity() : std::stod(value);
        } else if (arg == "--suppression" && i + 1 < argc) {
            const std::string value = argv[++i];
            suppression = value == "low"        ? Suppression::low
                          : value == "moderate" ? Suppression::moderate
                                                : Suppression::high;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.size() != 2) {
        std::fprintf(stderr,
                     "usage: echo_cost [--out CLEAN.raw] [--gate-db DB|off] "
                     "[--suppression low|moderate|high] FAR.raw MIC.raw\n");
        return 2;
    }
    const auto far = capturedBuffers(files[0]);
    const auto mic = capturedBuffers(files[1]);
    double now = 0;
    const auto canceller = kv::EchoCanceller::make(
        [suppression](int rate) {
            return kv::WebRtcEchoCanceller::withSuppression(rate, suppression);
        },
        &kv::makeAudioConverter, [&now] { return now; });
    if (!canceller || mic.empty()) return 1;
    canceller->setGate(kv::ResidualEchoGate(gateDb));
    std::ofstream out;
    if (!outPath.empty()) out.open(outPath, std::ios::binary);
    std::vector<std::vector<kv::PCMBufferRef>> cleaned;
    if (out) cleaned.reserve(mic.size());
    const double started = cpuSeconds();
    for (std::size_t i = 0; i < mic.size(); ++i) {
        now = static_cast<double>(i + 1) * 4096 / 48000;
        if (i < far.size()) canceller->pushFar(far[i]);
        auto buffers = canceller->processNear(mic[i]);
        if (out) cleaned.push_back(std::move(buffers));
    }
    const double audio = static_cast<double>(mic.size()) * 4096 / 48000;
    std::printf("echo_canceller_cpu: %.4f s/s\n", (cpuSeconds() - started) / audio);
    for (const auto& buffers : cleaned) {
        for (const auto& buffer : buffers) appendPcm(out, buffer);
    }
    return out || outPath.empty() ? 0 : 1;
}
