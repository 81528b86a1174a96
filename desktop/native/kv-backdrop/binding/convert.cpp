/*
 * Copies what a JavaScript call passed into plain argument records, and turns Result records into
 * JavaScript objects. Input that is missing or of the wrong type mostly leaves a field unset
 * instead of being reported, so judging it falls to whoever receives the record. Radius and units
 * are read through closures stored in the record; these hold engine handles and must run before
 * the call returns. Going out, ToJs takes a generated function for the result's list of keys from
 * AddonData and calls it with the converted values, or sets the keys one by one when such
 * functions cannot be made.
 */
#include "binding/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kv::binding {

namespace {

bool IsNodeBuffer(const Napi::Env& env, const Napi::Value& value) {
    if (!value.IsBuffer()) return false;  // also true for other typed arrays
    auto* data = env.GetInstanceData<AddonData>();
    // Without a stored constructor there is nothing to compare with, so IsBuffer's wider answer
    // stands.
    if (data == nullptr || data->bufferConstructor.IsEmpty()) return true;
    try {
        return value.As<Napi::Object>().InstanceOf(data->bufferConstructor.Value());
    } catch (const Napi::Error&) {
        // An instanceof check can throw; the value then counts as no buffer and the export carries
        // on.
        return false;
    }
}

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

// Takes real numbers only and converts nothing: "5", NaN, Infinity and an absent property all give
// nullopt.
std::optional<double> FiniteNumber(const Napi::Object& object, const char* key) {
    Napi::Value value = object.Get(key);
    if (!value.IsNumber()) return std::nullopt;
    double number = value.As<Napi::Number>().DoubleValue();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// Channels are independent and go through the JavaScript number conversion: {r: "0.5", g: null}
// gives r 0.5 and g 0, with b and a unset. No range is checked, and text that is no number arrives
// as NaN. The slots and keys arrays must stay in the same order.
ColourArg ReadColourObject(const Napi::Object& object) {
    ColourArg colour;
    std::optional<double>* slots[] = {&colour.r, &colour.g, &colour.b, &colour.a};
    const char* keys[] = {"r", "g", "b", "a"};
    for (size_t i = 0; i < 4; ++i) {
        if (auto v = Given(object, keys[i])) *slots[i] = v->ToNumber().DoubleValue();
    }
    return colour;
}

// No conversion happens here, so none of the host's code runs. A value that is neither number nor
// string leaves the record as constructed.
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

}  // namespace

std::string Utf8Text(const Napi::String& text) {
    // Holds 63 bytes of text and a terminator. A text that was cut off lacks room for one more
    // character of at most 4 bytes, so at least 60 bytes were written; 59 or fewer therefore prove
    // that it is complete.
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
    // isBuffer and length are reported even when the buffer is too short; the address is then left
    // as constructed. memcpy takes the bytes in the machine's own order and needs no alignment of
    // the buffer's data. Bytes beyond the address are ignored.
    if (handle.length >= sizeof handle.address) {
        std::memcpy(&handle.address, buffer.Data(), sizeof handle.address);
    }
    return handle;
}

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
        // Undefined, null and other non-objects leave the tint unset, while an empty object still
        // assigns a colour without channels.
        if (auto v = Given(object, "glassTint"); v && v->IsObject()) {
            args.glassTint = ReadColourObject(v->As<Napi::Object>());
        }
    }
    return args;
}

// A missing or non-object argument gives the same record as an object without channels, so the two
// cannot be told apart afterwards.
ColourArg ReadColour(const Napi::CallbackInfo& info) {
    if (info.Length() < 2 || !info[1].IsObject()) return {};
    return ReadColourObject(info[1].As<Napi::Object>());
}

// Only the boolean true gives true; 1, "true" and a missing argument all read as false.
bool ReadFit(const Napi::CallbackInfo& info) {
    return info.Length() >= 2 && info[1].IsBoolean() && info[1].As<Napi::Boolean>().Value();
}

EdgeArgs ReadEdgeArgs(const Napi::CallbackInfo& info) {
    EdgeArgs args;
    if (info.Length() < 2 || !info[1].IsObject()) return args;
    args.isObject = true;
    auto object = info[1].As<Napi::Object>();
    // The test that follows asks whether a number was given, not whether it is nonzero: opacity 0
    // reads on, "1" stops.
    args.opacity = FiniteNumber(object, "opacity");
    if (!args.opacity) return args;  // nothing more is read once the call has failed
    args.ms = FiniteNumber(object, "ms");
    args.delayMs = FiniteNumber(object, "delayMs");
    args.from = FiniteNumber(object, "from");
    Napi::Value style = object.Get("style");
    if (style.IsObject()) {
        auto s = style.As<Napi::Object>();
        // Braces evaluate from left to right, so the host's getters run in the order written here.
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
    // Functions have a type of their own but may carry corner properties too. Arrays are kept out:
    // they go on as a single radius that is neither number nor string.
    if (type == napi_function || (type == napi_object && !value.IsArray())) {
        radius.type = RadiusArg::Type::kCorners;
        // The index must be 0 to 3, in the order of the keys. An absent corner gives nullopt,
        // whereas one present as undefined gives a record without a number or text.
        radius.readCorner = [object = value.As<Napi::Object>()](size_t i) {
            const char* keys[] = {"tl", "tr", "bl", "br"};
            std::optional<OneRadiusArg> corner;
            if (object.Has(keys[i])) corner = ReadOneRadius(object.Get(keys[i]));
            return corner;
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
    // Nothing of the radius is touched until the closure runs, so a getter on it runs only when
    // the radius is asked for.
    args.readRadius = [shape](ShapeArgs& into) {
        if (shape.Has("radius")) into.radius = ReadRadius(shape.Get("radius"));
    };
    if (info.Length() >= 3 && info[2].IsObject()) {
        args.readUnits = [options = info[2].As<Napi::Object>()](ShapeArgs& into) {
            if (options.Has("units")) into.units = options.Get("units").ToString().Utf8Value();
        };
    }
    return args;
}

namespace {
// Result texts are mostly ASCII, which the engine takes as Latin-1 without decoding UTF-8.
Napi::Value TextToJs(Napi::Env env, const std::string& text) {
    // Bytes below 0x80 mean the same in both encodings. A "·" is C2 B7 in UTF-8 and would come out
    // as two characters if passed on as Latin-1.
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return Napi::String::New(env, text);
    napi_value value = nullptr;
    napi_status status = napi_create_string_latin1(env, text.data(), text.size(), &value);
    NAPI_THROW_IF_FAILED(env, status, Napi::Value());
    return Napi::Value(env, value);
}

Napi::Value ValueToJs(Napi::Env env, const ResultValue& value) {
    struct Visitor {
        Napi::Env env;
        Napi::Value operator()(bool v) const { return Napi::Boolean::New(env, v); }
        Napi::Value operator()(double v) const { return Napi::Number::New(env, v); }
        Napi::Value operator()(const std::string& v) const { return TextToJs(env, v); }
        Napi::Value operator()(const std::vector<std::string>& v) const {
            auto array = Napi::Array::New(env, v.size());
            for (uint32_t i = 0; i < v.size(); ++i) array.Set(i, TextToJs(env, v[i]));
            return array;
        }
        Napi::Value operator()(const ResultRef& v) const {
            return v ? Napi::Value(ToJs(env, *v)) : env.Null();
        }
        Napi::Value operator()(const std::vector<ResultRef>& v) const {
            auto array = Napi::Array::New(env, v.size());
            // Goes through the single-reference overload, so an empty reference becomes a null
            // element and later ones keep their index.
            for (uint32_t i = 0; i < v.size(); ++i) array.Set(i, (*this)(v[i]));
            return array;
        }
    };
    return std::visit(Visitor{env}, value);
}
}  // namespace

namespace {

// Only quotes and backslashes are escaped, so a key must hold no line break: that would end the
// string literal and make the generated source invalid.
std::string Quoted(const std::string& key) {
    std::string out = "\"";
    for (char c : key) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Keys "kind" and "ok" give the shape "kind\nok\n" and the source return {"kind":v0,"ok":v1,};
// with parameters v0 and v1. The same keys in another order make another shape. The instance data
// must exist, which ToJs checks first.
Napi::Function ResultFactory(Napi::Env env, const Result& result) {
    auto* data = env.GetInstanceData<AddonData>();
    std::string shape;
    shape.reserve(result.entries.size() * 16);
    for (const auto& entry : result.entries) {
        shape += entry.first;
        shape += '\n';
    }
    auto it = data->resultFactories.find(shape);
    if (it != data->resultFactories.end()) return it->second.Value();
    std::vector<napi_value> sourceArgs;
    std::string body = "return {";
    for (size_t i = 0; i < result.entries.size(); ++i) {
        std::string param = "v" + std::to_string(i);
        sourceArgs.push_back(Napi::String::New(env, param));
        body += Quoted(result.entries[i].first) + ":" + param + ",";
    }
    body += "};";
    sourceArgs.push_back(Napi::String::New(env, body));
    Napi::Function factory = data->functionConstructor.Value().New(sourceArgs).As<Napi::Function>();
    // The local handle ends with the call, so the map keeps a persistent reference for later
    // calls.
    data->resultFactories.emplace(shape, Napi::Persistent(factory));
    return factory;
}

}  // namespace

Napi::Object ToJs(Napi::Env env, const Result& result) {
    auto* data = env.GetInstanceData<AddonData>();
    std::optional<Napi::Function> factory;
    if (data != nullptr && !data->factoriesUnavailable) {
        try {
            factory = ResultFactory(env, result);
        } catch (const Napi::Error&) {
            // One failure turns the factories off for the rest of this environment's life. Only
            // the making of the function is guarded; errors from converting values reach the
            // caller.
            data->factoriesUnavailable = true;
        }
    }
    if (!factory) {
        auto object = Napi::Object::New(env);
        for (const auto& [key, value] : result.entries) object.Set(key, ValueToJs(env, value));
        return object;
    }
    std::vector<napi_value> values;
    values.reserve(result.entries.size());
    // Values must follow the entries' order, because the parameters are matched by position. A
    // nested result may add to the factory map meanwhile; factory is a handle of its own, not an
    // iterator, and is unaffected.
    for (const auto& entry : result.entries) values.push_back(ValueToJs(env, entry.second));
    return factory->Call(values).As<Napi::Object>();
}

}  // namespace kv::binding
