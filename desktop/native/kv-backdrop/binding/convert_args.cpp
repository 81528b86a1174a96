// JavaScript values into the argument records of core/args.h, read when each export asks.
#include "binding/convert.h"

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kv::binding {

namespace {

bool IsNodeBuffer(const Napi::Env& env, const Napi::Value& value) {
    if (!value.IsBuffer()) return false;  // also true for other typed arrays
    auto* data = env.GetInstanceData<AddonData>();
    // With no constructor on record, any value that passes IsBuffer is accepted.
    if (data == nullptr || data->bufferConstructor.IsEmpty()) return true;
    try {
        return value.As<Napi::Object>().InstanceOf(data->bufferConstructor.Value());
    } catch (const Napi::Error&) {
        return false;
    }
}

// An argument the host left out reads as undefined, so callers need only look at the value.
Napi::Value Arg(const Napi::CallbackInfo& info, size_t index) {
    return index < info.Length() ? info[index] : info.Env().Undefined();
}

// A property that is there with a value other than undefined.
std::optional<Napi::Value> Given(const Napi::Object& object, const char* key) {
    if (!object.Has(key)) return std::nullopt;
    Napi::Value value = object.Get(key);
    if (value.IsUndefined()) return std::nullopt;
    return value;
}

// Strings are not converted and non-finite numbers are dropped, so a result that is set can be
// used in arithmetic without another check.
std::optional<double> FiniteNumber(const Napi::Object& object, const char* key) {
    Napi::Value value = object.Get(key);
    if (!value.IsNumber()) return std::nullopt;
    double number = value.As<Napi::Number>().DoubleValue();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

ColourArg ReadColourObject(const Napi::Object& object) {
    ColourArg colour;
    std::optional<double>* slots[] = {&colour.r, &colour.g, &colour.b, &colour.a};
    const char* keys[] = {"r", "g", "b", "a"};
    for (size_t i = 0; i < 4; ++i) {
        // An undefined channel stays unset, but null converts to 0. The conversion can run the
        // host's valueOf, which may throw.
        if (auto v = Given(object, keys[i])) *slots[i] = v->ToNumber().DoubleValue();
    }
    return colour;
}

OneRadiusArg ReadOneRadius(const Napi::Value& value) {
    OneRadiusArg one;
    const napi_valuetype type = value.Type();
    if (type == napi_number) {
        one.type = OneRadiusArg::Type::kNumber;
        one.number = value.As<Napi::Number>().DoubleValue();
    } else if (type == napi_string) {
        one.type = OneRadiusArg::Type::kString;
        one.text = Utf8Text(value.As<Napi::String>());
    }
    return one;
}

// The text of a string, number, boolean or bigint (none of which runs the host's code to convert);
// nullopt for any other value.
std::optional<std::string> PlainText(napi_env env, napi_value value) {
    // Plain engine calls report failure by status, which lets this run inside an exception handler
    // without throwing Napi::Error again. A symbol or an object gives nullopt.
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, value, &type) != napi_ok) return std::nullopt;
    if (type == napi_number || type == napi_boolean || type == napi_bigint) {
        // The string replaces the local handle, so the code below deals with strings only: a
        // thrown 42 becomes "42".
        if (napi_coerce_to_string(env, value, &value) != napi_ok) return std::nullopt;
    } else if (type != napi_string) {
        return std::nullopt;
    }
    std::size_t length = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::nullopt;
    // The length leaves out the terminator that the engine also writes. For "boom" it is 4, the
    // buffer takes 5 bytes, and the resize below cuts it back to 4.
    std::string text(length + 1, '\0');
    if (napi_get_value_string_utf8(env, value, text.data(), text.size(), &length) != napi_ok) {
        return std::nullopt;
    }
    text.resize(length);
    return text;
}

// The message of what the host threw: an Error's `message`, or a thrown string or number itself.
// Reading `message` may run a getter of the host's that throws in turn; that one is dropped.
std::string HostMessage(const Napi::Error& error) {
    napi_env env = error.Env();
    // An Error that holds no exception has no environment to ask.
    if (env == nullptr) return {};
    napi_value thrown = nullptr;
    try {
        // Fetching the thrown value can itself throw; the message is then empty and the first
        // exception stays the one reported.
        thrown = error.Value();
    } catch (...) {
        return {};
    }
    if (thrown == nullptr) return {};
    napi_valuetype type = napi_undefined;
    if (napi_typeof(env, thrown, &type) != napi_ok) return {};
    if (type != napi_object && type != napi_function) return PlainText(env, thrown).value_or("");
    napi_value message = nullptr;
    // Functions can be thrown too and are asked for a message like any object.
    if (napi_get_named_property(env, thrown, "message", &message) != napi_ok) {
        napi_value again = nullptr;
        // The getter's exception must be cleared, or it would stay pending and make later engine
        // calls fail. The host's first exception is held by error and is not touched.
        napi_get_and_clear_last_exception(env, &again);
        return {};
    }
    napi_valuetype messageType = napi_undefined;
    // A message that is not a string is not converted: throwing {message: 5} gives an empty text,
    // while throwing 5 itself gives "5".
    if (napi_typeof(env, message, &messageType) != napi_ok || messageType != napi_string) return {};
    return PlainText(env, message).value_or("");
}

}  // namespace

// Keeps the original exception beside its text. Outside a handler std::current_exception returns
// null, and the host's own exception would be lost.
HostError AsHostError(const Napi::Error& error) {
    return HostError{std::current_exception(), HostMessage(error)};
}

std::string Utf8Text(const Napi::String& text) {
    char buffer[64];
    std::size_t written = 0;
    napi_status status =
        napi_get_value_string_utf8(text.Env(), text, buffer, sizeof buffer, &written);
    // The engine never splits a character (at most 4 bytes): with that much room left, the
    // whole text was written.
    if (status == napi_ok && written + 4 < sizeof buffer) return std::string(buffer, written);
    return text.Utf8Value();
}

HandleArg ReadHandle(const Napi::CallbackInfo& info) {
    HandleArg handle;
    Napi::Value value = Arg(info, 0);
    if (!IsNodeBuffer(info.Env(), value)) return handle;
    auto buffer = value.As<Napi::Buffer<uint8_t>>();
    handle.isBuffer = true;
    handle.length = buffer.Length();
    // A buffer shorter than the address still reports its length but leaves the address as
    // constructed, so the two cases stay distinct.
    if (handle.length >= sizeof handle.address) {
        std::memcpy(&handle.address, buffer.Data(), sizeof handle.address);
    }
    return handle;
}

// Property getters and string conversions here can run the host's code and throw. This reader
// needs no HostRead, because WithArgs catches around the whole read.
MaterialArgs ReadMaterialArgs(const Napi::CallbackInfo& info) {
    MaterialArgs args;
    if (info.Length() < 2) return args;
    Napi::Value choice = info[1];
    if (choice.IsString()) {
        args.kind = Utf8Text(choice.As<Napi::String>());
    } else if (choice.IsObject()) {
        auto object = choice.As<Napi::Object>();
        // Present with the value undefined converts to "undefined", unlike an absent property.
        if (object.Has("kind")) args.kind = object.Get("kind").ToString().Utf8Value();
        if (object.Has("material")) args.material = object.Get("material").ToString().Utf8Value();
        if (auto v = Given(object, "glassTint"); v && v->IsObject()) {
            args.glassTint = ReadColourObject(v->As<Napi::Object>());
        }
    }
    return args;
}

ColourArg ReadColour(const Napi::CallbackInfo& info) {
    // No object means no channels set, just as for an empty object.
    if (info.Length() < 2 || !info[1].IsObject()) return {};
    return ReadColourObject(info[1].As<Napi::Object>());
}

bool ReadFit(const Napi::CallbackInfo& info) {
    return info.Length() >= 2 && info[1].IsBoolean() && info[1].As<Napi::Boolean>().Value();
}

EdgeArgs ReadEdgeArgs(const Napi::CallbackInfo& info) {
    EdgeArgs args;
    if (info.Length() < 2 || !info[1].IsObject()) return args;
    args.isObject = true;
    auto object = info[1].As<Napi::Object>();
    args.opacity = FiniteNumber(object, "opacity");
    // Opacity 0 counts as given, since the optional is tested and not its value.
    if (!args.opacity) return args;  // nothing more is read once the call has failed
    args.ms = FiniteNumber(object, "ms");
    args.delayMs = FiniteNumber(object, "delayMs");
    args.from = FiniteNumber(object, "from");
    Napi::Value style = object.Get("style");
    // Each style field is optional by itself; a style that is no object leaves the whole style
    // unset.
    if (style.IsObject()) {
        auto s = style.As<Napi::Object>();
        args.style =
            EdgeStyleArg{FiniteNumber(s, "light"), FiniteNumber(s, "dark"), FiniteNumber(s, "glow"),
                         FiniteNumber(s, "glowRadius"), FiniteNumber(s, "glowOffset")};
    }
    return args;
}

RadiusArg ReadRadius(const Napi::Value& value) {
    RadiusArg radius;
    const napi_valuetype type = value.Type();  // one engine call instead of one per question
    if (type == napi_undefined || type == napi_null) return radius;
    // An array is not read by corner; it falls through to the single radius, where ReadOneRadius
    // leaves the type as constructed.
    if (type == napi_function || (type == napi_object && !value.IsArray())) {
        radius.type = RadiusArg::Type::kCorners;
        radius.readCorner = [object = value.As<Napi::Object>()](size_t i) {
            // The core calls this after ReadRadius has returned, possibly outside WithArgs's
            // handler, so it needs its own translation of the host's exceptions. The index must be
            // below 4.
            return HostRead([&] {
                const char* keys[] = {"tl", "tr", "bl", "br"};
                std::optional<OneRadiusArg> corner;
                if (object.Has(keys[i])) corner = ReadOneRadius(object.Get(keys[i]));
                return corner;
            });
        };
        return radius;
    }
    radius.type = RadiusArg::Type::kOne;
    radius.one = ReadOneRadius(value);
    return radius;
}

ShapeArgs ReadShapeArgs(const Napi::CallbackInfo& info) {
    ShapeArgs args;
    if (info.Length() < 2 || !info[1].IsObject()) return args;
    args.isObject = true;
    auto shape = info[1].As<Napi::Object>();
    std::optional<double>* slots[] = {&args.x, &args.y, &args.w, &args.h};
    const char* keys[] = {"x", "y", "w", "h"};
    for (size_t i = 0; i < 4; ++i) {
        // Present with the value undefined converts to NaN, unlike an absent property.
        if (shape.Has(keys[i])) *slots[i] = shape.Get(keys[i]).ToNumber().DoubleValue();
    }
    // Captures an engine handle, which is valid only until the export returns; the closure must
    // not be kept longer. A radius given as corners is again only prepared here, and each corner
    // is read when readCorner is called.
    args.readRadius = [shape](ShapeArgs& into) {
        HostRead([&] {
            if (shape.Has("radius")) into.radius = ReadRadius(shape.Get("radius"));
        });
    };
    // Without an object as third argument readUnits keeps its default.
    if (info.Length() >= 3 && info[2].IsObject()) {
        args.readUnits = [options = info[2].As<Napi::Object>()](ShapeArgs& into) {
            HostRead([&] {
                if (options.Has("units")) into.units = options.Get("units").ToString().Utf8Value();
            });
        };
    }
    return args;
}

namespace {

// A property that exists (even with the value undefined) after the JavaScript number conversion.
// Existence is asked only for undefined, the one value that cannot tell.
template <class Key>
std::optional<double> NumberIfPresent(const Napi::Object& object, Key key) {
    // A plain number costs one property read. An absent property gives nullopt, one present as
    // undefined gives NaN, and "2" gives 2. The getter runs before the question of existence, and
    // the conversion may run the host's code.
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
        // The full length is kept though at most four elements are copied, so a list of five can
        // still be told from one of four.
        easing.listLength = list.Length();
        // The length is asked again on each turn, so a getter that shortens the list ends the loop
        // early. An element that is no number leaves its slot as constructed: in [0.25, 0.1, "x",
        // 1] slot 2 is skipped and slot 3 still gets 1.
        for (uint32_t i = 0; i < 4 && i < list.Length(); ++i) {
            Napi::Value element = list.Get(i);
            if (element.IsNumber()) easing.listHead[i] = element.As<Napi::Number>().DoubleValue();
        }
    } else {
        easing.kind = EasingArg::Kind::Other;
    }
    return easing;
}

// The values index both kFrameKeyNames and the handles in FrameKeys, so a new key must take the
// same place in the enum and in the names.
enum FrameKey : std::size_t { kMs, kFrames, kAt, kX, kY, kW, kH, kRadius, kEasing };
constexpr const char* kFrameKeyNames[] = {"ms", "frames", "at",     "x",     "y",
                                          "w",  "h",      "radius", "easing"};

// The engine strings of the option and frame keys, fetched once per call.
class FrameKeys {
  public:
    explicit FrameKeys(Napi::Env env) {
        // Relies on Init having set the instance data before any export can be called.
        auto& stored = env.GetInstanceData<AddonData>()->frameKeys;
        if (stored.IsEmpty()) {
            auto list = Napi::Array::New(env, std::size(kFrameKeyNames));
            for (uint32_t i = 0; i < std::size(kFrameKeyNames); ++i) {
                list.Set(i, Napi::String::New(env, kFrameKeyNames[i]));
            }
            stored = Napi::Persistent(list);
        }
        // The array outlives the call through its persistent reference, but the handles taken from
        // it do not. They are fetched anew for each call, and a FrameKeys must not outlast the
        // call that made it.
        Napi::Array list = stored.Value();
        for (uint32_t i = 0; i < keys_.size(); ++i) keys_[i] = list.Get(i);
    }
    napi_value operator[](FrameKey key) const { return keys_[key]; }

  private:
    std::array<napi_value, std::size(kFrameKeyNames)> keys_{};
};

// Reads one part of the frame object held in `object` (the element itself for FramePart::kAt).
void ReadFramePart(const FrameKeys& keys, FramePart part, Napi::Value& object, FrameArgs& frame) {
    if (part == FramePart::kAt) {
        // An element that is no object leaves the frame untouched, which isObject then tells the
        // caller.
        if (!object.IsObject()) return;
        frame.isObject = true;
        frame.at = NumberIfPresent(object.As<Napi::Object>(), keys[kAt]);
        return;
    }
    // This cast checks nothing: the other parts may be asked for only after the kAt read has set
    // isObject.
    auto o = object.As<Napi::Object>();
    if (part == FramePart::kBox) {
        frame.x = NumberIfPresent(o, keys[kX]);
        frame.y = NumberIfPresent(o, keys[kY]);
        frame.w = NumberIfPresent(o, keys[kW]);
        frame.h = NumberIfPresent(o, keys[kH]);
    } else if (part == FramePart::kRadius) {
        Napi::Value radius = o.Get(keys[kRadius]);
        // A radius present as undefined still sets frame.radius, to a record without a kind
        // chosen; an absent one leaves it unset. Has is called only when the value cannot settle
        // it.
        if (!radius.IsUndefined() || o.Has(keys[kRadius])) frame.radius = ReadRadius(radius);
    } else {
        // Every part not named above lands here, so a new FramePart needs a branch of its own
        // before this one.
        Napi::Value easing = o.Get(keys[kEasing]);
        // Present as undefined, the easing becomes Kind::Other instead of staying unset.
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
    // A missing frames property and one that is no array end alike: framesIsArray stays as
    // constructed and no reader is set.
    if (!options.Has(keys[kFrames])) return args;
    Napi::Value frames = options.Get(keys[kFrames]);
    if (!frames.IsArray()) return args;
    auto list = frames.As<Napi::Array>();
    args.framesIsArray = true;
    // The count is taken once. If a getter shortens the list during the reading, a later index
    // yields undefined, and that frame reads as no object.
    args.frameCount = list.Length();
    // The element is fetched once, with its first part, and kept for the parts after it.
    args.readFrame = [list, keys, element = Napi::Value()](uint32_t i, FramePart part,
                                                           FrameArgs& frame) mutable {
        // The core runs this while it validates, so the host's exceptions are translated on the
        // spot.
        HostRead([&] {
            // kAt must come first for every index. Asking for kBox of frame 1 straight after frame
            // 0 would read frame 0's box, and before any kAt there is no element at all. The index
            // is not used for the other parts.
            if (part == FramePart::kAt) element = list.Get(i);
            ReadFramePart(keys, part, element, frame);
        });
    };
    return args;
}

// Both arguments are independent, and one of the wrong type keeps its default. Nothing is
// converted, but unlike FiniteNumber this lets a NaN opacity through.
PinArgs ReadPinArgs(const Napi::CallbackInfo& info) {
    PinArgs args;
    if (info.Length() > 1 && info[1].IsNumber()) {
        args.opacity = info[1].As<Napi::Number>().DoubleValue();
    }
    if (info.Length() > 2 && info[2].IsBoolean()) args.hold = info[2].As<Napi::Boolean>().Value();
    return args;
}

}  // namespace kv::binding
