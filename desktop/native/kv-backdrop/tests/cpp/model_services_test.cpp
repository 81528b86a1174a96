// The model's notification centre, main queue, displays, capture service, window-list capture and
// log record.
#include <gtest/gtest.h>

#include <thread>

#include "platform/model/log_sink.h"
#include "platform/model/main_queue.h"
#include "platform/model/notification_center.h"
#include "platform/model/screen_capture.h"
#include "platform/model/screens.h"
#include "platform/model/window_list_image.h"
#include "platform/services.h"

namespace kv::model {
namespace {

// Takes the delays in milliseconds, content first; the error fields keep their defaults, so a test
// states just what it varies.
ScreenCapture::Behaviour Delays(double contentMs, double screenshotMs) {
    ScreenCapture::Behaviour b;
    b.contentDelayMs = contentMs;
    b.screenshotDelayMs = screenshotMs;
    return b;
}

ScreenCapture::Behaviour Errors(std::string content, std::string screenshot) {
    ScreenCapture::Behaviour b;
    b.contentError = std::move(content);
    b.screenshotError = std::move(screenshot);
    return b;
}

// The three flags act at different points: present governs whether the symbol can be looked up,
// yieldsNothing makes the call return null, and zeroWidth makes it return an image whose
// pixelWidth is 0. They are positional, so check the order when adding a case.
WindowListBehaviour WindowList(bool present, bool yieldsNothing, bool zeroWidth) {
    WindowListBehaviour b;
    b.present = present;
    b.yieldsNothing = yieldsNothing;
    b.zeroWidth = zeroWidth;
    return b;
}

TEST(NotificationCenter, DeliversByNameAndObject) {
    NotificationCenter centre;
    // The two ints serve as senders by address alone; their values are not used.
    int a = 0, b = 0;
    std::vector<std::string> seen;
    centre.AddObserver(platform::kWindowDidBecomeKeyNotification, &a,
                       [&](const Notification& n) { seen.push_back("a:" + std::string(n.name)); });
    // A null object stands for any sender, so this observer hears both posts, while the one
    // registered for &a hears just the second.
    centre.AddObserver(platform::kWindowDidBecomeKeyNotification, nullptr,
                       [&](const Notification&) { seen.push_back("any"); });
    centre.AddObserver(platform::kWindowWillCloseNotification, &a,
                       [&](const Notification&) { seen.push_back("close"); });
    centre.Post(platform::kWindowDidBecomeKeyNotification, &b);
    centre.Post(platform::kWindowDidBecomeKeyNotification, &a);
    // The post from &b reaches "any" alone. The post from &a reaches both key observers in the
    // order they were added. "close" is absent because nothing posts that name.
    EXPECT_EQ(seen, (std::vector<std::string>{"any", "a:NSWindowDidBecomeKeyNotification", "any"}));
}

TEST(NotificationCenter, ObserverRemovedDuringAPostIsNotCalled) {
    NotificationCenter centre;
    int window = 0;
    std::vector<int> calls;
    // Declared ahead of the first handler because that handler captures it by reference; it gets
    // its value below, before the first post.
    ObserverToken second;
    ObserverToken first = centre.AddObserver(
        platform::kWindowWillCloseNotification, &window, [&](const Notification&) {
            calls.push_back(1);
            centre.RemoveObserver(first);  // itself, while running
            // The second observer matches the post now being delivered and has not had its turn,
            // so the removal must count within the current delivery and not just from the next
            // post.
            centre.RemoveObserver(second);
            // Drops the token while the handler registered under it is still running, so delivery
            // must not depend on the test holding it.
            first.reset();
        });
    second = centre.AddObserver(platform::kWindowWillCloseNotification, &window,
                                [&](const Notification&) { calls.push_back(2); });
    centre.Post(platform::kWindowWillCloseNotification, &window);
    centre.Post(platform::kWindowWillCloseNotification, &window);
    EXPECT_EQ(calls, (std::vector<int>{1}));
    EXPECT_EQ(centre.ObserverCount(), 0u);
}

TEST(MainQueue, RunsByDueTimeThenPostingOrderAndStepsTheClock) {
    MainQueue queue;
    std::vector<std::pair<std::string, double>> ran;
    double clock = 0;
    // Records the stepped clock beside each label, so the test checks when an item ran as well as
    // its place in the order.
    auto note = [&](std::string what) { ran.emplace_back(std::move(what), clock); };
    // Work posted from inside a running item is due relative to the time the queue has stepped to:
    // 60 + 60 = 120 for the delayed one, and 60 for the immediate one.
    queue.After(60, [&] {
        note("60");
        queue.After(60, [&] { note("60+60"); });
        queue.Async([&] { note("60+0"); });
    });
    queue.Async([&] { note("now-1"); });
    queue.Async([&] { note("now-2"); });
    queue.After(400, [&] { note("400"); });
    // Five items fall within the limit of 200, two of them posted during the run itself; the item
    // due at 400 stays queued.
    EXPECT_EQ(queue.RunDue(200, [&](double t) { clock = t; }), 5u);
    EXPECT_EQ(ran, (std::vector<std::pair<std::string, double>>{
                       {"now-1", 0}, {"now-2", 0}, {"60", 60}, {"60+0", 60}, {"60+60", 120}}));
    EXPECT_EQ(queue.NextDue(), 400);
    // The queue's time ends at the limit given, 200, and not at 120, when the last item ran.
    EXPECT_EQ(queue.Now(), 200);
}

TEST(MainQueue, WithAClockStampsWorkByItFromAnyThread) {
    MainQueue queue;
    // Atomic because the queue reads it through the clock function on the posting thread as well
    // as on this one.
    std::atomic<double> clock = 5000;
    queue.SetClock([&] { return clock.load(); });
    queue.SetNow(100);  // its own time no longer counts
    queue.After(60, [] {});
    // 5000 from the clock plus 60; had the 100 set above counted, this would be 160.
    EXPECT_EQ(queue.NextDue(), 5060);
    clock = 7000;
    std::thread poster([&] { queue.Async([] {}); });
    poster.join();
    EXPECT_EQ(queue.NextDue(), 5060);
    // The delayed item, due at 5060, is within 5100; the one posted from the thread was stamped
    // 7000 and waits.
    EXPECT_EQ(queue.RunDue(5100), 1u);
    EXPECT_EQ(queue.NextDue(), 7000);
    // With a clock set, Now reads that clock and not the limit passed to RunDue.
    EXPECT_EQ(queue.Now(), 7000);
}

TEST(MainQueue, TakesWorkFromOtherThreadsAndWakesTheHost) {
    MainQueue queue;
    std::atomic<int> wakes = 0;
    queue.SetWakeHook([&] { ++wakes; });
    // A plain int is enough: the posted work runs inside RunDue on this thread, after the poster
    // has been joined.
    int ran = 0;
    std::thread poster([&] { queue.Async([&] { ++ran; }); });
    poster.join();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(queue.RunDue(0), 1u);
    EXPECT_EQ(ran, 1);
}

TEST(Screens, DisplayBoundsHaveATopLeftOrigin) {
    Screens screens;
    const uint32_t primary = screens.Add({0, 0, 1440, 900}, 2);
    const uint32_t right = screens.Add({1440, 100, 1920, 1080}, 1);  // raised above the primary
    EXPECT_EQ(screens.DisplayBounds(primary), (ScreenRect{0, 0, 1440, 900}));
    // The origin flips from bottom left to top left against the primary's height: the top edge is
    // 900 - (100 + 1080) = -280, so a display reaching above the primary gets a negative y.
    EXPECT_EQ(screens.DisplayBounds(right), (ScreenRect{1440, -280, 1920, 1080}));
    EXPECT_EQ(screens.ForRect({1500, 300, 400, 300})->displayId, right);
    // This rectangle ends at x = -800, left of both displays, so there is no screen to return.
    EXPECT_EQ(screens.ForRect({-900, 0, 100, 100}), nullptr);
}

TEST(ScreenCapture, CompletesOnItsOwnThreadAfterTheChosenDelay) {
    Screens screens;
    const uint32_t id = screens.Add({0, 0, 800, 600}, 2);
    ScreenCapture capture(screens);
    capture.SetBehaviour(Delays(30, 50));
    const auto mainThread = std::this_thread::get_id();
    std::vector<uint32_t> displays;
    std::shared_ptr<const Image> image;
    // Both callbacks AND into this flag, so one call on the test's thread turns it false for good.
    // It would also stay true if nothing ran, which the checks on displays and image rule out.
    bool offMain = true;
    capture.GetShareableContent(false, true, [&](std::vector<uint32_t> ids, std::string error) {
        offMain = offMain && std::this_thread::get_id() != mainThread;
        EXPECT_EQ(error, "");
        displays = ids;
        capture.CaptureScreenshot({id, {0, 0, 100, 50}, 200, 100, false},
                                  [&](std::shared_ptr<const Image> shot, std::string) {
                                      offMain = offMain && std::this_thread::get_id() != mainThread;
                                      image = std::move(shot);
                                  });
    });
    // The delays add up because the screenshot is requested from inside the content callback:
    // content is due at 30 and the image at 30 + 50 = 80. Hence nothing at 29, displays alone at
    // 79, and the image at 80.
    capture.RunDue(29);
    EXPECT_TRUE(displays.empty());
    capture.RunDue(79);
    EXPECT_EQ(displays, std::vector<uint32_t>{id});
    EXPECT_EQ(image, nullptr);
    capture.RunDue(80);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->pixelWidth, 200);
    EXPECT_TRUE(offMain);
    EXPECT_EQ(capture.Screenshots().at(0).height, 100);
}

TEST(ScreenCapture, ReportsTheChosenErrors) {
    Screens screens;
    screens.Add({0, 0, 800, 600}, 1);
    ScreenCapture capture(screens);
    capture.SetBehaviour(Errors("declined", ""));
    std::string contentError;
    capture.GetShareableContent(false, true,
                                [&](std::vector<uint32_t>, std::string e) { contentError = e; });
    // Changed before the content request has run, so that request must keep the error in force
    // when it was made, or "declined" would be lost.
    capture.SetBehaviour(Errors("", "stream failed"));
    // Both start values are ones the checks below reject, so a callback that is not called fails
    // the test.
    std::string shotError = "unset";
    bool gotImage = true;
    capture.CaptureScreenshot({}, [&](std::shared_ptr<const Image> i, std::string e) {
        shotError = e;
        gotImage = i != nullptr;
    });
    capture.RunDue(1000);
    EXPECT_EQ(contentError, "declined");
    EXPECT_EQ(shotError, "stream failed");
    EXPECT_FALSE(gotImage);
}

TEST(WindowListImage, CanBeAbsentOrYieldNothingUseful) {
    // The window-list behaviour and call record are shared by the process, so they are reset
    // before the test and again at its end.
    ResetWindowList();
    auto fn = reinterpret_cast<WindowListImageFn>(FindLoadedSymbol("CGWindowListCreateImage"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(FindLoadedSymbol("CGSomethingElse"), nullptr);
    EXPECT_EQ(fn({0, 0, 100, 50}, 12, 7, 8)->pixelWidth, 200);
    // The pointer found earlier is reused: a new behaviour applies to the next call without
    // another look-up.
    SetWindowListBehaviour(WindowList(true, false, true));
    EXPECT_EQ(fn({0, 0, 100, 50}, 12, 7, 8)->pixelWidth, 0);
    SetWindowListBehaviour(WindowList(true, true, false));
    EXPECT_EQ(fn({0, 0, 100, 50}, 12, 7, 8), nullptr);
    // The call that returned null is counted too; symbol look-ups are not.
    EXPECT_EQ(WindowListCalls().size(), 3u);
    SetWindowListBehaviour(WindowList(false, false, false));
    EXPECT_EQ(FindLoadedSymbol("CGWindowListCreateImage"), nullptr);
    ResetWindowList();
}

TEST(LogSink, KeepsTheLinesForTests) {
    ClearLoggedLines();
    LogLine("[liquid-glass] one");
    // The temporary thread is joined within the statement, which fixes the order of the two lines
    // and completes the write before the read.
    std::thread([] { LogLine("two"); }).join();
    EXPECT_EQ(LoggedLines(), (std::vector<std::string>{"[liquid-glass] one", "two"}));
    ClearLoggedLines();
}

}  // namespace
}  // namespace kv::model
