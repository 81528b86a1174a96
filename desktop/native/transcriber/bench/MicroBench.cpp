// Capture-path costs per 4096-frame 48 kHz mono float buffer (85.3 ms of audio).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "backends/fake/FakePlatform.h"
#include "capture/Envelope.h"
#include "capture/PCMDump.h"
#include "recognition/ChannelTranscriber.h"
#include "wire/Segment.h"
#include "wire/Wire.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
const AudioFormat mono16k{SampleType::Float32, 16000, 1, false, 0};
constexpr std::int64_t dumpRenewBytes = 64 << 20;

PCMBufferRef captured() {
    fake::SignalScript signal;  // 48 kHz mono float, 4096 frames
    return fake::makeSignalBuffer(signal, 0);
}

// Two captured buffers taken in turn: a converter asked for the buffer it converted last gives
// that conversion again, which a capture never does with a new buffer.
struct Captured {
    PCMBufferRef buffers[2] = {captured(), captured()};
    int next = 0;
    const PCMBufferRef& operator()() { return buffers[next ^= 1]; }
};

// Events go nowhere: the figures are for the capture path, not the terminal.
struct QuietOutput {
    QuietOutput() : fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)) { setEmitDescriptor(fd); }
    ~QuietOutput() {
        setEmitDescriptor(STDOUT_FILENO);
        ::close(fd);
    }
    int fd;
};

fs::path dumpPath() {
    const fs::path shm = "/dev/shm";
    const fs::path dir = fs::exists(shm) ? shm : fs::temp_directory_path();
    return dir / ("kv-bench-" + std::to_string(::getpid()) + ".raw");
}

// A dump on tmpfs, replaced whenever it grows large so the benchmark never fills memory.
class BenchDump {
  public:
    BenchDump() : path_(dumpPath()) { dump_ = PCMDump::open(path_, 1e9); }
    ~BenchDump() { fs::remove(path_); }
    void append(const PCMBufferRef& buffer, FormatConverter& converter, benchmark::State& state) {
        dump_->append(buffer, converter);
        if (dump_->bytesWritten() > dumpRenewBytes) {
            state.PauseTiming();
            dump_ = PCMDump::open(path_, 1e9);
            state.ResumeTiming();
        }
    }

  private:
    fs::path path_;
    std::unique_ptr<PCMDump> dump_;
};

void envelopeAppend(benchmark::State& state) {
    QuietOutput quiet;
    EnvelopeMeter meter("mic");
    const auto buffer = captured();
    for (auto _ : state) meter.append(*buffer);
}
BENCHMARK(envelopeAppend)->Name("envelope_append");

void formatConvert(benchmark::State& state) {
    FormatConverter converter;
    Captured buffers;
    for (auto _ : state) benchmark::DoNotOptimize(converter.convert(buffers(), mono16k));
}
BENCHMARK(formatConvert)->Name("format_convert");

void dumpAppend(benchmark::State& state) {
    QuietOutput quiet;
    BenchDump dump;
    FormatConverter converter;
    Captured buffers;
    for (auto _ : state) dump.append(buffers(), converter, state);
}
BENCHMARK(dumpAppend)->Name("pcm_dump_append");

// What the system-audio queue does per buffer: dump, meter, conversion for the recogniser.
void capturePath(benchmark::State& state) {
    QuietOutput quiet;
    BenchDump dump;
    EnvelopeMeter meter("far");
    FormatConverter converter;
    Captured buffers;
    for (auto _ : state) {
        const auto& buffer = buffers();
        dump.append(buffer, converter, state);
        meter.append(*buffer);
        benchmark::DoNotOptimize(converter.convert(buffer, mono16k));
    }
}
BENCHMARK(capturePath)->Name("capture_path");

void emitSegmentEvent(benchmark::State& state) {
    QuietOutput quiet;
    const TranscriptionResult result{
        {{" the quick brown fox", 0.93}, {" jumps", 0.71}}, 12.5, 1.25, true};
    for (auto _ : state) emitSegment("others", result, 3.25);
}
BENCHMARK(emitSegmentEvent)->Name("emit_segment");

}  // namespace
}  // namespace kv

BENCHMARK_MAIN();
