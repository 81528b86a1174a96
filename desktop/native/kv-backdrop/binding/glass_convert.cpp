/*
 * Copies the arguments of a JavaScript call into plain records for the core to validate. Wrong
 * types are mostly recorded and not refused here: a field stays at its default or a flag stays
 * false, and the reader of the record decides. ReadAnimateArgs does not read the frames itself but
 * returns a callback that fetches them part by part, and that callback holds handles which are
 * valid only during the call.
 */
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
    // Has follows the prototype chain, so an inherited property counts as present. With {} the
    // result is empty, with {x: undefined} it is NaN, and with {x: "5"} it is 5.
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
        // The true length is kept although at most four elements are read, so a list of six can
        // still be told from a list of four.
        easing.listLength = list.Length();
        for (uint32_t i = 0; i < 4 && i < list.Length(); ++i) {
            Napi::Value element = list.Get(i);
            // An element that is not a number leaves its slot at the default value.
            if (element.IsNumber()) easing.listHead[i] = element.As<Napi::Number>().DoubleValue();
        }
    } else {
        easing.kind = EasingArg::Kind::Other;
    }
    return easing;
}

// The values index both the name table and the fetched keys, so the two lists must keep the same
// order: kRadius is 7, and name 7 is "radius".
enum FrameKey : std::size_t { kMs, kFrames, kAt, kX, kY, kW, kH, kRadius, kEasing };
constexpr const char* kFrameKeyNames[] = {"ms", "frames", "at",     "x",     "y",
                                          "w",  "h",      "radius", "easing"};

// The engine strings of the option and frame keys, fetched once per call.
class FrameKeys {
  public:
    explicit FrameKeys(Napi::Env env) {
        auto& stored = env.GetInstanceData<AddonData>()->frameKeys;
        if (stored.IsEmpty()) {
            auto list = Napi::Array::New(env, std::size(kFrameKeyNames));
            for (uint32_t i = 0; i < std::size(kFrameKeyNames); ++i) {
                list.Set(i, Napi::String::New(env, kFrameKeyNames[i]));
            }
            // The strong reference keeps the array and its strings alive between calls, so later
            // calls in this environment only fetch them.
            stored = Napi::Persistent(list);
        }
        Napi::Array list = stored.Value();
        for (uint32_t i = 0; i < keys_.size(); ++i) keys_[i] = list.Get(i);
    }
    napi_value operator[](FrameKey key) const { return keys_[key]; }

  private:
    // Raw handles that belong to the current call's scope; an instance must not be kept for a
    // later call.
    std::array<napi_value, std::size(kFrameKeyNames)> keys_{};
};

// Reads one part of the frame object held in `object` (the element itself for FramePart::kAt).
void ReadFramePart(const FrameKeys& keys, FramePart part, Napi::Value& object, FrameArgs& frame) {
    if (part == FramePart::kAt) {
        // Leaves isObject false for anything else. The other parts cast the element without
        // checking, so they may be asked for only after this part has found an object.
        if (!object.IsObject()) return;
        frame.isObject = true;
        frame.at = NumberIfPresent(object.As<Napi::Object>(), keys[kAt]);
        return;
    }
    auto o = object.As<Napi::Object>();
    if (part == FramePart::kBox) {
        frame.x = NumberIfPresent(o, keys[kX]);
        frame.y = NumberIfPresent(o, keys[kY]);
        frame.w = NumberIfPresent(o, keys[kW]);
        frame.h = NumberIfPresent(o, keys[kH]);
    } else if (part == FramePart::kRadius) {
        Napi::Value radius = o.Get(keys[kRadius]);
        if (!radius.IsUndefined() || o.Has(keys[kRadius])) frame.radius = ReadRadius(radius);
    } else {
        Napi::Value easing = o.Get(keys[kEasing]);
        if (!easing.IsUndefined() || o.Has(keys[kEasing])) frame.easing = ReadEasing(easing);
    }
}

}  // namespace

AnimateArgs ReadAnimateArgs(const Napi::CallbackInfo& info) {
    AnimateArgs args;
    if (info.Length() < 2 || !info[1].IsObject()) return args;
    auto options = info[1].As<Napi::Object>();
    args.isObject = true;
    FrameKeys keys(info.Env());
    args.ms = NumberIfPresent(options, keys[kMs]);
    if (!options.Has(keys[kFrames])) return args;
    Napi::Value frames = options.Get(keys[kFrames]);
    if (!frames.IsArray()) return args;
    auto list = frames.As<Napi::Array>();
    args.framesIsArray = true;
    // The length is taken once, before any frame is read.
    args.frameCount = list.Length();
    // The element is fetched once, with its first part, and kept for the parts after it.
    args.readFrame = [list, keys, element = Napi::Value()](uint32_t i, FramePart part,
                                                           FrameArgs& frame) mutable {
        // The other parts ignore the index and use the element fetched last, so all parts of one
        // frame must be read before the next frame's kAt.
        if (part == FramePart::kAt) element = list.Get(i);
        ReadFramePart(keys, part, element, frame);
    };
    return args;
}

// Takes opacity from the second argument and hold from the third. Neither is converted, so "0.5"
// or 1 in the wrong place leaves the default.
PinArgs ReadPinArgs(const Napi::CallbackInfo& info) {
    PinArgs args;
    if (info.Length() > 1 && info[1].IsNumber()) {
        args.opacity = info[1].As<Napi::Number>().DoubleValue();
    }
    if (info.Length() > 2 && info[2].IsBoolean()) args.hold = info[2].As<Napi::Boolean>().Value();
    return args;
}

}  // namespace kv::binding
