#include "audio/CaptureTimeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kv {
namespace {

TEST(CaptureTimeline, OwesSilenceForAudioMissedBetweenStreams) {
    struct Buffer {
        double deliveredAt;
        std::uint64_t frames;
        std::uint32_t rate;
        bool newStream;
        std::uint64_t silence;  // expected before this buffer
    };
    struct Case {
        const char* name;
        std::vector<Buffer> buffers;
        bool endsOnTime = true;  // the timeline ends where the last buffer was delivered
    };
    const Case cases[] = {
        {"first buffer anchors, owes nothing", {{5.0, 4800, 48000, true, 0}}},
        {"a steady stream owes nothing",
         {{1.1, 4800, 48000, true, 0}, {1.2, 4800, 48000, false, 0}, {1.3, 4800, 48000, true, 0}}},
        {"a reopen after 20 ms lost",
         {{1.1, 4800, 48000, true, 0}, {1.22, 4800, 48000, true, 960}}},
        {"jitter under 5 ms is not a gap",
         {{1.1, 4800, 48000, true, 0}, {1.204, 4800, 48000, true, 0}}},
        {"a new stream that starts early owes nothing",
         {{1.1, 4800, 48000, true, 0}, {1.15, 4800, 48000, true, 0}},
         false},
        {"a restart of 2 s at another rate",
         {{1.1, 4800, 48000, true, 0}, {3.1 + 0.1, 4410, 44100, true, 88200}}},
        {"silence already owed counts as delivered",
         {{1.1, 4800, 48000, true, 0},
          {1.3, 4800, 48000, true, 4800},
          {1.4, 4800, 48000, true, 0}}},
    };
    for (const auto& c : cases) {
        CaptureTimeline clock;
        for (size_t i = 0; i < c.buffers.size(); ++i) {
            const Buffer& b = c.buffers[i];
            // Delivered as soon as heard: the first sample was heard the buffer's length ago.
            const double heardAt = b.deliveredAt - double(b.frames) / b.rate;
            const std::uint64_t owed = b.newStream ? clock.silenceBefore(heardAt, b.rate) : 0;
            EXPECT_NEAR(double(owed), double(b.silence), 1.0) << c.name << ", buffer " << i;
            const double silenceAt = clock.count(heardAt, owed, b.rate);
            const double at = clock.count(heardAt, b.frames, b.rate);
            // The silence sits right before the buffer, which sits where it was heard (a gap)
            // or where its stream's count puts it.
            EXPECT_NEAR(at - silenceAt, double(owed) / b.rate, 1e-9) << c.name << ", buffer " << i;
            if (owed > 0 || i == 0) {
                EXPECT_NEAR(at, heardAt, 1.0 / b.rate) << c.name;
            }
        }
        if (c.endsOnTime) {
            EXPECT_NEAR(*clock.next(), c.buffers.back().deliveredAt,
                        CaptureTimeline::kMinGapSeconds)
                << c.name;
        }
    }
}

TEST(CaptureTimeline, StampsCountSamplesAndNeverStartBeforeTheEpoch) {
    CaptureTimeline timeline;
    EXPECT_FALSE(timeline.next());
    // A source faster than real time: its first buffer would have been heard before the process
    // started, which a host reads as no audio.
    EXPECT_DOUBLE_EQ(timeline.count(-0.3, 4800, 48000), 0.0);
    // Later buffers sit where the count puts them, whatever their own arrival says (jitter).
    EXPECT_DOUBLE_EQ(timeline.count(0.5, 4800, 48000), 0.1);
    EXPECT_DOUBLE_EQ(timeline.count(0.13, 1600, 16000), 0.2);
    EXPECT_DOUBLE_EQ(*timeline.next(), 0.3);
    // Nothing counted moves nothing.
    EXPECT_DOUBLE_EQ(timeline.count(7.0, 0, 48000), 0.3);
}

TEST(CaptureTimeline, AudioThatSeemsEarlyIsDroppedInFullWhileTheFirstStreamSettles) {
    constexpr double rate = 48000;
    constexpr std::uint64_t piece = 960;  // 20 ms
    struct Case {
        const char* name;
        bool settling;
        double steadyBefore;  // seconds of audio read on time first
        double readLate;      // how late the next piece is read (the first, if nothing was before)
        int burst;            // pieces more that come at once with it (a server catching up)
        std::uint64_t dropped;  // frames expected dropped in all
        double endsLateBy;      // where the timeline ends against the last arrival
    };
    const Case cases[] = {
        // Mended at once: the slack would leave it for later pieces to trim, each trim a shift
        // against the other capture.
        {"a first piece read late, the first stream", true, 0, 0.1, 0, 4320, 0.01},
        {"read late by less than the slack", true, 0, 0.04, 0, 1440, 0.01},
        {"jitter is not chased", true, 0, 0.008, 0, 0, 0.008},
        {"after an interruption, only past the slack", false, 0, 0.1, 0, 2400, 0.05},
        {"a server catching up once the timeline is old", true, 6.0, 0, 5, 2400, 0.05},
    };
    for (const auto& c : cases) {
        CaptureTimeline clock;
        std::uint64_t dropped = 0;
        double arrival = 1.0;  // when the piece being heard ends
        const auto deliver = [&](double readAt) {
            const auto stale = clock.staleFrames(readAt, piece, rate, c.settling);
            dropped += stale;
            clock.count(readAt - double(piece - stale) / rate, piece - stale, rate);
        };
        for (; arrival < 1.0 + c.steadyBefore; arrival += piece / rate) deliver(arrival);
        deliver(arrival + c.readLate);
        for (int i = 0; i < c.burst; ++i) deliver(arrival);
        for (int i = 0; i < 100; ++i) deliver(arrival += piece / rate);
        EXPECT_EQ(dropped, c.dropped) << c.name;
        EXPECT_NEAR(*clock.next() - arrival, c.endsLateBy, 1.0 / rate) << c.name;
    }
}

}  // namespace
}  // namespace kv
