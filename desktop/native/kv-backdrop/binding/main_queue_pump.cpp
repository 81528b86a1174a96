#include "binding/main_queue_pump.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/model/glass_world.h"

namespace kv::binding {

namespace {

using Clock = std::chrono::steady_clock;

struct Pump {
    Napi::ThreadSafeFunction wake;
    Napi::FunctionReference tick;
    Napi::ObjectReference timer;
    bool realTime = false;
    Clock::time_point last = Clock::now();
};

Pump* g_pump = nullptr;

std::optional<double> NextDueMs() {
    auto& s = model::Services();
    auto q = s.queue.NextDue();
    auto c = s.capture.NextDue();
    if (q && c) return std::min(*q, *c);
    return q ? q : c;
}

void Arm(Napi::Env env) {
    Napi::Object global = env.Global();
    if (!g_pump->timer.IsEmpty()) {
        global.Get("clearTimeout").As<Napi::Function>().Call({g_pump->timer.Value()});
        g_pump->timer.Reset();
    }
    if (!g_pump->realTime) return;
    auto next = NextDueMs();
    if (!next) return;
    const double delay = std::max(0.0, *next - model::World::Get().clock.now * 1000);
    Napi::Value timer = global.Get("setTimeout")
                            .As<Napi::Function>()
                            .Call({g_pump->tick.Value(), Napi::Number::New(env, delay)});
    if (timer.IsObject()) {
        auto object = timer.As<Napi::Object>();
        object.Get("unref").As<Napi::Function>().Call(object, {});
        g_pump->timer = Napi::Persistent(object);
    }
}

void RunPump(Napi::Env env) {
    if (g_pump == nullptr) return;
    auto& world = model::World::Get();
    try {
        if (g_pump->realTime) {
            const auto now = Clock::now();
            const std::chrono::duration<double> elapsed = now - g_pump->last;
            g_pump->last = now;
            world.Advance(elapsed.count());
        } else {
            model::RunTimedWork(world, world.clock.now);
        }
        Arm(env);
    } catch (const std::exception&) {
        // Nowhere to report from the event loop (and JavaScript may no longer run at exit);
        // the next wake or timer tries again.
    }
}

}  // namespace

void StartMainQueuePump(Napi::Env env) {
    if (g_pump != nullptr || !platform::IsMainThread()) return;
    g_pump = new Pump;
#ifndef KV_MODEL_CONTROLS
    g_pump->realTime = true;  // the product build has no test to move the clock
#endif
    g_pump->tick = Napi::Persistent(Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
        if (g_pump != nullptr) g_pump->timer.Reset();
        RunPump(info.Env());
        return info.Env().Undefined();
    }));
    g_pump->wake = Napi::ThreadSafeFunction::New(env, g_pump->tick.Value(), "kv.main-queue", 0, 1);
    g_pump->wake.Unref(env);
    model::Services().queue.SetWakeHook([] {
        if (g_pump != nullptr) {
            g_pump->wake.NonBlockingCall(
                [](Napi::Env callEnv, Napi::Function) { RunPump(callEnv); });
        }
    });
    env.AddCleanupHook([] {
        model::Services().queue.SetWakeHook({});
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

void SetMainQueueRealTime(bool on) {
    if (g_pump == nullptr) return;
    g_pump->realTime = on;
    g_pump->last = Clock::now();
}

}  // namespace kv::binding
