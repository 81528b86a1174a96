// echo_cost FAR.raw MIC.raw
// The CPU the echo canceller adds to the microphone path: both recordings (16 kHz mono signed
// 16-bit) brought to 48 kHz float, as the capture delivers them, then fed in 4096-frame buffers
// through the canceller with the webrtc engine on a clock that advances with the audio. Prints
// "echo_canceller_cpu: seconds s/s", CPU seconds per second of microphone audio.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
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

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: echo_cost FAR.raw MIC.raw\n");
        return 2;
    }
    const auto far = capturedBuffers(argv[1]);
    const auto mic = capturedBuffers(argv[2]);
    double now = 0;
    const auto canceller = kv::EchoCanceller::make(&kv::WebRtcEchoCanceller::make,
                                                   &kv::makeAudioConverter, [&now] { return now; });
    if (!canceller || mic.empty()) return 1;
    const double started = cpuSeconds();
    for (std::size_t i = 0; i < mic.size(); ++i) {
        now = static_cast<double>(i + 1) * 4096 / 48000;
        if (i < far.size()) canceller->pushFar(far[i]);
        canceller->processNear(mic[i]);
    }
    const double audio = static_cast<double>(mic.size()) * 4096 / 48000;
    std::printf("echo_canceller_cpu: %.4f s/s\n", (cpuSeconds() - started) / audio);
    return 0;
}
