/*
 * Checks the two captures against scripted devices: what reaches the channel, the meter and the
 * dump, and which events report failures and interruptions. Most tests write a scenario, build a
 * channel from it, start a capture, wait until the fake has handed over its buffers, stop, and
 * only then read the results. Frame and byte counts are checked as ranges where a resampler is
 * involved. The interruption tests use small hand-written engines and services instead, which
 * expose the handler or the queue so that the test itself decides what happens and when.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "EventCapture.h"
#include "backends/fake/FakeEchoCanceller.h"
#include "backends/fake/FakePlatform.h"
#include "capture/AudioSources.h"
#include "ports/PlatformError.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Everything a channel's input stream received, once the capture is done.
std::vector<PCMBufferRef> drained(ChannelTranscriber& channel) {
    // Closing the input first lets the loop below end: next() gives the queued buffers and then an
    // empty result. The channel takes no more audio afterwards, so call this last.
    channel.input().finish();
    std::vector<PCMBufferRef> buffers;
    while (auto input = channel.input().next()) buffers.push_back(input->buffer);
    return buffers;
}

std::shared_ptr<ChannelTranscriber> channelFor(fake::Scenario& scenario,
                                               std::optional<AudioFormat> target) {
    // Replaces the scenario's channel scripts with a single one. An empty target stands for a
    // recogniser that names no preferred format, in which case buffers should keep the device's
    // format.
    fake::ChannelScript script;
    script.bestFormat = target;
    scenario.channels = {script};
    fake::FakeRecognizer recognizer(scenario);
    return ChannelTranscriber::create("Me", Locale::fromIdentifier("en-US"), recognizer);
}

const AudioFormat mono16k{SampleType::Float32, 16000, 1, false, 0};

// Waits, at most ten seconds, until the scripted source has handed over `count` buffers.
template <typename Count>
void awaitCount(Count count, int expected) {
    for (int i = 0; i < 1000 && count() < expected; ++i) std::this_thread::sleep_for(10ms);
    // Fails on too many buffers as well as on too few. A fatal assertion leaves only this helper,
    // so the calling test continues after it.
    ASSERT_EQ(count(), expected);
}

TEST(MicCapture, FeedsMeterAndChannel) {
    struct Case {
        const char* name;
        AudioFormat device;
        std::optional<AudioFormat> target;
        bool meter;
        bool sameObjects;
    };
    // The cases cover a real conversion, a channel without a target format, and a device that
    // already matches. Only the first may change the buffers; the last also runs without a meter.
    const Case cases[] = {
        {"48 kHz to 16 kHz", {SampleType::Float32, 48000, 1, false, 0}, mono16k, true, false},
        {"no target format", {SampleType::Float32, 48000, 1, false, 0}, std::nullopt, true, true},
        {"device already in target format", mono16k, mono16k, false, true},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so the envelope lines counted below belong to this case alone.
        testing::EventCapture capture;
        fake::Scenario scenario;
        scenario.microphone.signal.format = c.device;
        scenario.microphone.signal.buffers = 12;
        auto channel = channelFor(scenario, c.target);
        auto meter = c.meter ? std::make_shared<EnvelopeMeter>("mic") : nullptr;
        std::vector<PCMBufferRef> delivered;
        auto engine = std::make_unique<fake::FakeMicrophoneEngine>(scenario.microphone);
        // The engine is about to move into the capture, so a plain pointer is kept to read its
        // counter. It is valid only while capture_ lives.
        const auto* fakeEngine = engine.get();
        MicCapture capture_(std::move(engine), FormatConverter());
        capture_.start(channel, meter);
        // Waiting for all 12 before stopping keeps the count below exact; an earlier stop could
        // cut the script short.
        awaitCount([&] { return fakeEngine->delivered(); }, 12);
        capture_.stop();
        const auto buffers = drained(*channel);
        ASSERT_EQ(buffers.size(), 12u) << c.name;
        for (const auto& buffer : buffers) {
            EXPECT_EQ(buffer->format(), c.target.value_or(c.device)) << c.name;
            // Without a conversion the device's 4096 frames must arrive unchanged in number.
            if (c.sameObjects) {
                EXPECT_EQ(buffer->frameLength(), 4096u) << c.name;
            }
        }
        if (!c.sameObjects) {
            // About 1365 frames each; the resampler holds back its delay.
            std::uint32_t frames = 0;
            for (const auto& buffer : buffers) frames += buffer->frameLength();
            // 4096 frames at 48 kHz become 1365.33 at 16 kHz, about 16384 over 12 buffers. The
            // bounds are 16392 and 15780, so up to about 600 frames may stay in the resampler.
            EXPECT_LE(frames, 12u * 1366u) << c.name;
            EXPECT_GE(frames, 12u * 1365u - 600u) << c.name;
        }
        if (meter) {
            // Two lines of 25 frames are complete by now; the flush writes the third, which holds
            // the one frame left over. The wait follows because the count needs the lines to be
            // written.
            meter->flush();
            meter->waitForWrites(5s);
            // 12 * 4096 frames at 48 kHz are 51 envelope frames: 25 + 25 + 1.
            EXPECT_EQ(capture.ofType("env").size(), 3u) << c.name;
        }
    }
}

// Three buffers are scripted, so the empty channel shows that a refused start delivers none of
// them. The error must reach the caller as a PlatformError, whose code the run sequence reports.
TEST(MicCapture, StartFailureDeliversNothing) {
    fake::Scenario scenario;
    scenario.microphone.startError = "microphone access refused";
    scenario.microphone.signal.buffers = 3;
    auto channel = channelFor(scenario, mono16k);
    MicCapture capture(std::make_unique<fake::FakeMicrophoneEngine>(scenario.microphone),
                       FormatConverter());
    EXPECT_THROW(capture.start(channel, nullptr), PlatformError);
    EXPECT_TRUE(drained(*channel).empty());
}

class SystemCaptureTest : public ::testing::Test {
  protected:
    // One whole capture, from start to stop. The channel is passed on as a shared pointer and the
    // caller keeps its own, which it needs to read the results afterwards.
    void run(SystemAudioCapture& capture, fake::FakeSystemAudioService& service, int buffers,
             std::shared_ptr<ChannelTranscriber> channel, std::shared_ptr<PCMDump> dump,
             std::shared_ptr<EnvelopeMeter> meter) {
        capture.start(channel, std::move(dump), std::move(meter));
        awaitCount([&] { return service.submitted.load(); }, buffers);
        capture.stop();
        // The second stop checks that stopping again is harmless.
        capture.stop();
    }
};

TEST_F(SystemCaptureTest, FeedsDumpMeterAndChannel) {
    testing::EventCapture events;
    fake::Scenario scenario;
    scenario.systemAudio.signal.buffers = 6;
    auto channel = channelFor(scenario, mono16k);
    fake::FakeSystemAudioService service(scenario.systemAudio);
    const auto path = std::filesystem::temp_directory_path() / "kv-system-capture.raw";
    std::shared_ptr<PCMDump> dump = PCMDump::open(path, 60);
    auto meter = std::make_shared<EnvelopeMeter>("far");
    {
        // The block ends the capture's life before the dump, the meter and the channel are
        // examined.
        SystemAudioCapture capture(service);
        run(capture, service, 6, channel, dump, meter);
    }
    // Copied from the optional that the fake fills when a stream is made; dereferencing it is
    // valid only because the capture was started.
    const auto configuration = *service.lastConfiguration;
    EXPECT_TRUE(configuration.capturesAudio && configuration.excludesCurrentProcessAudio);
    EXPECT_EQ(configuration.sampleRate, 48000);
    EXPECT_EQ(configuration.channelCount, 1);
    // Only the area is fixed: a 2 by 2 picture passes, and so would 4 by 1.
    EXPECT_EQ(configuration.width * configuration.height, 4);
    EXPECT_EQ(drained(*channel).size(), 6u);  // the screen buffer was ignored
    EXPECT_LE(dump->bytesWritten(), 6 * 2732);
    // Each buffer gives 1365.33 samples of 2 bytes, about 2730.67 bytes, so six give about 16384.
    // The lower bound is 15180, which allows 1200 bytes, or 600 samples, to stay in the resampler.
    EXPECT_GE(dump->bytesWritten(), 6 * 2730 - 1200);
    meter->flush();
    meter->waitForWrites(5s);
    EXPECT_EQ(events.ofType("env").size(), 1u);  // 6 * 4096 / 960: 25 closed frames
    dump->close();
    std::filesystem::remove(path);
}

// Converters that note which consumer converted each buffer, on the capture queue.
struct ConversionLog {
    // Appended to without a lock on the capture queue, so read it only after the capture has
    // stopped.
    std::vector<std::string> entries;

    ConverterFactory factory(std::string name) {
        // The factory keeps a pointer to this log but its own copy of the name. The log must
        // therefore outlive the capture that uses the factory.
        return [this, name](const AudioFormat& from, const AudioFormat& to) {
            return std::unique_ptr<AudioConverter>(
                new Logged(*this, name, makeAudioConverter(from, to)));
        };
    }

    // Wraps the real converter, so the audio stays genuine while the calls are noted.
    struct Logged : AudioConverter {
        Logged(ConversionLog& into, std::string label, std::unique_ptr<AudioConverter> converter)
            : log(into), name(std::move(label)), inner(std::move(converter)) {}
        ConversionResult convert(PCMBuffer& output, const ConverterInputBlock& input) override {
            // Noted before the conversion runs, so a call that fails is counted too.
            log.entries.push_back(name);
            return inner->convert(output, input);
        }
        ConversionLog& log;
        std::string name;
        std::unique_ptr<AudioConverter> inner;
    };
};

TEST_F(SystemCaptureTest, OneConversionPerBufferServesTheDumpAndTheChannel) {
    fake::Scenario scenario;
    scenario.systemAudio.signal.buffers = 3;
    auto channel = channelFor(scenario, mono16k);
    fake::FakeSystemAudioService service(scenario.systemAudio);
    ConversionLog log;
    const auto path = std::filesystem::temp_directory_path() / "kv-system-order.raw";
    std::shared_ptr<PCMDump> dump = PCMDump::open(path, 60);
    {
        SystemAudioCapture capture(service, log.factory("capture"));
        run(capture, service, 3, channel, dump, nullptr);
    }
    // Three buffers, three entries: the dump and the channel share each result. Another conversion
    // of any buffer through this factory would add a fourth entry.
    EXPECT_EQ(log.entries, (std::vector<std::string>{"capture", "capture", "capture"}));
    EXPECT_GT(dump->bytesWritten(), 0);
    std::filesystem::remove(path);
}

TEST_F(SystemCaptureTest, NothingIsForwardedOnceTheChannelIsGone) {
    fake::Scenario scenario;
    scenario.systemAudio.signal.buffers = 4;
    // The interval gives the test time to drop the channel between start and the first buffer.
    scenario.systemAudio.signal.intervalMs = 100;
    auto channel = channelFor(scenario, mono16k);
    fake::FakeSystemAudioService service(scenario.systemAudio);
    const auto path = std::filesystem::temp_directory_path() / "kv-system-gone.raw";
    std::shared_ptr<PCMDump> dump = PCMDump::open(path, 60);
    auto meter = std::make_shared<EnvelopeMeter>("far");
    SystemAudioCapture capture(service);
    std::weak_ptr<ChannelTranscriber> weak = channel;
    // Gone before any buffer arrives.
    capture.start(channel, dump, meter);
    channel.reset();
    // The test held the only owning pointer, so the capture must be keeping a weak one; an owning
    // pointer in the capture would fail here.
    EXPECT_TRUE(weak.expired());
    // Covers two intervals of 100 ms, so buffers come due while the channel is gone. The dump must
    // stay empty as well, although it is still open.
    std::this_thread::sleep_for(250ms);
    capture.stop();
    EXPECT_EQ(dump->bytesWritten(), 0);
    EXPECT_FALSE(dump->startOffset());
    std::filesystem::remove(path);
}

// Start can be refused at three stages, each of which must throw the script's own message. A
// missing display is different: start succeeds and the problem is reported as an event.
TEST_F(SystemCaptureTest, FailuresAndMissingDisplay) {
    struct Case {
        const char* name;
        fake::SystemAudioScript script;
        const char* error;  // nullptr: start succeeds
        bool noDisplayEvent;
    };
    // Each entry starts with an empty script and then gets the one field that makes it fail.
    Case cases[4];
    cases[0] = {"content refused", {}, "screen capture refused", false};
    cases[0].script.contentError = "screen capture refused";
    cases[1] = {"output refused", {}, "no output", false};
    cases[1].script.addOutputError = "no output";
    cases[2] = {"start refused", {}, "start failed", false};
    cases[2].script.startError = "start failed";
    cases[3] = {"no display", {}, nullptr, true};
    cases[3].script.displays = 0;
    for (auto& c : cases) {
        testing::EventCapture events;
        fake::Scenario scenario;
        // Two buffers are scripted in each case, so the empty channel at the end means that none
        // got through, not that there were none.
        c.script.signal.buffers = 2;
        auto channel = channelFor(scenario, mono16k);
        fake::FakeSystemAudioService service(c.script);
        SystemAudioCapture capture(service);
        if (c.error) {
            try {
                capture.start(channel, nullptr, nullptr);
                // Reached only when start returns although the script refuses it.
                ADD_FAILURE() << c.name;
            } catch (const PlatformError& error) {
                EXPECT_STREQ(error.what(), c.error);
            }
        } else {
            capture.start(channel, nullptr, nullptr);
        }
        // Stop must be harmless after a failed start too, and when repeated.
        capture.stop();
        capture.stop();
        const auto all = events.events();
        if (c.noDisplayEvent) {
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0], nlohmann::json({{"type", "error"},
                                              {"error", "no-display-for-system-audio"},
                                              {"code", "no-display"}}));
        } else {
            // A thrown failure emits no event from the capture itself; reporting it is left to the
            // caller, as the run sequence does. Otherwise one failure would be reported twice.
            EXPECT_TRUE(all.empty()) << c.name;
        }
        EXPECT_TRUE(drained(*channel).empty()) << c.name;
    }
}

// Goes through the inputs that give no buffer, one defect at a time: no format description, no
// samples, and a sample rate of zero. A valid buffer of two samples follows.
TEST(SystemCapturePCM, SampleBufferConversion) {
    SampleBuffer empty;
    EXPECT_EQ(SystemAudioCapture::pcmBuffer(empty), nullptr);
    SampleBuffer zero;
    zero.formatDescription = StreamDescription{SampleType::Float32, 48000, 1, false};
    EXPECT_EQ(SystemAudioCapture::pcmBuffer(zero), nullptr);
    SampleBuffer badRate = zero;
    badRate.formatDescription->sampleRate = 0;
    badRate.numSamples = 1;
    // Four bytes are exactly one float sample, so the rate is the only thing wrong with this
    // buffer.
    badRate.data.resize(4);
    EXPECT_EQ(SystemAudioCapture::pcmBuffer(badRate), nullptr);
    SampleBuffer two = zero;
    two.numSamples = 2;
    // Both values are exact in binary floating point, so the comparison below can ask for
    // equality.
    const float samples[] = {0.25f, -0.5f};
    two.data.resize(sizeof samples);
    std::memcpy(two.data.data(), samples, sizeof samples);
    const auto pcm = SystemAudioCapture::pcmBuffer(two);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->frameLength(), 2u);
    EXPECT_EQ(pcm->floatData(0)[1], -0.5f);
    EXPECT_FALSE(pcm->filledSilence());
    SampleBuffer filled = two;
    filled.filledSilence = true;
    // The mark for filled-in silence must survive the conversion; the buffer before it shows that
    // it is not set by default.
    EXPECT_TRUE(SystemAudioCapture::pcmBuffer(filled)->filledSilence());
}

TEST(CaptureInterruptionEvents, NameTheChannelAndWhatTheRunLoses) {
    struct Case {
        const char* speaker;
        const char* degraded;
        CaptureInterruption notice;
        nlohmann::json expected;
    };
    using Kind = CaptureInterruption::Kind;
    // An interruption becomes an error event that is not fatal and names what the run loses. A
    // resumption becomes a status event with the length of the gap and without a "degraded" key,
    // since nothing is lost any more.
    const Case cases[] = {
        {"Me",
         "no-microphone",
         {Kind::Interrupted, "the audio server went away", 0},
         {{"type", "error"},
          {"error", "capture-interrupted: the audio server went away"},
          {"channel", "Me"},
          {"code", "capture-interrupted"},
          {"degraded", "no-microphone"},
          {"fatal", false}}},
        {"others",
         "no-system-audio",
         {Kind::Interrupted, "gone", 0},
         {{"type", "error"},
          {"error", "capture-interrupted: gone"},
          {"channel", "others"},
          {"code", "capture-interrupted"},
          {"degraded", "no-system-audio"},
          {"fatal", false}}},
        {"others",
         "no-system-audio",
         {Kind::Resumed, "", 2.25},
         {{"type", "status"}, {"status", "capture-resumed"}, {"channel", "others"}, {"gap", 2.25}}},
    };
    for (const auto& c : cases) {
        testing::EventCapture events;
        // The first call builds the handler for a channel, the second hands it the notice, on this
        // thread, so the event is there right after.
        interruptionEvents(c.speaker, c.degraded)(c.notice);
        const auto all = events.events();
        ASSERT_EQ(all.size(), 1u) << c.notice.description;
        EXPECT_EQ(all[0], c.expected);
    }
}

// An engine and a stream that do nothing but keep the interruption handler they were given.
struct HandlerKeepingEngine final : MicrophoneEngine {
    // The engine disappears into the capture, so the handler is stored in a variable of the test,
    // which must outlive the engine.
    explicit HandlerKeepingEngine(InterruptionHandler& into) : kept(into) {}
    AudioFormat inputFormat() override { return mono16k; }
    void installTap(std::uint32_t, const AudioFormat&, TapBlock) override {}
    void setInterruptionHandler(InterruptionHandler handler) override { kept = std::move(handler); }
    void prepare() override {}
    void start() override {}
    void removeTap() override {}
    void stop() override {}
    InterruptionHandler& kept;
};

struct HandlerKeepingService final : SystemAudioService {
    struct Stream final : CaptureStream {
        explicit Stream(InterruptionHandler& into) : kept(into) {}
        void addStreamOutput(StreamOutput&, StreamOutputType, TaskQueue&) override {}
        void setInterruptionHandler(InterruptionHandler handler) override {
            kept = std::move(handler);
        }
        void startCapture() override {}
        // Answers at once and without an error, so a capture that waits for the answer when
        // stopping is not held up.
        void stopCapture(std::function<void(std::optional<std::string>)> done) override {
            if (done) done(std::nullopt);
        }
        InterruptionHandler& kept;
    };
    // One display is offered, because with none the capture would report that instead of making
    // use of a stream.
    ShareableContent shareableContent() override { return {{Display{1, 2, 2}}}; }
    std::unique_ptr<CaptureStream> makeStream(const ContentFilter&,
                                              const StreamConfiguration&) override {
        return std::make_unique<Stream>(kept);
    }
    InterruptionHandler kept;
};

TEST(CaptureInterruptionEvents, EachCaptureLabelsItsOwnChannel) {
    fake::Scenario scenario;
    fake::FakeRecognizer recognizer(scenario);
    const auto locale = Locale::fromIdentifier("en-US");
    auto me = ChannelTranscriber::create("Me", locale, recognizer);
    auto others = ChannelTranscriber::create("others", locale, recognizer);
    InterruptionHandler micHandler;
    MicCapture mic(std::make_unique<HandlerKeepingEngine>(micHandler),
                   FormatConverter(&makeAudioConverter));
    mic.start(me, nullptr);
    HandlerKeepingService service;
    SystemAudioCapture system(service);
    system.start(others, nullptr, nullptr);

    // Each handler is paired with the labels that its own capture should have given it; swapped
    // labels would fail both rounds.
    const std::pair<InterruptionHandler*, nlohmann::json> cases[] = {
        {&micHandler, {{"channel", "Me"}, {"degraded", "no-microphone"}}},
        {&service.kept, {{"channel", "others"}, {"degraded", "no-system-audio"}}},
    };
    for (const auto& [handler, expected] : cases) {
        ASSERT_TRUE(*handler) << expected;
        // A new capture for each handler keeps the two events of one channel apart from those of
        // the other.
        testing::EventCapture events;
        (*handler)({CaptureInterruption::Kind::Interrupted, "gone", 0});
        (*handler)({CaptureInterruption::Kind::Resumed, "", 1.5});
        const auto all = events.events();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0]["channel"], expected["channel"]);
        EXPECT_EQ(all[0]["degraded"], expected["degraded"]);
        EXPECT_EQ(all[1]["channel"], expected["channel"]);
        EXPECT_EQ(all[1]["status"], "capture-resumed");
    }
    mic.stop();
    system.stop();
}

// A stream that keeps its output, queue and interruption handler, for a test to deliver through.
struct DeliveringService final : SystemAudioService {
    struct Stream final : CaptureStream {
        explicit Stream(DeliveringService& owner) : service(owner) {}
        // Keeps plain pointers to the capture's own output and queue, so deliver and drain may be
        // used only while that capture is alive and started.
        void addStreamOutput(StreamOutput& output, StreamOutputType, TaskQueue& queue) override {
            service.output = &output;
            service.queue = &queue;
        }
        void setInterruptionHandler(InterruptionHandler handler) override {
            service.interruption = std::move(handler);
        }
        void startCapture() override {}
        void stopCapture(std::function<void(std::optional<std::string>)> done) override {
            if (done) done(std::nullopt);
        }
        DeliveringService& service;
    };
    ShareableContent shareableContent() override { return {{Display{1, 2, 2}}}; }
    std::unique_ptr<CaptureStream> makeStream(const ContentFilter&,
                                              const StreamConfiguration&) override {
        return std::make_unique<Stream>(*this);
    }
    // 85 ms of silence, queued as a backend queues what it captured or filled in.
    void deliver(double heardAt) {
        SampleBuffer buffer;
        buffer.formatDescription = StreamDescription{SampleType::Float32, 48000, 1, false};
        buffer.numSamples = 4096;
        buffer.heardAt = heardAt;
        // New elements are zero, which is silence in float samples. 4096 frames at 48 kHz last
        // 85.3 ms.
        buffer.data.resize(4096 * sizeof(float));
        // The buffer is captured by copy because the task runs later on the queue, when this
        // function may have returned.
        queue->async(
            [this, buffer] { output->didOutputSampleBuffer(buffer, StreamOutputType::Audio); });
    }
    // Returns once everything queued so far has run.
    void drain() {
        std::promise<void> done;
        // Relies on the queue running tasks in order: this one comes after all earlier deliveries.
        // The reference to the promise stays valid because the next line waits for the task.
        queue->async([&done] { done.set_value(); });
        done.get_future().wait();
    }
    StreamOutput* output = nullptr;
    TaskQueue* queue = nullptr;
    InterruptionHandler interruption;
};

// The system audio's interruption reaches the canceller after the buffers captured before it and
// before the silence filled in after it: the microphone then passes through at once, and is
// cancelled again once the capture resumed.
TEST(CaptureInterruptionEvents, TheCancellerStopsWaitingForAnInterruptedFarEnd) {
    testing::EventCapture events;
    fake::Scenario scenario;
    fake::FakeRecognizer recognizer(scenario);
    auto others = ChannelTranscriber::create("others", Locale::fromIdentifier("en-US"), recognizer);
    // The canceller reads this variable as its clock, so time moves only when speak advances it
    // and the result does not depend on the machine's speed.
    double now = 10;
    auto canceller = EchoCanceller::make(
        [](int r) {
            return std::make_unique<fake::RecordingEchoCanceller>(
                r, std::make_shared<fake::RecordingEchoCanceller::Log>());
        },
        [&now] { return now; });
    ASSERT_TRUE(canceller);
    DeliveringService service;
    SystemAudioCapture system(service);
    system.start(others, nullptr, nullptr, canceller);
    ASSERT_TRUE(service.output && service.queue && service.interruption);
    FormatConverter nearConverter;
    double heard = 9;
    // Sends 1600 frames, 0.1 s at 16 kHz, and moves both the heard time and the clock on by the
    // same 0.1 s, so the microphone stays one second behind the clock.
    const auto speak = [&] {
        auto mic = PCMBuffer::make(mono16k, 1600);
        mic->setFrameLength(1600);
        mic->setHeardAt(heard);
        heard += 0.1;
        now += 0.1;
        PCMBufferRef buffer = mic;
        const auto out = canceller->processNear(buffer, nearConverter);
        // Compares pointers: passing through means that the very same buffer comes back last,
        // while a cancelled one comes back as a different object.
        return !out.empty() && out.back() == buffer;
    };
    using Kind = CaptureInterruption::Kind;
    struct Step {
        const char* name;
        std::optional<Kind> notice;
        bool passes;
    };
    // The steps share one canceller and build on each other, so their order matters: the third
    // shows recovery only because the second interrupted the capture.
    const Step steps[] = {{"captured", std::nullopt, false},
                          {"interrupted", Kind::Interrupted, true},
                          {"resumed", Kind::Resumed, false}};
    for (const auto& step : steps) {
        // The notice goes in before this step's buffers, as it would when silence is filled in
        // after an interruption.
        if (step.notice) service.interruption({*step.notice, "gone", 1.0});
        // Three buffers of 85 ms start at the microphone's next heard time and 0.1 and 0.2 s
        // later: 9.0, 9.1 and 9.2 in the first step. They reach past the 0.1 s that speak sends
        // next.
        for (int i = 0; i < 3; ++i) service.deliver(heard + 0.1 * i);
        // Without this wait, speak could run before the canceller had received the far-end audio
        // or the notice, and the result would depend on timing.
        service.drain();
        EXPECT_EQ(speak(), step.passes) << step.name;
        EXPECT_EQ(canceller->active(), !step.passes) << step.name;
    }
    // Only the interruption counts as an error; the resumption is a status event.
    EXPECT_EQ(events.ofType("error").size(), 1u);
    system.stop();
}

}  // namespace
}  // namespace kv
