#include "binding/glass_convert.h"

#include "binding/convert.h"

namespace kv::binding {

namespace {

// A property that exists (even with the value undefined) after the JavaScript number conversion.
// Existence is asked only for undefined, the one value that cannot tell.
std::optional<double> NumberIfPresent(const Napi::Object& object, const char* key) {
    Napi::Value value = object.Get(key);
    if (value.IsNumber()) return value.As<Napi::Number>().DoubleValue();
    if (value.IsUndefined() && !object.Has(key)) return std::nullopt;
    return value.ToNumber().DoubleValue();
}

EasingArg ReadEasing(const Napi::Value& value) {
    EasingArg easing;
    if (value.IsString()) {
        easing.kind = EasingArg::Kind::Name;
        easing.name = value.As<Napi::String>().Utf8Value();
    } else if (value.IsArray()) {
        auto list = value.As<Napi::Array>();
        easing.kind = EasingArg::Kind::List;
        easing.listLength = list.Length();
        for (uint32_t i = 0; i < 4 && i < list.Length(); ++i) {
            Napi::Value element = list.Get(i);
            if (element.IsNumber()) easing.listHead[i] = element.As<Napi::Number>().DoubleValue();
        }
    } else {
        easing.kind = EasingArg::Kind::Other;
    }
    return easing;
}

FrameArgs ReadFrame(const Napi::Value& value) {
    FrameArgs frame;
    if (!value.IsObject()) return frame;
    auto object = value.As<Napi::Object>();
    frame.isObject = true;
    frame.at = NumberIfPresent(object, "at");
    frame.x = NumberIfPresent(object, "x");
    frame.y = NumberIfPresent(object, "y");
    frame.w = NumberIfPresent(object, "w");
    frame.h = NumberIfPresent(object, "h");
    Napi::Value radius = object.Get("radius");
    if (!radius.IsUndefined() || object.Has("radius")) frame.radius = ReadRadius(radius);
    Napi::Value easing = object.Get("easing");
    if (!easing.IsUndefined() || object.Has("easing")) frame.easing = ReadEasing(easing);
    return frame;
}

}  // namespace

AnimateArgs ReadAnimateArgs(const Napi::CallbackInfo& info) {
    AnimateArgs args;
    if (info.Length() < 2 || !info[1].IsObject()) return args;
    auto options = info[1].As<Napi::Object>();
    args.isObject = true;
    args.ms = NumberIfPresent(options, "ms");
    if (!options.Has("frames")) return args;
    Napi::Value frames = options.Get("frames");
    if (!frames.IsArray()) return args;
    auto list = frames.As<Napi::Array>();
    args.framesIsArray = true;
    args.frameCount = list.Length();
    args.readFrame = [list](uint32_t i) { return ReadFrame(list.Get(i)); };
    return args;
}

PinArgs ReadPinArgs(const Napi::CallbackInfo& info) {
    PinArgs args;
    if (info.Length() > 1 && info[1].IsNumber()) {
        args.opacity = info[1].As<Napi::Number>().DoubleValue();
    }
    if (info.Length() > 2 && info[2].IsBoolean()) args.hold = info[2].As<Napi::Boolean>().Value();
    return args;
}

}  // namespace kv::binding
