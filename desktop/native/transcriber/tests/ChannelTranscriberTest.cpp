/*
 * Drives ChannelTranscriber through a scripted fake recognizer and checks the JSON events it
 * writes. A Scenario carries one ChannelScript per channel, and the script says after how many
 * buffers a result comes and which step fails. A test declares its EventCapture before it creates
 * a channel, then calls create(), start() and finish(), feeding audio through input() or
 * appendCaptured(). Segment times are the result's own times plus the channel's start offset, so
 * several tests pin down where that offset comes from. The first tests check the confidence and
 * segment encoding without any channel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "EventCapture.h"
#include "backends/fake/FakePlatform.h"
#include "ports/PlatformError.h"
#include "recognition/ChannelTranscriber.h"
#include "wire/Segment.h"

namespace kv {
namespace {

using nlohmann::json;
// JSON has no number for either value, so the encoder has to replace or leave them out.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(MinConfidence, LowestOverRunsThatCarryOne) {
    // A run without a confidence is passed over, not counted as 0: 0.9, none and 0.4 give 0.4. If
    // no run carries one, the answer is nullopt.
    EXPECT_EQ(minConfidence({{"a", 0.9}, {"b", std::nullopt}, {"c", 0.4}}), 0.4);
    EXPECT_EQ(minConfidence({{"a", std::nullopt}}), std::nullopt);
    EXPECT_EQ(minConfidence({}), std::nullopt);
    EXPECT_EQ(minConfidence({{"a", 0.2}, {"b", 0.7}}), 0.2);
}

TEST(Segment, Encoding) {
    struct Case {
        const char* name;
        TranscriptionResult result;
        double offset;
        json expected;  // null: nothing emitted
    };
    // The start is offset plus result start, and the end adds the length: 0.25 + 1.0 = 1.25, then
    // + 0.5 = 1.75. A negative start is clamped only after the end is worked out: 0.1 - 0.2 gives
    // 0.0, yet the end is 0.1 - 0.2 + 1.0 = 0.9. A missing or non-finite confidence leaves the key
    // out altogether.
    const Case cases[] = {
        {"trimmed word",
         {{{" hello", 0.9}, {" \n", std::nullopt}}, 1.0, 0.5, true},
         0.25,
         {{"type", "segment"},
          {"speaker", "Me"},
          {"text", "hello"},
          {"final", true},
          {"start", 1.25},
          {"end", 1.75},
          {"confidence", 0.9}}},
        {"only white space", {{{" \n\t\xe3\x80\x80 ", 0.5}}, 0, 1, false}, 0, nullptr},
        {"negative start",
         {{{"hi", std::nullopt}}, -0.2, 1.0, false},
         0.1,
         {{"type", "segment"},
          {"speaker", "Me"},
          {"text", "hi"},
          {"final", false},
          {"start", 0.0},
          {"end", 0.9}}},
        {"non-finite times and confidence",
         {{{"x", inf}}, nan, inf, true},
         0,
         {{"type", "segment"},
          {"speaker", "Me"},
          {"text", "x"},
          {"final", true},
          {"start", 0},
          {"end", 0}}},
    };
    for (const auto& c : cases) {
        testing::EventCapture capture;
        emitSegment("Me", c.result, c.offset);
        const auto events = capture.events();
        if (c.expected.is_null()) {
            EXPECT_TRUE(events.empty()) << c.name;
            continue;
        }
        // Has to stop the test on failure, as the next line indexes the first event.
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0], c.expected) << c.name << ": " << events[0].dump();
    }
    // A non-finite time is the integer 0, a negative one the double 0.0.
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(segmentTime(nan)));
    // The JSON comparison above takes 0 and 0.0 as equal, so the type that is held needs its own
    // check.
    EXPECT_TRUE(std::holds_alternative<double>(segmentTime(-0.5)));
}

// Builds a result that falls due once the analyzer has had afterBuffers buffers. The tests use 99,
// more than they ever send, for a result that only finalisation can bring out. The result starts
// at 0.0, so its segment starts exactly at the channel's offset.
fake::ScriptedResult said(const char* text, std::size_t afterBuffers, bool final = true) {
    return {afterBuffers, TranscriptionResult{{{text, 0.8}}, 0.0, 1.0, final}, std::nullopt};
}

// 320 frames at 16000 Hz are 20 ms of mono audio. No heard time is set on the buffer.
PCMBufferRef audio() {
    fake::SignalScript signal;
    signal.format = AudioFormat{SampleType::Float32, 16000, 1, false, 0};
    signal.frames = 320;
    return fake::makeSignalBuffer(signal, 0);
}

// The status event announces a download before its outcome is known: a failed download still
// leaves one event, while a failed asset request without a download leaves none.
TEST(ChannelTranscriber, ModelDownloadAndItsFailures) {
    struct Case {
        fake::ChannelScript script;
        std::size_t downloadEvents;
        // Null means that create() has to succeed.
        const char* error;
    };
    auto script = [](bool download, const char* downloadError, const char* assetError) {
        fake::ChannelScript result;
        result.needsDownload = download;
        if (downloadError) result.downloadError = downloadError;
        if (assetError) result.assetRequestError = assetError;
        return result;
    };
    const std::vector<Case> cases{
        {script(false, nullptr, nullptr), 0, nullptr},
        {script(true, nullptr, nullptr), 1, nullptr},
        {script(true, "download failed", nullptr), 1, "download failed"},
        {script(false, nullptr, "no assets"), 0, "no assets"},
    };
    for (const auto& c : cases) {
        testing::EventCapture capture;
        fake::Scenario scenario;
        scenario.channels = {c.script};
        fake::FakeRecognizer recognizer(scenario);
        try {
            auto channel =
                ChannelTranscriber::create("others", Locale::fromIdentifier("en-US"), recognizer);
            // Reached only when create() did not throw, so a case that expects an error fails
            // here.
            EXPECT_EQ(c.error, nullptr);
        } catch (const PlatformError& error) {
            ASSERT_NE(c.error, nullptr);
            EXPECT_STREQ(error.what(), c.error);
        }
        const auto events = capture.events();
        ASSERT_EQ(events.size(), c.downloadEvents);
        if (!events.empty()) {
            EXPECT_EQ(
                events[0],
                json({{"type", "status"}, {"status", "downloading-model"}, {"channel", "others"}}));
        }
    }
}

TEST(ChannelTranscriber, FinishWritesEveryResultDeliveredBeforeFinalisationReturned) {
    testing::EventCapture capture;
    fake::Scenario scenario;
    fake::ChannelScript script;
    // One buffer is sent, which makes the first two results due. The third waits for a 99th buffer
    // that never comes, so it appears only because finish() finalises.
    script.steps = {said("early", 1, false), said("early", 1), said("at finalisation", 99)};
    // The failure comes on top of the results: finish() must not throw, and all three segments
    // still have to be written.
    script.finalizeError = "finalisation failed";
    scenario.channels = {script};
    fake::FakeRecognizer recognizer(scenario);
    auto channel = ChannelTranscriber::create("Me", Locale::fromIdentifier("en-US"), recognizer);
    channel->input().yield({audio()});  // before start: waits in the stream
    channel->start();
    EXPECT_GT(channel->startOffset(), 0);
    channel->finish();
    // finish() closes the input, and a closed stream refuses buffers by returning false.
    EXPECT_FALSE(channel->input().yield({audio()}));
    const auto segments = capture.ofType("segment");
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0]["final"], false);
    EXPECT_EQ(segments[1]["final"], true);
    EXPECT_EQ(segments[2]["text"], "at finalisation");
    EXPECT_NEAR(segments[0]["start"].get<double>(), channel->startOffset(), 1e-9);
}

TEST(ChannelTranscriber, FinishWithADeadlineLeavesAFinalisationThatTakesLonger) {
    testing::EventCapture capture;
    fake::Scenario scenario;
    fake::ChannelScript script;
    // With one buffer per channel, "heard" and the volatile "still" come at once, while "too late"
    // depends on the slow finalisation.
    script.steps = {said("heard", 1), said("still", 1, false), said("too late", 99)};
    script.finalizeDelayMs = 3000;  // a starved decoder
    scenario.channels = {script, script};
    fake::FakeRecognizer recognizer(scenario);
    auto me = ChannelTranscriber::create("Me", Locale::fromIdentifier("en-US"), recognizer);
    auto others = ChannelTranscriber::create("others", Locale::fromIdentifier("en-US"), recognizer);
    for (auto* channel : {me.get(), others.get()}) {
        channel->input().yield({audio()});
        channel->start();
    }
    // Waits up to 10 s for two segments from each of the two channels. Finishing earlier could cut
    // off results that the test counts on.
    for (int i = 0; i < 1000 && capture.ofType("segment").size() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(capture.ofType("segment").size(), 4u);
    // Both finalisations are begun before either is waited for, so the channels share one deadline
    // instead of adding up their delays.
    me->beginFinish();
    others->beginFinish();
    // Both channels finalise side by side; the deadline has passed already.
    const auto deadline = std::chrono::steady_clock::now();
    me->finish(deadline);
    others->finish(deadline);
    EXPECT_FALSE(me->input().yield({audio()}));
    // What finalisation would have said never comes; the volatile words heard before it become
    // the channel's final text.
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& segment : capture.ofType("segment")) {
        seen.emplace_back(segment["text"].get<std::string>(), segment["final"].get<bool>());
    }
    const std::vector<std::pair<std::string, bool>> perChannel = {
        {"heard", true}, {"still", false}, {"still", true}};
    // The two channels write from their own streams, so their order against each other is not
    // fixed and only counts are compared. Three kinds of segment, twice each, make the 6 below,
    // which leaves no room for "too late".
    EXPECT_EQ(std::count(seen.begin(), seen.end(), perChannel[0]), 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), perChannel[1]), 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), perChannel[2]), 2);
    EXPECT_EQ(seen.size(), 6u);
}

TEST(ChannelTranscriber, CapturedAudioQueuedBeforeStartKeepsItsOwnTime) {
    testing::EventCapture capture;
    fake::Scenario scenario;
    fake::ChannelScript script;
    script.steps = {said("first words", 1)};
    scenario.channels = {script};
    fake::FakeRecognizer recognizer(scenario);
    auto channel = ChannelTranscriber::create("Me", Locale::fromIdentifier("en-US"), recognizer);
    FormatConverter converter;
    auto first = fake::makeSignalBuffer(
        {.format = AudioFormat{SampleType::Float32, 16000, 1, false, 0}, .frames = 320}, 0);
    // A chosen time, so that the exact comparison below can tell it from one read off the clock at
    // append or at start.
    first->setHeardAt(2.5);
    channel->appendCaptured(first, converter);
    // The analyzer starts late, as after a slow model load: its timeline still begins where the
    // first buffer was heard, so neither the start time nor the next buffer's stamp may move it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    channel->appendCaptured(audio(), converter);
    channel->start();
    channel->finish();
    EXPECT_DOUBLE_EQ(channel->startOffset(), 2.5);
    const auto segments = capture.ofType("segment");
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_NEAR(segments[0]["start"].get<double>(), channel->startOffset(), 1e-9);
}

TEST(ChannelTranscriber, OnlyAudioHandedOnLateWaitsForABackloggedAnalyzer) {
    testing::EventCapture capture;
    fake::Scenario scenario;
    scenario.channels = {fake::ChannelScript{}};
    fake::FakeRecognizer recognizer(scenario);
    auto channel =
        ChannelTranscriber::create("others", Locale::fromIdentifier("en-US"), recognizer);
    FormatConverter converter;
    // 16000 frames at 16000 Hz make one second of audio, stamped with the given heard time.
    const auto second = [](double heardAt) {
        auto buffer = fake::makeSignalBuffer(
            {.format = AudioFormat{SampleType::Float32, 16000, 1, false, 0}, .frames = 16000}, 0);
        buffer->setHeardAt(heardAt);
        return buffer;
    };
    // Nothing reads before start(): live audio piles up past the backlog without holding the
    // capture thread, which also feeds the echo canceller's reference.
    const double now = 100;
    // Runs on its own thread so that an append that blocks shows up as a timeout. The clock is
    // passed in as 100: audio heard at 99.9 counts as live, audio heard at 95 as late.
    const auto live = std::async(std::launch::async, [&] {
        for (int i = 0; i < 15; ++i) channel->appendCaptured(second(now - 0.1), converter, now);
    });
    // The future's destructor waits for its thread, so a blocked append would hang the test on the
    // way out unless the input is finished first.
    if (live.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        channel->input().finish();  // lets the held capture go, so the test ends
        FAIL() << "live audio waited for the analyzer";
    }
    // A gap's silence handed on at once does wait, until the analyzer has caught up.
    const auto late = std::async(std::launch::async,
                                 [&] { channel->appendCaptured(second(now - 5), converter, now); });
    // The 15 s queued above are still unread, so the append has to be waiting. Only start() sets
    // the analyzer reading and frees it.
    EXPECT_EQ(late.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    channel->start();
    EXPECT_EQ(late.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    channel->finish();
}

TEST(ChannelTranscriber, FailingResultsEndTheChannelWithOneError) {
    testing::EventCapture capture;
    fake::Scenario scenario;
    fake::ChannelScript script;
    // With a threshold of 0 the steps need no audio. The middle one carries an error in place of a
    // result and ends the stream, so "after" is never written.
    script.steps = {said("before", 0), {0, std::nullopt, "recogniser crashed"}, said("after", 0)};
    scenario.channels = {script};
    fake::FakeRecognizer recognizer(scenario);
    auto channel =
        ChannelTranscriber::create("others", Locale::fromIdentifier("en-US"), recognizer);
    channel->start();
    channel->input().yield({audio()});
    channel->finish();
    const auto events = capture.events();
    // Exactly two: finish() must not report the same failure again.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["text"], "before");
    EXPECT_EQ(events[1], json({{"type", "error"},
                               {"error", "recogniser crashed"},
                               {"code", "recognition-failed"},
                               {"channel", "others"},
                               {"fatal", false}}));
}

TEST(ChannelTranscriber, StartFailure) {
    fake::Scenario scenario;
    fake::ChannelScript script;
    script.startError = "analyzer refused";
    scenario.channels = {script};
    fake::FakeRecognizer recognizer(scenario);
    auto channel = ChannelTranscriber::create("Me", Locale::fromIdentifier("en-US"), recognizer);
    EXPECT_THROW(channel->start(), PlatformError);
    // A start that throws leaves the offset at 0, since the channel has no timeline yet.
    EXPECT_EQ(channel->startOffset(), 0);
}

}  // namespace
}  // namespace kv
