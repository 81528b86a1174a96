#include "binding/glass_convert.h"

#include <array>
#include <iterator>

#include "binding/convert.h"

namespace kv::binding {

namespace {

// A property that exists (even with the value undefined) after the JavaScript number conversion.
// Existence is asked only for undefined, the one value that cannot tell.
template <class Key>
std::optional<double> NumberIfPresent(const Napi::Object& object, Key key) {
    Napi::Value value = object.Get(key);
    double number = 0;  // asked directly: fails without side effects for any other type
    if (napi_get_value_double(object.Env(), value, &number) == napi_ok) return number;
    if (value.IsUndefined() && !object.Has(key)) return std::nullopt;
    return value.ToNumber().DoubleValue();
}

EasingArg ReadEasing(const Napi::Value& value) {
    EasingArg easing;
    if (value.IsString()) {
        easing.kind = EasingArg::Kind::Name;
        easing.name = Utf8Text(value.As<Napi::String>());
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

enum FrameKey : std::size_t { kAt, kX, kY, kW, kH, kRadius, kEasing };
constexpr const char* kFrameKeyNames[] = {"at", "x", "y", "w", "h", "radius", "easing"};

// The engine strings of the frame keys, fetched once per call.
class FrameKeys {
  public:
    explicit FrameKeys(Napi::Env env) {
        auto& stored = env.GetInstanceData<AddonData>()->frameKeys;
        if (stored.IsEmpty()) {
            auto list = Napi::Array::New(env, std::size(kFrameKeyNames));
            for (uint32_t i = 0; i < std::size(kFrameKeyNames); ++i) {
                list.Set(i, Napi::String::New(env, kFrameKeyNames[i]));
            }
            stored = Napi::Persistent(list);
        }
        Napi::Array list = stored.Value();
        for (uint32_t i = 0; i < keys_.size(); ++i) keys_[i] = list.Get(i);
    }
    napi_value operator[](FrameKey key) const { return keys_[key]; }

  private:
    std::array<napi_value, std::size(kFrameKeyNames)> keys_{};
};

FrameArgs ReadFrame(const FrameKeys& keys, const Napi::Value& value) {
    FrameArgs frame;
    if (!value.IsObject()) return frame;
    auto object = value.As<Napi::Object>();
    frame.isObject = true;
    frame.at = NumberIfPresent(object, keys[kAt]);
    frame.x = NumberIfPresent(object, keys[kX]);
    frame.y = NumberIfPresent(object, keys[kY]);
    frame.w = NumberIfPresent(object, keys[kW]);
    frame.h = NumberIfPresent(object, keys[kH]);
    Napi::Value radius = object.Get(keys[kRadius]);
    if (!radius.IsUndefined() || object.Has(keys[kRadius])) frame.radius = ReadRadius(radius);
    Napi::Value easing = object.Get(keys[kEasing]);
    if (!easing.IsUndefined() || object.Has(keys[kEasing])) frame.easing = ReadEasing(easing);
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
    args.readFrame = [list, keys = FrameKeys(info.Env())](uint32_t i) {
        return ReadFrame(keys, list.Get(i));
    };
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
