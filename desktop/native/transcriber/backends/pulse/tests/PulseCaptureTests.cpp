// The PulseAudio captures against a private server of their own (tests/fixtures/private-pulse).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "backends/pulse/PulseAudioServices.h"
#include "capture/SerialQueue.h"
#include "ports/PlatformError.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

const std::string kClip =
    std::string(KV_TESTDATA) + "/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[512];
        while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
        pclose(pipe);
    }
    return output;
}

// A private server for one test; its environment is this process's while it lives, so the
// captures and the pactl/pacat children all talk to it.
class PrivatePulse {
  public:
    explicit PrivatePulse(const std::string& options = "") {
        std::istringstream exports(run(std::string(KV_PRIVATE_PULSE) + " start " + options));
        std::string word;
        while (exports >> word) {
            auto eq = word.find('=');
            if (word == "export" || eq == std::string::npos) continue;
            setenv(word.substr(0, eq).c_str(), word.substr(eq + 1).c_str(), 1);
        }
        dir_ = getenv("KV_PULSE_DIR") ? getenv("KV_PULSE_DIR") : "";
    }
    ~PrivatePulse() { stop(); }
    bool running() const { return !dir_.empty(); }
    void kill() { run("kill -9 " + std::string(getenv("KV_PULSE_PID"))); }
    void signal(const std::string& name) {
        run("kill -" + name + " " + std::string(getenv("KV_PULSE_PID")));
    }
    // A new daemon on the same socket, as after a crash and a restart by the session.
    void restart() {
        std::istringstream exports(run(std::string(KV_PRIVATE_PULSE) + " start " + dir_));
        std::string word;
        while (exports >> word) {
            if (word.rfind("KV_PULSE_PID=", 0) == 0)
                setenv("KV_PULSE_PID", word.substr(13).c_str(), 1);
        }
    }
    void stop() {
        if (!dir_.empty()) run(std::string(KV_PRIVATE_PULSE) + " stop " + dir_);
        dir_.clear();
    }
    // Plays the clip on a sink in the background.
    static void play(const std::string& sink) {
        run("pacat --device=" + sink + " --file-format=wav " + kClip + " >/dev/null 2>&1 &");
    }

  private:
    std::string dir_;
};

// Waits up to `limit` for a condition checked every 20 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

double rms(const PCMBuffer& buffer) {
    double sum = 0;
    const std::uint32_t n = buffer.frameLength() * buffer.format().channelCount;
    if (n == 0) return 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        double x = buffer.int16Data(0)   ? buffer.int16Data(0)[i] / 32768.0
                   : buffer.floatData(0) ? buffer.floatData(0)[i]
                                         : 0.0;
        sum += x * x;
    }
    return std::sqrt(sum / n);
}

// Everything a capture delivered, thread-safely.
struct Received {
    std::mutex mutex;
    std::vector<PCMBufferRef> buffers;
    std::vector<std::thread::id> threads;

    void add(PCMBufferRef buffer) {
        std::lock_guard guard(mutex);
        buffers.push_back(std::move(buffer));
        threads.push_back(std::this_thread::get_id());
    }
    size_t count() {
        std::lock_guard guard(mutex);
        return buffers.size();
    }
    // Loud buffers since index `from`.
    bool loudSince(size_t from, double level = 0.01) {
        std::lock_guard guard(mutex);
        for (size_t i = from; i < buffers.size(); ++i) {
            if (rms(*buffers[i]) > level) return true;
        }
        return false;
    }
};

// Buffers of one running stream: after the first, which goes on alone, each holds at least the
// collection period of audio (the server's pieces of a few milliseconds are never handed on one
// by one) and about one buffer of the requested size at most.
void expectCollected(const std::vector<PCMBufferRef>& buffers) {
    static_assert(kCollectPeriod >= 20ms, "downstream would wake up per server piece");
    for (size_t i = 0; i < buffers.size(); ++i) {
        const double rate = buffers[i]->format().sampleRate;
        EXPECT_GT(buffers[i]->frameLength(), 0u);
        EXPECT_LE(buffers[i]->frameLength(), 2u * 4096u) << "buffer " << i;
        if (i > 0) {
            EXPECT_GE(buffers[i]->frameLength(), std::lround(seconds(kCollectPeriod) * rate))
                << "buffer " << i << " of " << buffers.size();
        }
    }
}

struct SystemOutput : StreamOutput {
    Received received;
    void didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) override {
        ASSERT_EQ(type, StreamOutputType::Audio);
        auto format = formatFromStreamDescription(*buffer.formatDescription);
        auto pcm = PCMBuffer::make(*format, buffer.numSamples);
        pcm->setFrameLength(buffer.numSamples);
        buffer.copyPCMData(0, buffer.numSamples, *pcm);
        pcm->setFilledSilence(buffer.filledSilence);
        received.add(std::move(pcm));
    }
};

void startRecording(PulseMicrophoneEngine& engine, Received& received) {
    engine.installTap(4096, engine.inputFormat(),
                      [&](PCMBufferRef buffer) { received.add(std::move(buffer)); });
    engine.start();
}

StreamConfiguration systemConfiguration() {
    StreamConfiguration configuration;
    configuration.capturesAudio = true;
    configuration.sampleRate = 48000;
    configuration.channelCount = 1;
    return configuration;
}

// Starts the microphone, the display list, the device list and the system capture side by side,
// and expects each to fail as an unreachable server, with `words` in its description.
void expectEveryStartFails(const std::string& words) {
    const std::vector<std::pair<std::string, std::function<void()>>> starts = {
        {"microphone",
         [] {
             PulseMicrophoneEngine engine;
             engine.installTap(4096, engine.inputFormat(),
                               [](PCMBufferRef) { ADD_FAILURE() << "a buffer without a server"; });
             engine.start();
         }},
        {"display list", [] { PulseSystemAudioService().shareableContent(); }},
        {"device list", [] { listPulseDevices(); }},
        {"system capture",
         [] {
             SerialQueue queue("kv.system-audio");
             SystemOutput output;
             auto stream = PulseSystemAudioService().makeStream({}, systemConfiguration());
             stream->addStreamOutput(output, StreamOutputType::Audio, queue);
             stream->startCapture();
         }},
    };
    std::vector<std::string> outcomes(starts.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < starts.size(); ++i) {
        threads.emplace_back([&, i] {
            try {
                starts[i].second();
                outcomes[i] = "started";
            } catch (const PlatformError& error) {
                outcomes[i] = error.code() + ": " + error.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_NE(outcomes[i].find(words), std::string::npos)
            << starts[i].first << ": " << outcomes[i];
        EXPECT_TRUE(outcomes[i].starts_with("server-unreachable: "))
            << starts[i].first << ": " << outcomes[i];
    }
}

TEST(PulseMicrophone, DeliversTheDefaultSourceInItsOwnFormatUntilTheTapIsRemoved) {
    PrivatePulse server;
    ASSERT_TRUE(server.running());
    PulseMicrophoneEngine engine;
    const AudioFormat format = engine.inputFormat();
    // The fixture's virtual microphone: 16-bit mono at 44.1 kHz.
    EXPECT_EQ(format, *AudioFormat::make(SampleType::Int16, 44100, 1));
    Received received;
    engine.installTap(4096, format, [&](PCMBufferRef buffer) { received.add(std::move(buffer)); });
    engine.prepare();
    engine.start();
    PrivatePulse::play("kv_mic_feed");
    ASSERT_TRUE(eventually([&] { return received.loudSince(0); }));
    {
        std::lock_guard guard(received.mutex);
        for (const auto& buffer : received.buffers) EXPECT_EQ(buffer->format(), format);
        // Collected by duration, never the server's seconds-long default nor its tiny pieces.
        expectCollected(received.buffers);
        EXPECT_NE(received.threads.front(), std::this_thread::get_id());
    }
    engine.removeTap();
    const size_t afterRemoval = received.count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(received.count(), afterRemoval);
    engine.stop();
}

// Whether any sample of a 16-bit buffer lies above the level the recorder calls quiet.
bool aboveQuiet(const PCMBuffer& buffer) {
    const std::uint32_t n = buffer.frameLength() * buffer.format().channelCount;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (std::abs(buffer.int16Data(0)[i] / 32768.0) > kQuietPeak) return true;
    }
    return false;
}

TEST(PulseMicrophone, CollectsWholeBuffersWhileQuietAndShortOnesOnceSpeechStarts) {
    PrivatePulse server;
    PulseMicrophoneEngine engine;
    Received received;
    startRecording(engine, received);
    // The fixture's microphone hears digital silence until something plays on its feed.
    ASSERT_TRUE(eventually([&] { return received.count() >= 4; }));
    PrivatePulse::play("kv_mic_feed");
    ASSERT_TRUE(eventually([&] { return received.loudSince(0); }));
    // Well inside the clip (3 s of speech without a pause as long as the recorder's hold).
    std::this_thread::sleep_for(1s);
    std::vector<PCMBufferRef> buffers;
    {
        // Before the stop, which hands on what was collected however short.
        std::lock_guard guard(received.mutex);
        buffers = received.buffers;
    }
    engine.removeTap();
    engine.stop();

    const auto firstLoud =
        std::find_if(buffers.begin(), buffers.end(), [](const auto& b) { return aboveQuiet(*b); });
    ASSERT_NE(firstLoud, buffers.end());
    const auto loudAt = static_cast<size_t>(firstLoud - buffers.begin());
    ASSERT_GE(loudAt, 3u);
    expectCollected(buffers);
    // Silence: whole buffers, as the tap asked (the first goes on alone).
    for (size_t i = 1; i < loudAt; ++i) EXPECT_GE(buffers[i]->frameLength(), 4096u) << i;
    // Speech: the collection period, so that the decoder hears each word's start at once.
    const double rate = buffers.front()->format().sampleRate;
    ASSERT_GT(buffers.size(), loudAt + 10);
    for (size_t i = loudAt + 1; i < buffers.size(); ++i) {
        EXPECT_LE(buffers[i]->frameLength(), std::lround(2 * seconds(kCollectPeriod) * rate))
            << "buffer " << i << " of " << buffers.size() << ", the first loud one " << loudAt;
    }
}

TEST(PulseMicrophone, FollowsANewDefaultSourceAndItsFormat) {
    PrivatePulse server;
    PulseMicrophoneEngine engine;
    Received received;
    startRecording(engine, received);
    ASSERT_TRUE(eventually([&] { return received.count() > 0; }));
    run("pactl set-default-source kv_speakers.monitor");
    const auto stereo = *AudioFormat::make(SampleType::Int16, 48000, 2, true);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(received.mutex);
        return received.buffers.back()->format() == stereo;
    }));
    const size_t switched = received.count();
    PrivatePulse::play("kv_speakers");
    EXPECT_TRUE(eventually([&] { return received.loudSince(switched); }));
    engine.removeTap();
    engine.stop();
}

TEST(PulseSystemAudio, SinksAreTheDisplays) {
    PrivatePulse server;
    PulseSystemAudioService service;
    EXPECT_EQ(service.shareableContent().displays.size(), 3u);  // speakers, headset, mic feed
    PrivatePulse noSink("--no-sink");
    EXPECT_TRUE(service.shareableContent().displays.empty());
}

TEST(PulseSystemAudio, DeliversTheDefaultSinkOnTheQueueAndFollowsASwitch) {
    PrivatePulse server;
    PulseSystemAudioService service;
    SerialQueue queue("kv.system-audio");
    std::thread::id queueThread;
    queue.async([&] { queueThread = std::this_thread::get_id(); });
    SystemOutput output;
    auto stream = service.makeStream({}, systemConfiguration());
    stream->addStreamOutput(output, StreamOutputType::Audio, queue);
    stream->startCapture();

    PrivatePulse::play("kv_speakers");
    ASSERT_TRUE(eventually([&] { return output.received.loudSince(0); }));
    {
        std::lock_guard guard(output.received.mutex);
        for (size_t i = 0; i < output.received.buffers.size(); ++i) {
            EXPECT_EQ(output.received.buffers[i]->format(),
                      *AudioFormat::make(SampleType::Float32, 48000, 1));
            EXPECT_EQ(output.received.threads[i], queueThread);
        }
        expectCollected(output.received.buffers);
    }

    // The user moves the output to the headset: what plays there is captured now.
    run("pactl set-default-sink kv_headset");
    std::this_thread::sleep_for(200ms);
    const size_t switched = output.received.count();
    PrivatePulse::play("kv_headset");
    EXPECT_TRUE(eventually([&] { return output.received.loudSince(switched); }));

    bool completed = false;
    stream->stopCapture([&](std::optional<std::string> error) { completed = !error; });
    EXPECT_TRUE(completed);
    ASSERT_TRUE(queue.waitIdle(2s));
    const size_t stopped = output.received.count();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(queue.waitIdle(2s));
    EXPECT_EQ(output.received.count(), stopped);
}

// Both captures of a meeting, with what each was told about interruptions.
struct Meeting {
    struct Notices {
        std::mutex mutex;
        std::vector<CaptureInterruption> seen;
        InterruptionHandler handler() {
            return [this](const CaptureInterruption& notice) {
                std::lock_guard guard(mutex);
                seen.push_back(notice);
            };
        }
        size_t count(CaptureInterruption::Kind kind) {
            std::lock_guard guard(mutex);
            return static_cast<size_t>(std::count_if(
                seen.begin(), seen.end(), [kind](const auto& n) { return n.kind == kind; }));
        }
    };

    PulseMicrophoneEngine engine;
    Received mic;
    Notices micNotices;
    PulseSystemAudioService service;
    SerialQueue queue{"kv.system-audio"};
    SystemOutput system;
    Notices systemNotices;
    std::unique_ptr<CaptureStream> stream;

    Meeting() {
        engine.setInterruptionHandler(micNotices.handler());
        startRecording(engine, mic);
        stream = service.makeStream({}, systemConfiguration());
        stream->addStreamOutput(system, StreamOutputType::Audio, queue);
        stream->setInterruptionHandler(systemNotices.handler());
        stream->startCapture();
    }
    void stop() {
        engine.removeTap();
        engine.stop();
        stream->stopCapture(nullptr);
        stream.reset();
        queue.waitIdle(2s);
    }
    bool both(CaptureInterruption::Kind kind, size_t n) {
        return micNotices.count(kind) == n && systemNotices.count(kind) == n;
    }
};

// Seconds of audio delivered.
// The audio received, or only the silence the capture filled in for audio it never got.
double seconds(Received& received, bool filledOnly = false) {
    std::lock_guard guard(received.mutex);
    double total = 0;
    for (const auto& b : received.buffers) {
        if (!filledOnly || b->filledSilence())
            total += double(b->frameLength()) / b->format().sampleRate;
    }
    return total;
}

TEST(PulseCapture, ReconnectsAfterAServerRestartAndFillsTheGapWithSilence) {
    PrivatePulse server;
    Meeting meeting;
    ASSERT_TRUE(
        eventually([&] { return meeting.mic.count() > 0 && meeting.system.received.count() > 0; }));
    const auto began = std::chrono::steady_clock::now();
    const double micBefore = seconds(meeting.mic);

    server.kill();
    ASSERT_TRUE(
        eventually([&] { return meeting.both(CaptureInterruption::Kind::Interrupted, 1); }));
    std::this_thread::sleep_for(1500ms);
    server.restart();
    ASSERT_TRUE(
        eventually([&] { return meeting.both(CaptureInterruption::Kind::Resumed, 1); }, 10s));
    const size_t micResumed = meeting.mic.count();
    const size_t systemResumed = meeting.system.received.count();
    PrivatePulse::play("kv_speakers");
    PrivatePulse::play("kv_mic_feed");
    EXPECT_TRUE(eventually([&] { return meeting.mic.loudSince(micResumed); }));
    EXPECT_TRUE(eventually([&] { return meeting.system.received.loudSince(systemResumed); }));

    // The silence stands in for the outage, so the audio delivered still spans the time that
    // passed: a little behind (what is still in the server's buffer), ahead by at most the
    // first buffer after `began`, which holds audio heard before it.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double delivered = seconds(meeting.mic) - micBefore;
    EXPECT_LT(delivered, elapsed + 4096.0 / 44100 + 0.02);
    EXPECT_GT(delivered, elapsed - 0.5);
    for (auto* notices : {&meeting.micNotices, &meeting.systemNotices}) {
        std::lock_guard guard(notices->mutex);
        EXPECT_NE(notices->seen.front().description.find("audio server"), std::string::npos);
        EXPECT_GT(notices->seen.back().gapSeconds, 1.4);
    }
    meeting.stop();
}

TEST(PulseCapture, AServerGoneForGoodKeepsRetryingUntilStopped) {
    PrivatePulse server;
    Meeting meeting;
    ASSERT_TRUE(eventually([&] { return meeting.mic.count() > 0; }));
    server.kill();
    ASSERT_TRUE(
        eventually([&] { return meeting.both(CaptureInterruption::Kind::Interrupted, 1); }));
    std::this_thread::sleep_for(2500ms);  // a few retries, each refused
    EXPECT_TRUE(meeting.both(CaptureInterruption::Kind::Interrupted, 1));
    EXPECT_TRUE(meeting.both(CaptureInterruption::Kind::Resumed, 0));
    // Silence stands in for the outage as time passes, up to the stop and not after it.
    meeting.stop();
    const size_t mic = meeting.mic.count();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(meeting.mic.count(), mic);
}

TEST(PulseCapture, AServerThatStallsIsAnInterruptionWhoseGapIsFilledAsTimePasses) {
    PrivatePulse server;
    Meeting meeting;
    ASSERT_TRUE(
        eventually([&] { return meeting.mic.count() > 0 && meeting.system.received.count() > 0; }));
    server.signal("STOP");
    const auto stalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        eventually([&] { return meeting.both(CaptureInterruption::Kind::Interrupted, 1); }, 10s));
    // While the server says nothing, silence keeps each timeline up with the clock, a watch
    // period and a margin behind, so that what was heard last can be finalised.
    const double micAtNotice = seconds(meeting.mic);
    std::this_thread::sleep_for(2s);
    EXPECT_GT(seconds(meeting.mic) - micAtNotice, 1.0);
    EXPECT_TRUE(meeting.both(CaptureInterruption::Kind::Resumed, 0));
    server.signal("CONT");
    ASSERT_TRUE(
        eventually([&] { return meeting.both(CaptureInterruption::Kind::Resumed, 1); }, 10s));
    const double frozen =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count();
    for (auto* notices : {&meeting.micNotices, &meeting.systemNotices}) {
        std::lock_guard guard(notices->mutex);
        EXPECT_NE(notices->seen.front().description.find("no audio"), std::string::npos)
            << notices->seen.front().description;
        // The gap runs from the last audio before the stall to the first after it.
        EXPECT_GT(notices->seen.back().gapSeconds, 2.0);
        EXPECT_LT(notices->seen.back().gapSeconds, frozen + 0.5);
    }
    meeting.stop();
}

// A suspended device (the user's pactl, or one idle) sends nothing; the time it was suspended is
// silence, so each timeline keeps up with the clock, and a suspension beyond the stall bound is
// an interruption, reported while it lasts, until the device sends again.
TEST(PulseCapture, ASuspendedDeviceIsSilenceOnTheTimelineAndALongSuspensionAnInterruption) {
    PrivatePulse server;
    Meeting meeting;
    ASSERT_TRUE(
        eventually([&] { return meeting.mic.count() > 0 && meeting.system.received.count() > 0; }));
    const auto suspend = [](const char* state) {
        run(std::string("pactl suspend-source kv_mic ") + state + " >/dev/null 2>&1");
        run(std::string("pactl suspend-sink kv_speakers ") + state + " >/dev/null 2>&1");
    };
    const auto began = std::chrono::steady_clock::now();
    const double micBefore = seconds(meeting.mic);
    const double systemBefore = seconds(meeting.system.received);
    // Audio the devices sent is never taken for filled silence.
    EXPECT_EQ(seconds(meeting.mic, true), 0.0);
    EXPECT_EQ(seconds(meeting.system.received, true), 0.0);
    // The suspensions as the server may have seen them: at least from the last suspend request's
    // answer to the first resume request, at most from the first suspend request to the last
    // resume request's answer (each request is a process of its own, slow on a busy machine).
    double suspendedAtLeast = 0;
    double suspendedAtMost = 0;
    struct Case {
        const char* name;
        bool interrupts;
    };
    size_t interruptions = 0;
    for (const auto& [name, interrupts] : {Case{"short", false}, Case{"long", true}}) {
        SCOPED_TRACE(name);
        const auto asked = std::chrono::steady_clock::now();
        suspend("1");
        const auto suspended = std::chrono::steady_clock::now();
        if (interrupts) {
            ++interruptions;
            ASSERT_TRUE(eventually(
                [&] { return meeting.both(CaptureInterruption::Kind::Interrupted, interruptions); },
                kStallMin + 5s));
            // Silence goes on while the device stays suspended, not only once it is back.
            const double micAtNotice = seconds(meeting.mic);
            std::this_thread::sleep_for(1500ms);
            EXPECT_GT(seconds(meeting.mic) - micAtNotice, 1.0);
            EXPECT_TRUE(meeting.both(CaptureInterruption::Kind::Resumed, interruptions - 1));
        } else {
            std::this_thread::sleep_for(kStallMin / 2);
        }
        const double suspendedFor =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - suspended).count();
        suspendedAtLeast += suspendedFor;
        suspend("0");
        suspendedAtMost +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        ASSERT_TRUE(eventually(
            [&] { return meeting.both(CaptureInterruption::Kind::Resumed, interruptions); }, 10s));
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(meeting.both(CaptureInterruption::Kind::Interrupted, interruptions));
        if (interrupts) {
            for (auto* notices : {&meeting.micNotices, &meeting.systemNotices}) {
                std::lock_guard guard(notices->mutex);
                EXPECT_NE(notices->seen.front().description.find("suspended"), std::string::npos)
                    << notices->seen.front().description;
                EXPECT_GT(notices->seen.back().gapSeconds, suspendedFor);
            }
        }
    }
    // The silence stands in for both suspensions: the audio delivered spans the time that passed,
    // a little behind (what the server still holds), ahead by at most the first buffer after
    // `began`, which holds audio heard before it.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    for (const auto& [name, delivered, rate] :
         {std::tuple{"mic", seconds(meeting.mic) - micBefore, 44100.0},
          std::tuple{"system", seconds(meeting.system.received) - systemBefore, 48000.0}}) {
        SCOPED_TRACE(name);
        EXPECT_LT(delivered, elapsed + 4096.0 / rate + 0.02);
        EXPECT_GT(delivered, elapsed - 0.5);
    }
    // That silence is marked as filled in, so that no consumer takes it for a device playing
    // nothing (the echo canceller waits for a live far end, not for this).
    for (auto* received : {&meeting.mic, &meeting.system.received}) {
        EXPECT_GT(seconds(*received, true), suspendedAtLeast - 0.5);
        EXPECT_LT(seconds(*received, true), suspendedAtMost + 0.5);
    }
    meeting.stop();
}

TEST(PulseCapture, AFrozenServerFailsEveryStartInsteadOfHanging) {
    PrivatePulse server;
    server.signal("STOP");
    expectEveryStartFails("no answer");
    server.signal("CONT");
}

TEST(PulseCapture, WithoutAServerEveryStartFailsNamingTheAddressAndTheSystemsReason) {
    // libpulse calls both "Connection refused"; the system tells them apart.
    char folder[] = "/tmp/kv-no-server.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string deaf = std::string(folder) + "/native";  // a socket nobody listens on
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    deaf.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string missing = std::string(folder) + "/missing";
    for (const auto& [server, reason] :
         {std::pair{"unix:" + missing, std::string("No such file or directory")},
          std::pair{"unix:" + deaf, std::string("Connection refused")}}) {
        SCOPED_TRACE(server);
        setenv("PULSE_SERVER", server.c_str(), 1);
        expectEveryStartFails("cannot reach the audio server at " + server + ": " + reason);
    }
    ::close(socket);
    ::unlink(deaf.c_str());
    ::rmdir(folder);
}

TEST(PulseSystemAudio, NoDefaultSinkFailsTheCapture) {
    PrivatePulse server("--no-sink");
    SerialQueue queue("kv.system-audio");
    SystemOutput output;
    auto stream = PulseSystemAudioService().makeStream({}, systemConfiguration());
    stream->addStreamOutput(output, StreamOutputType::Audio, queue);
    EXPECT_THROW(stream->startCapture(), PlatformError);
}

// A device plugged in for one test: a module loaded into the private server, unloaded (unplugged)
// and loaded again (plugged back in) at will.
class PluggedDevice {
  public:
    explicit PluggedDevice(std::string module) : module_(std::move(module)) { plug(); }
    ~PluggedDevice() { unplug(); }
    void plug() {
        if (index_.empty()) index_ = run("pactl load-module " + module_);
        while (!index_.empty() && std::isspace(static_cast<unsigned char>(index_.back())))
            index_.pop_back();
    }
    void unplug() {
        if (!index_.empty()) run("pactl unload-module " + index_);
        index_.clear();
    }
    bool plugged() const { return !index_.empty(); }

  private:
    std::string module_;
    std::string index_;
};

// A second microphone: it hears what plays on the headset, in a format of its own.
const std::string kSecondMic =
    "module-remap-source source_name=kv_second_mic master=kv_headset.monitor format=s16le "
    "rate=16000 channels=1 channel_map=mono source_properties=device.description=Second-mic";
// An output of its own (USB speakers): a sink nothing else plays on.
const std::string kUsbSpeakers =
    "module-null-sink sink_name=kv_usb rate=48000 sink_properties=device.description=USB";

TEST(PulseMicrophone, RecordsTheChosenSourceWhateverTheDefault) {
    PrivatePulse server;
    PluggedDevice second(kSecondMic);
    ASSERT_TRUE(second.plugged());
    PulseMicrophoneEngine chosen("kv_second_mic");
    EXPECT_EQ(chosen.inputFormat(), *AudioFormat::make(SampleType::Int16, 16000, 1));
    PulseMicrophoneEngine followsDefault;
    Received fromChosen, fromDefault;
    startRecording(chosen, fromChosen);
    startRecording(followsDefault, fromDefault);

    // The default microphone hears the clip; the chosen one hears none of it.
    PrivatePulse::play("kv_mic_feed");
    ASSERT_TRUE(eventually([&] { return fromDefault.loudSince(0); }));
    const size_t heardByDefault = fromDefault.count();
    ASSERT_TRUE(eventually([&] { return fromDefault.count() > heardByDefault + 20; }));
    EXPECT_FALSE(fromChosen.loudSince(0));

    // The user switches the default source: the chosen one is still recorded.
    run("pactl set-default-source kv_speakers.monitor");
    const auto stereo = *AudioFormat::make(SampleType::Int16, 48000, 2, true);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(fromDefault.mutex);
        return fromDefault.buffers.back()->format() == stereo;
    }));
    const size_t switched = fromChosen.count();
    PrivatePulse::play("kv_headset");
    EXPECT_TRUE(eventually([&] { return fromChosen.loudSince(switched); }));
    {
        std::lock_guard guard(fromChosen.mutex);
        for (const auto& buffer : fromChosen.buffers) {
            EXPECT_EQ(buffer->format(), *AudioFormat::make(SampleType::Int16, 16000, 1));
        }
    }
    for (auto* engine : {&chosen, &followsDefault}) {
        engine->removeTap();
        engine->stop();
    }
}

// Starts a system-audio capture of `sink` (nothing: the default) on its queue.
std::unique_ptr<CaptureStream> startSystem(std::optional<std::string> sink, SystemOutput& output,
                                           TaskQueue& queue, InterruptionHandler handler = {}) {
    PulseSystemAudioService service([sink] { return sink; });
    auto stream = service.makeStream({}, systemConfiguration());
    stream->addStreamOutput(output, StreamOutputType::Audio, queue);
    if (handler) stream->setInterruptionHandler(std::move(handler));
    stream->startCapture();
    return stream;
}

TEST(PulseCapture, AChosenDeviceThatDoesNotExistFailsTheStartNamingIt) {
    PrivatePulse server;
    struct Case {
        std::string device;
        bool microphone;
        std::string code;
    };
    // A sink's name is no microphone, nor a source's an output.
    const std::vector<Case> cases = {
        {"kv_nowhere", true, "no-microphone"},
        {"kv_speakers", true, "no-microphone"},
        {"kv_nowhere", false, "no-system-audio-device"},
        {"kv_mic", false, "no-system-audio-device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device + (c.microphone ? " as the microphone" : " as the system audio"));
        SerialQueue queue("kv.system-audio");
        SystemOutput output;
        PulseMicrophoneEngine engine(c.device);
        try {
            if (c.microphone) {
                startRecording(engine, output.received);
            } else {
                startSystem(c.device, output, queue);
            }
            ADD_FAILURE() << "started";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_NE(std::string(error.what()).find("\"" + c.device + "\""), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(output.received.count(), 0u);
    }
}

TEST(PulseCapture, AChosenDeviceUnpluggedIsAnInterruptionUntilItIsPluggedBackIn) {
    PrivatePulse server;
    PluggedDevice mic(kSecondMic);
    PluggedDevice speakers(kUsbSpeakers);
    Meeting::Notices micNotices, systemNotices;
    PulseMicrophoneEngine engine("kv_second_mic");
    engine.setInterruptionHandler(micNotices.handler());
    Received micReceived;
    startRecording(engine, micReceived);
    SerialQueue queue("kv.system-audio");
    SystemOutput system;
    auto stream = startSystem("kv_usb", system, queue, systemNotices.handler());
    // A new null sink renders its first block only after a while.
    ASSERT_TRUE(
        eventually([&] { return micReceived.count() > 0 && system.received.count() > 0; }, 10s));
    using Kind = CaptureInterruption::Kind;
    const auto both = [&](Kind kind, size_t n) {
        return micNotices.count(kind) == n && systemNotices.count(kind) == n;
    };

    mic.unplug();
    speakers.unplug();
    ASSERT_TRUE(eventually([&] { return both(Kind::Interrupted, 1); }));
    {
        std::lock_guard guard(micNotices.mutex);
        EXPECT_NE(micNotices.seen.front().description.find("kv_second_mic"), std::string::npos)
            << micNotices.seen.front().description;
    }
    {
        std::lock_guard guard(systemNotices.mutex);
        EXPECT_NE(systemNotices.seen.front().description.find("kv_usb"), std::string::npos)
            << systemNotices.seen.front().description;
    }
    // Meanwhile silence stands in for the device, and what the defaults play is not recorded.
    const size_t micGone = micReceived.count();
    const size_t systemGone = system.received.count();
    PrivatePulse::play("kv_mic_feed");
    PrivatePulse::play("kv_speakers");
    ASSERT_TRUE(eventually(
        [&] {
            return micReceived.count() > micGone + 20 && system.received.count() > systemGone + 20;
        },
        10s));
    EXPECT_FALSE(micReceived.loudSince(micGone));
    EXPECT_FALSE(system.received.loudSince(systemGone));
    EXPECT_TRUE(both(Kind::Resumed, 0));

    mic.plug();
    speakers.plug();
    ASSERT_TRUE(eventually([&] { return both(Kind::Resumed, 1); }, 10s));
    const size_t micBack = micReceived.count();
    const size_t systemBack = system.received.count();
    PrivatePulse::play("kv_headset");  // what the second microphone hears
    PrivatePulse::play("kv_usb");
    EXPECT_TRUE(eventually([&] { return micReceived.loudSince(micBack); }, 10s));
    EXPECT_TRUE(eventually([&] { return system.received.loudSince(systemBack); }, 10s));
    EXPECT_TRUE(both(Kind::Interrupted, 1));

    engine.removeTap();
    engine.stop();
    stream->stopCapture(nullptr);
    stream.reset();
    queue.waitIdle(2s);
}

TEST(PulseDevices, ListsMicrophonesAndOutputsWithTheDefaultsMarked) {
    PrivatePulse server;
    PluggedDevice second(kSecondMic);
    run("pactl set-default-sink kv_headset");
    using Kind = AudioDevice::Kind;
    struct Seen {
        Kind kind;
        std::string name;
        std::string description;
        bool isDefault;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const auto& d : listPulseDevices()) {
        // The fixture's own silent source that keeps the sinks ticking is a source like any other.
        if (d.name != "kv_silence") seen.push_back({d.kind, d.name, d.description, d.isDefault});
    }
    // Monitors are no microphones.
    const std::vector<Seen> expected = {
        {Kind::Microphone, "kv_mic", "Virtual-microphone", true},
        {Kind::Microphone, "kv_second_mic", "Second-mic", false},
        {Kind::System, "kv_speakers", "Speakers", false},
        {Kind::System, "kv_headset", "Headset", true},
        {Kind::System, "kv_mic_feed", "Microphone-feed", false},
    };
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kv
