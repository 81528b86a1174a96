// The model's services record, its reset, the main queue and timed work on the model clock, and the
// view operations of animation groups.
#include "platform/model/services.h"
#include "platform/model/model_objects.h"

#include "platform/model/log_sink.h"
#include "platform/model/window_list_image.h"

namespace kv::model {

// One record for the whole process, built on first use.
ModelServices& Services() {
    static ModelServices services;
    return services;
}

void InstallServiceClasses(World& world) {
    // The order in which methods are added is the order a method list reports them.
    InstallFocusMethods(world);
    InstallMinimizeMethods(world);
    InstallGlassViewClasses(world);
    InstallFilterClasses(world);
}

// The clock function holds a reference to `world`, so the world must outlive its use by the
// queues.
void ResetServices(World& world) {
    auto& s = Services();
    // Everything timed runs on the world's clock, so real time reaches queued work too.
    auto clockMs = [&world] { return world.clock.Now() * 1000; };
    s.queue.SetClock(clockMs);
    s.capture.SetClock(clockMs);
    s.centre.Clear();
    s.queue.Clear();
    s.capture.Reset();
    s.screens.Clear();
    // Clearing restarts the numbering, so this default display gets id 1 after every reset.
    s.screens.Add({0, 0, 1440, 900}, 2);
    s.osMinor = 0;
    s.flushes = 0;
    s.dockSnapshots.clear();
    s.fades.clear();
    s.ranWork.clear();
    s.inAnimationGroup = false;
    ResetWindowList();
    ClearLoggedLines();
}

// Each round takes the earliest item from the two queues, steps the clock to it, renders, then
// runs it. Both queues are asked again every time, so work queued by other work also runs if it is
// due by the target. The clock is not stepped on to the target itself.
void RunTimedWork(World& world, double targetSeconds) {
    auto& s = Services();
    const double targetMs = targetSeconds * 1000;
    for (;;) {
        auto q = s.queue.NextDue();
        auto c = s.capture.NextDue();
        std::optional<double> next;
        if (q) next = q;
        if (c && (!next || *c < *next)) next = c;
        if (!next || *next > targetMs) break;
        world.clock.StepTo(*next / 1000);
        world.Render();
        // On a tie the capture goes first and the queue's item waits for the next round.
        if (c && *c == *next) {
            s.capture.RunDue(*next);
        } else {
            s.queue.RunDue(*next, [&](double due) {
                // Drops the oldest record once 64 are kept.
                if (s.ranWork.size() == kRanWorkKept) s.ranWork.erase(s.ranWork.begin());
                s.ranWork.push_back({due, world.clock.Now() * 1000});
            });
        }
    }
}

}  // namespace kv::model

namespace kv::platform {

using model::Services;
using model::World;

void DispatchAsync(std::function<void()> work) {
    Services().queue.Async(std::move(work));
}

void DispatchAfter(double delayMs, std::function<void()> work) {
    Services().queue.After(delayMs, std::move(work));
}

void DisplayIfNeeded(Window& window) {
    ++model::Counter(window, "displays");
}

void TransactionFlush() {
    ++Services().flushes;
}

void SetViewHidden(View& view, bool hidden) {
    // Comes before the write, so a planned fault leaves the view's visibility unchanged.
    World::Get().Check("setHidden:");
    dynamic_cast<model::ModelView&>(view).hidden = hidden;
}

// A view whose alpha was never stored, or is not a double, counts as fully opaque.
double ViewAlpha(View& view) {
    const MsgValue* alpha = model::Lookup(view, "alphaValue");
    return alpha && std::holds_alternative<double>(*alpha) ? std::get<double>(*alpha) : 1.0;
}

void SetViewAlpha(View& view, double alpha) {
    model::Store(view).values["alphaValue"] = alpha;
}

void SetViewCornerRadius(View& view, double radius, bool masksToBounds) {
    // The layer is asked for first because GetLayer's result is used straight away.
    view.SetWantsLayer(true);
    view.GetLayer()->SetCornerRadius(radius);
    view.GetLayer()->SetMasksToBounds(masksToBounds);
}

// Runs `changes` at once, with the group's settings in force for the fades it starts. The duration
// is in seconds, so 0.25 queues the completion 250 ms later.
void RunAnimationGroup(double duration, const std::optional<TimingFunction>& timing,
                       const std::function<void()>& changes, std::function<void()> completion) {
    auto& s = Services();
    s.inAnimationGroup = true;
    s.groupDuration = duration;
    s.groupTiming = timing;
    try {
        changes();
    } catch (...) {
        // Without this, fades after a failed group would still take its duration. The completion
        // is not queued in that case.
        s.inAnimationGroup = false;
        throw;
    }
    s.inAnimationGroup = false;
    if (completion) DispatchAfter(duration * 1000, std::move(completion));
}

void AnimateViewAlpha(View& view, double alpha) {
    auto& s = Services();
    // Records the starting alpha before it is overwritten below; the stored alpha jumps to its
    // final value at once. Outside a group the duration is 0.
    s.fades.push_back({std::static_pointer_cast<View>(view.shared_from_this()), ViewAlpha(view),
                       alpha, s.inAnimationGroup ? s.groupDuration : 0, s.groupTiming});
    SetViewAlpha(view, alpha);
}

bool OperatingSystemAtLeast(int64_t major, int64_t minor) {
    auto os = OperatingSystemMajor();
    if (!os) return false;
    // The minor version matters only when the majors match: 15.0 satisfies 14.9 but not 15.2.
    return *os > major || (*os == major && Services().osMinor >= minor);
}

}  // namespace kv::platform
