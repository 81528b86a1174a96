/*
 * Runs the parts that threads share against each other: event output, the one-shot signal, the
 * input and result streams, the meter, both captures and the echo canceller. Most tests number
 * what they send, then check that nothing was lost, repeated or reordered. Producers are joined
 * before a stream is finished or a count is read, because a closed stream refuses input. Some
 * tests assert little and rely on the run ending without a crash or a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "EventCapture.h"
#include "backends/fake/FakeEchoCanceller.h"
#include "backends/fake/FakePlatform.h"
#include "capture/AudioSources.h"
#include "echo/EchoCanceller.h"
#include "run/Main.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(Concurrency, EmitNeverInterleavesLines) {
    testing::EventCapture capture;
    constexpr int threads = 8;
    constexpr int lines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < lines; ++i) {
                // Each writer fills a long string with its own letter and numbers its lines, so a
                // torn line fails to parse and a lost one leaves a hole in the numbers.
                emit({{"type", std::string("segment")},
                      {"speaker", std::string(200, static_cast<char>('a' + t))},
                      {"n", std::int64_t{i}}});
            }
        });
    }
    for (auto& w : writers) w.join();
    const auto events = capture.events();  // throws on a torn line
    ASSERT_EQ(events.size(), std::size_t{threads * lines});
    std::vector<int> next(threads, 0);
    for (const auto& e : events) {
        const int t = e["speaker"].get<std::string>()[0] - 'a';
        // Writers may alternate in any way, but each one's lines have to come in its own order.
        // The letter gives the writer back: 'c' - 'a' is 2.
        EXPECT_EQ(e["n"], next[t]++);
    }
}

TEST(Concurrency, OnceReleasesTheWaiterOnce) {
    // Repeated because a race between wait() and fire() depends on timing: either may come first.
    for (int round = 0; round < 50; ++round) {
        Once once;
        std::atomic<int> released{0};
        std::thread waiter([&] {
            once.wait();
            released++;
        });
        std::vector<std::thread> firing;
        for (int i = 0; i < 4; ++i) firing.emplace_back([&] { once.fire(); });
        for (auto& f : firing) f.join();
        waiter.join();
        // Firing again with no waiter left must do no harm and release nobody a second time.
        once.fire();
        EXPECT_EQ(released, 1);
    }
}

TEST(Concurrency, InputStreamKeepsEveryProducersOrder) {
    AnalyzerInputStream stream;
    constexpr int producers = 4;
    constexpr std::uint32_t items = 500;
    std::vector<std::vector<std::uint32_t>> seen(producers);
    std::thread consumer([&] {
        while (auto input = stream.next()) {
            const auto& format = input->buffer->format();
            // The buffer's shape carries the bookkeeping: the channel count names the producer and
            // the frame length is the item's number. Producer 2 sends 3 channels, which lands in
            // seen[2]. Only the consumer touches seen until it is joined.
            seen[format.channelCount - 1].push_back(input->buffer->frameLength());
        }
    });
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            // Counts from 1, so no buffer has a length of zero.
            for (std::uint32_t i = 1; i <= items; ++i) {
                auto buffer = PCMBuffer::make({SampleType::Float32, 16000, p + 1, false, 0}, i);
                buffer->setFrameLength(i);
                stream.yield({buffer});
            }
        });
    }
    for (auto& t : threads) t.join();
    // Comes after the producers have ended, or their late items would be refused. The consumer
    // drains what is queued, then next() returns nothing and its loop ends.
    stream.finish();
    consumer.join();
    EXPECT_FALSE(stream.yield({nullptr}));
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), items);
        for (std::uint32_t i = 0; i < items; ++i) EXPECT_EQ(s[i], i + 1);
    }
}

TEST(Concurrency, CancelledResultsStillHandOutWhatWasDelivered) {
    ResultStream results;
    std::atomic<int> received{0};
    std::thread reader([&] {
        for (;;) {
            auto item = results.next();
            if (!std::holds_alternative<TranscriptionResult>(item)) return;
            received++;
        }
    });
    for (int i = 0; i < 100; ++i) results.deliver({{{"w", 0.5}}, 0, 1, true});
    // All 100 results are in the stream by now, however few the reader has taken. It has to
    // receive the rest before next() hands it anything else.
    results.cancel();
    reader.join();
    EXPECT_EQ(received, 100);
}

TEST(Concurrency, MeterQueueUnderConcurrentFlush) {
    testing::EventCapture capture;
    EnvelopeMeter meter("mic");
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done) meter.flush();
    });
    // 960 frames at 48000 Hz are 20 ms, which yields one envelope value, so 200 appends make the
    // 200 values counted at the end.
    auto buffer = PCMBuffer::make({SampleType::Float32, 48000, 1, false, 0}, 960);
    buffer->setFrameLength(960);
    for (int i = 0; i < 200; ++i) meter.append(*buffer);
    done = true;
    flusher.join();
    // Picks up what the flusher had not taken when it stopped. Writing happens elsewhere, hence
    // the wait before the events are read.
    meter.flush();
    ASSERT_TRUE(meter.waitForWrites(5s));
    std::size_t frames = 0;
    double expectedT0 = -1;
    // Events may hold any number of values, but each has to begin where the one before ended: 3
    // values from 1.00 put the next t0 at 1.06. The first event sets the starting point, with -1
    // meaning none seen yet.
    for (const auto& e : capture.ofType("env")) {
        if (expectedT0 >= 0) {
            EXPECT_NEAR(e["t0"].get<double>(), expectedT0, 1e-9);
        } else
            expectedT0 = e["t0"].get<double>();
        frames += e["e"].size();
        expectedT0 += 0.02 * static_cast<double>(e["e"].size());
    }
    EXPECT_EQ(frames, 200u);
}

TEST(Concurrency, NoTapAfterMicrophoneStop) {
    fake::Scenario scenario;
    scenario.microphone.signal.buffers = -1;  // endless, paced
    fake::ChannelScript script;
    scenario.channels = {script};
    fake::FakeRecognizer recognizer(scenario);
    auto channel = ChannelTranscriber::create("Me", Locale::fromIdentifier("en-US"), recognizer);
    auto meter = std::make_shared<EnvelopeMeter>("mic");
    MicCapture capture(std::make_unique<fake::FakeMicrophoneEngine>(scenario.microphone),
                       FormatConverter());
    capture.start(channel, meter);
    channel->start();
    std::this_thread::sleep_for(30ms);
    // The source stops first, then the meter is flushed and the channel finished, so no tap should
    // still be feeding either of them.
    capture.stop();
    meter->flush();
    channel->finish();
    EXPECT_FALSE(channel->input().yield({nullptr}));
}

TEST(Concurrency, SystemCaptureDroppedWhileDelivering) {
    fake::Scenario scenario;
    scenario.systemAudio.signal.buffers = -1;
    fake::ChannelScript script;
    scenario.channels = {script};
    fake::FakeRecognizer recognizer(scenario);
    fake::FakeSystemAudioService service(scenario.systemAudio);
    auto meter = std::make_shared<EnvelopeMeter>("far");
    for (int round = 0; round < 5; ++round) {
        auto channel =
            ChannelTranscriber::create("others", Locale::fromIdentifier("en-US"), recognizer);
        auto capture = std::make_unique<SystemAudioCapture>(service);
        capture->start(channel, nullptr, meter);
        std::this_thread::sleep_for(10ms);
        // The test lets go of the channel while audio is still arriving, then destroys the capture
        // without stopping it. The channel was never started or finished. Nothing is asserted: a
        // round passes if this teardown neither crashes nor hangs.
        channel.reset();
        capture.reset();
    }
}

TEST(Concurrency, EchoCancellerFarAndNearOnTheirOwnThreads) {
    // The far end on its thread, the microphone on another, on the real clock, with the far end
    // stopping halfway: every microphone sample comes out once, in order, whatever the far end
    // does.
    auto log = std::make_shared<fake::RecordingEchoCanceller::Log>();
    auto canceller = EchoCanceller::make(
        [log](int rate) { return std::make_unique<fake::RecordingEchoCanceller>(rate, log); });
    ASSERT_TRUE(canceller);
    // The two counting streams are each other's exact echo, which the gate would mute.
    canceller->setGate(ResidualEchoGate(std::numeric_limits<double>::infinity()));
    const auto format = *AudioFormat::make(SampleType::Float32, EchoCanceller::rate, 1);
    // Each sample's value is its position in the stream, so a block that begins at 320 holds 320
    // to 479.
    const auto block = [&](float first) {
        auto buffer = PCMBuffer::make(format, 160);
        for (std::uint32_t i = 0; i < 160; ++i)
            buffer->floatData(0)[i] = first + static_cast<float>(i);
        buffer->setFrameLength(160);
        return PCMBufferRef(buffer);
    };
    std::atomic<bool> farDone{false};
    std::thread far([&] {
        FormatConverter converter;
        for (int i = 0; i < 100; ++i) {
            canceller->pushFar(block(static_cast<float>(i * 160)), converter);
            std::this_thread::sleep_for(2ms);
        }
        farDone = true;
    });
    std::uint64_t out = 0;
    bool ordered = true;
    int sent = 0;
    FormatConverter converter;
    const auto feedMicrophone = [&] {
        for (const auto& piece :
             canceller->processNear(block(static_cast<float>(sent * 160)), converter)) {
            // A piece has to begin with the number of samples already out, which catches a loss, a
            // repeat or a swap between pieces. Floats hold whole numbers exactly up to 2^24, so
            // the comparison is exact below that.
            ordered = ordered && piece->floatData(0)[0] == static_cast<float>(out);
            out += piece->frameLength();
        }
        ++sent;
        std::this_thread::sleep_for(2ms);
    };
    while (!farDone) feedMicrophone();
    far.join();
    // Taken after the join, so no far block can arrive later than this time.
    const double farEndedBy = secondsSinceEpoch();
    while (secondsSinceEpoch() - farEndedBy <= EchoCanceller::staleSeconds) feedMicrophone();
    // The loop's last block may have been processed just before the limit passed, so one more is
    // sent that is surely past it.
    feedMicrophone();
    EXPECT_TRUE(ordered);
    // Equal totals also show that no samples are still held back once the far end has gone.
    EXPECT_EQ(out, static_cast<std::uint64_t>(sent) * 160u);
    EXPECT_FALSE(canceller->active()) << "the far end stopped long ago";
}

}  // namespace
}  // namespace kv
