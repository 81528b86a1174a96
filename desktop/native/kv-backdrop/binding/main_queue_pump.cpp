#include "binding/main_queue_pump.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/model/services.h"

namespace kv::binding {

namespace {

struct Pump {
    napi_env env = nullptr;  // the main thread's
    Napi::ThreadSafeFunction wake;
    Napi::FunctionReference tick;
    Napi::ObjectReference timer;
    std::optional<double> armedFor;  // ms on the clock
    std::vector<PumpWake> wakes;
};

Pump* g_pump = nullptr;
// Held by another thread while it wakes the pump and by the teardown while it releases it, so a
// capture completion that posts work as the environment goes never touches a released wake.
std::mutex g_wakeMutex;

// The next moment the model has something to do by itself, in ms on the clock.
std::optional<double> NextDueMs(const model::World& world) {
    auto& s = model::Services();
    std::optional<double> next;
    auto consider = [&next](std::optional<double> t) {
        if (t && (!next || *t < *next)) next = t;
    };
    consider(s.queue.NextDue());
    consider(s.capture.NextDue());
    if (auto display = world.NextDisplayDue()) consider(*display * 1000);
    return next;
}

void Disarm(Napi::Env env) {
    if (g_pump->timer.IsEmpty()) return;
    env.Global().Get("clearTimeout").As<Napi::Function>().Call({g_pump->timer.Value()});
    g_pump->timer.Reset();
    g_pump->armedFor.reset();
}

void Arm(Napi::Env env, std::optional<double> next) {
    Disarm(env);
    if (!next) return;
    const double nowMs = model::World::Get().clock.Now() * 1000;
    // Node counts whole milliseconds from its cached loop time, so a timer can fire before the
    // work is due; the run then finds nothing due and arms again, so work never runs early.
    const double delay = std::max(0.0, std::ceil(*next - nowMs));
    Napi::Value timer = env.Global()
                            .Get("setTimeout")
                            .As<Napi::Function>()
                            .Call({g_pump->tick.Value(), Napi::Number::New(env, delay)});
    if (timer.IsObject()) {
        auto object = timer.As<Napi::Object>();
        object.Get("unref").As<Napi::Function>().Call(object, {});
        g_pump->timer = Napi::Persistent(object);
        g_pump->armedFor = next;
    }
}

void RunPump(Napi::Env env, bool fromTimer) {
    if (g_pump == nullptr) return;
    auto& world = model::World::Get();
    try {
        const bool realTime = world.clock.RealTime();
        if (realTime) {
            if (g_pump->wakes.size() == model::kRanWorkKept)
                g_pump->wakes.erase(g_pump->wakes.begin());
            g_pump->wakes.push_back(
                {world.clock.Now() * 1000, fromTimer ? g_pump->armedFor : std::nullopt});
        }
        if (fromTimer) g_pump->armedFor.reset();
        model::RunTimedWork(world, world.clock.Now());
        if (!realTime) {
            Disarm(env);
            return;
        }
        world.Render();
        Arm(env, NextDueMs(world));
    } catch (const std::exception&) {
        // Nowhere to report from the event loop (and JavaScript may no longer run at exit);
        // the next wake or timer tries again.
    }
}

}  // namespace

void StartMainQueuePump(Napi::Env env) {
    if (g_pump != nullptr || !platform::IsMainThread()) return;
    g_pump = new Pump;
    g_pump->env = env;
#ifndef KV_MODEL_CONTROLS
    model::World::Get().clock.SetRealTime(true);  // the product build has no test to move the clock
#endif
    g_pump->tick = Napi::Persistent(Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
        if (g_pump != nullptr) g_pump->timer.Reset();
        RunPump(info.Env(), true);
        return info.Env().Undefined();
    }));
    g_pump->wake = Napi::ThreadSafeFunction::New(env, g_pump->tick.Value(), "kv.main-queue", 0, 1);
    g_pump->wake.Unref(env);
    model::Services().queue.SetWakeHook([] {
        std::lock_guard lock(g_wakeMutex);
        if (g_pump != nullptr) {
            g_pump->wake.NonBlockingCall(
                [](Napi::Env callEnv, Napi::Function) { RunPump(callEnv, false); });
        }
    });
    env.AddCleanupHook([] {
        model::Services().queue.SetWakeHook({});
        std::lock_guard lock(g_wakeMutex);
        if (g_pump != nullptr) {
            g_pump->wake.Release();
            // The environment is going away with its references.
            g_pump->tick.SuppressDestruct();
            g_pump->timer.SuppressDestruct();
            delete g_pump;
            g_pump = nullptr;
        }
    });
}

void AfterExport(Napi::Env env) {
    // The model and the timer belong to the main thread's environment; another thread's call
    // (refused at "thread" anyway) has nothing to re-arm, and must not read them.
    if (!platform::IsMainThread() || g_pump == nullptr || napi_env(env) != g_pump->env) return;
    if (!model::World::Get().clock.RealTime()) return;
    // A call may have started an animation or added a layer: wake for it if nothing sooner is set.
    auto next = NextDueMs(model::World::Get());
    if (next && (!g_pump->armedFor || *next < *g_pump->armedFor)) Arm(env, next);
}

void SetMainQueueRealTime(Napi::Env env, bool on) {
    if (g_pump == nullptr) return;
    model::World::Get().clock.SetRealTime(on);
    g_pump->wakes.clear();
    RunPump(env, false);
}

const std::vector<PumpWake>& PumpWakes() {
    static const std::vector<PumpWake> none;
    return g_pump != nullptr ? g_pump->wakes : none;
}

}  // namespace kv::binding
