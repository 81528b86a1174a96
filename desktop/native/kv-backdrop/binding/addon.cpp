// Module registration: the exports table, in the order the host sees it.
#include <napi.h>

#include <mutex>

#include "binding/convert.h"
#include "binding/main_queue_pump.h"
#include "binding/model_controls.h"
#include "core/exports.h"
#include "platform/model/model.h"

namespace kv::binding {

namespace {

using Export = Napi::Value (*)(const Napi::CallbackInfo&);

Napi::Value CapabilitiesJs(const Napi::CallbackInfo& info) {
    return ToJs(info.Env(), Capabilities());
}

Napi::Value ShapeApiVersionJs(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), ShapeApiVersion());
}

Napi::Value IsSupportedJs(const Napi::CallbackInfo& info) {
    return Napi::Boolean::New(info.Env(), IsSupportedFn());
}

// The result as JavaScript; in real time the pump then learns what the call made due.
Napi::Value Returned(Napi::Env env, const Result& result) {
    Napi::Value value = ToJs(env, result);
    AfterExport(env);
    return value;
}

// A window export taking only the handle.
template <Result (*Op)(const HandleArg&)>
Napi::Value HandleOnly(const Napi::CallbackInfo& info) {
    return Returned(info.Env(), Op(ReadHandle(info)));
}

// A window export whose remaining arguments are read when the export reaches its "args" step.
template <class Args, Result (*Op)(const HandleArg&, const ArgsReader<Args>&),
          Args (*Read)(const Napi::CallbackInfo&)>
Napi::Value WithArgs(const Napi::CallbackInfo& info) {
    return Returned(info.Env(), Op(ReadHandle(info), [&info] {
                        try {
                            return Read(info);
                        } catch (const Napi::Error& error) {
                            throw AsHostError(error);
                        }
                    }));
}

template <Result (*Op)()>
Napi::Value NoArgs(const Napi::CallbackInfo& info) {
    return Returned(info.Env(), Op());
}

struct ExportEntry {
    const char* name;
    Export fn;
};

// One list, in the host's order; the exports still to come take their places in it.
const ExportEntry kExports[] = {
    {"capabilities", CapabilitiesJs},
    {"shapeApiVersion", ShapeApiVersionJs},
    {"isSupported", IsSupportedJs},
    {"attach", HandleOnly<Attach>},
    {"setMaterial", WithArgs<MaterialArgs, SetMaterial, ReadMaterialArgs>},
    {"setShape", WithArgs<ShapeArgs, SetShape, ReadShapeArgs>},
    {"animateShape", WithArgs<AnimateArgs, AnimateShape, ReadAnimateArgs>},
    {"reassert", HandleOnly<Reassert>},
    {"setTint", WithArgs<ColourArg, SetTint, ReadColour>},
    {"setGlassFit", WithArgs<bool, SetGlassFit, ReadFit>},
    {"setEdge", WithArgs<EdgeArgs, SetEdge, ReadEdgeArgs>},
    {"metrics", HandleOnly<Metrics>},
    {"probe", HandleOnly<Probe>},
    {"glassProbe", HandleOnly<GlassProbe>},
    {"pinGlassLook", WithArgs<PinArgs, PinGlassLook, ReadPinArgs>},
    {"glassLookStats", HandleOnly<GlassLookStats>},
    {"detach", HandleOnly<Detach>},
    {"detachAll", NoArgs<DetachAll>},
    {"deactivateApp", NoArgs<Deactivate>},
};

}  // namespace

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    // Owned by the environment from here on, so a load that fails half-way (a worker stopped
    // while it loads) frees it with the environment.
    auto* data = new AddonData;
    env.SetInstanceData(data);
    // Taken from values the engine makes, not from globals a host may have deleted or replaced.
    Napi::Value buffer = Napi::Buffer<uint8_t>::New(env, 0).Get("constructor");
    if (buffer.IsFunction())
        data->bufferConstructor = Napi::Persistent(buffer.As<Napi::Function>());
    data->functionConstructor = Napi::Persistent(
        Napi::Function::New(env, CapabilitiesJs).Get("constructor").As<Napi::Function>());
    for (const auto& entry : kExports) exports.Set(entry.name, Napi::Function::New(env, entry.fn));
    AddModelControls(env, exports);
#ifndef KV_MODEL_CONTROLS
    // No real window system backend is built here yet: the model only stands in, so the product
    // must not claim a system, glass or windows it can never reach. Once per process, whichever
    // thread loads first.
    static std::once_flag standIn;
    std::call_once(standIn, [] { model::World::Get().StandInForNoWindowSystem(); });
#endif
    StartMainQueuePump(env);
    return exports;
}

}  // namespace kv::binding

static Napi::Object InitKvBackdrop(Napi::Env env, Napi::Object exports) {
    return kv::binding::Init(env, exports);
}

NODE_API_MODULE(kv_backdrop, InitKvBackdrop)
