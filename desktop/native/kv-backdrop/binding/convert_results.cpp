// Result records into JavaScript objects, keys in insertion order.
#include "binding/convert.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::binding {

namespace {
// The text as Latin-1 when every character of it is one (ASCII, and the "·" of the geometry), or
// an empty view. Anything else, including malformed UTF-8, is left to the engine's decoder.
std::string_view AsLatin1(const std::string& text, std::array<char, 256>& buffer) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (n == buffer.size()) return {};
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            buffer[n++] = static_cast<char>(byte);
            continue;
        }
        // U+0080..U+00FF: a lead byte C2 or C3 and one continuation byte.
        if ((byte != 0xC2 && byte != 0xC3) || i + 1 == text.size()) return {};
        const auto next = static_cast<unsigned char>(text[++i]);
        if ((next & 0xC0) != 0x80) return {};
        buffer[n++] = static_cast<char>(((byte & 0x03) << 6) | (next & 0x3F));
    }
    return {buffer.data(), n};
}

// Result texts are nearly all Latin-1, which the engine takes without decoding UTF-8.
Napi::Value TextToJs(Napi::Env env, const std::string& text) {
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string_view latin1 = text;
    std::array<char, 256> buffer;
    if (!ascii) {
        latin1 = AsLatin1(text, buffer);
        if (latin1.empty()) return Napi::String::New(env, text);
    }
    napi_value value = nullptr;
    napi_status status = napi_create_string_latin1(env, latin1.data(), latin1.size(), &value);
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
            for (uint32_t i = 0; i < v.size(); ++i) array.Set(i, (*this)(v[i]));
            return array;
        }
    };
    return std::visit(Visitor{env}, value);
}
}  // namespace

namespace {

std::string Quoted(const std::string& key) {
    std::string out = "\"";
    for (char c : key) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Short text lists and nested results (to a small depth) are written into the factory's literal
// too, with a parameter per element or key: the engine builds them far faster than element or key
// sets from here, and a nested result costs no call of its own.
constexpr std::size_t kInlineListMax = 8;
constexpr int kInlineDepth = 2;

const std::vector<std::string>* InlineList(const ResultValue& value) {
    const auto* list = std::get_if<std::vector<std::string>>(&value);
    return list != nullptr && list->size() <= kInlineListMax ? list : nullptr;
}

const Result* InlineResult(const ResultValue& value, int depth) {
    const auto* nested = std::get_if<ResultRef>(&value);
    return nested != nullptr && *nested && depth < kInlineDepth ? nested->get() : nullptr;
}

// The shape's key (keys, list lengths and nesting, in order); returns the number of parameters.
std::size_t AppendShape(std::string& shape, const Result& result, int depth) {
    std::size_t params = 0;
    for (const auto& [key, value] : result.entries) {
        shape += key;
        if (const auto* list = InlineList(value)) {
            shape += '\x01';
            shape += static_cast<char>('0' + list->size());
            params += list->size();
        } else if (const Result* nested = InlineResult(value, depth)) {
            shape += '\x02';
            params += AppendShape(shape, *nested, depth + 1);
            shape += '\x03';
        } else {
            ++params;
        }
        shape += '\n';
    }
    return params;
}

std::string NextParam(std::vector<napi_value>& sourceArgs, Napi::Env env) {
    std::string param = "v" + std::to_string(sourceArgs.size());
    sourceArgs.push_back(Napi::String::New(env, param));
    return param;
}

void AppendLiteral(std::string& body, std::vector<napi_value>& sourceArgs, Napi::Env env,
                   const Result& result, int depth) {
    body += '{';
    for (const auto& [key, value] : result.entries) {
        body += Quoted(key) + ":";
        if (const auto* list = InlineList(value)) {
            body += '[';
            for (std::size_t i = 0; i < list->size(); ++i) body += NextParam(sourceArgs, env) + ",";
            body += ']';
        } else if (const Result* nested = InlineResult(value, depth)) {
            AppendLiteral(body, sourceArgs, env, *nested, depth + 1);
        } else {
            body += NextParam(sourceArgs, env);
        }
        body += ',';
    }
    body += '}';
}

// The factory's arguments, in the order AppendLiteral gave the parameters.
napi_value* CollectValues(Napi::Env env, const Result& result, int depth, napi_value* out) {
    for (const auto& entry : result.entries) {
        if (const auto* list = InlineList(entry.second)) {
            for (const std::string& text : *list) *out++ = TextToJs(env, text);
        } else if (const Result* nested = InlineResult(entry.second, depth)) {
            out = CollectValues(env, *nested, depth + 1, out);
        } else {
            *out++ = ValueToJs(env, entry.second);
        }
    }
    return out;
}

struct Factory {
    Napi::Function function;
    std::size_t params = 0;
};

Factory ResultFactory(Napi::Env env, const Result& result) {
    auto* data = env.GetInstanceData<AddonData>();
    std::string& shape = data->shapeKey;
    shape.clear();
    const std::size_t params = AppendShape(shape, result, 0);
    auto it = data->resultFactories.find(shape);
    if (it != data->resultFactories.end()) return {it->second.Value(), params};
    std::vector<napi_value> sourceArgs;
    std::string body = "return ";
    AppendLiteral(body, sourceArgs, env, result, 0);
    body += ";";
    sourceArgs.push_back(Napi::String::New(env, body));
    Napi::Function factory = data->functionConstructor.Value().New(sourceArgs).As<Napi::Function>();
    data->resultFactories.emplace(shape, Napi::Persistent(factory));
    return {factory, params};
}

}  // namespace

Napi::Object ToJs(Napi::Env env, const Result& result) {
    auto* data = env.GetInstanceData<AddonData>();
    std::optional<Factory> factory;
    if (data != nullptr && !data->factoriesUnavailable) {
        try {
            factory = ResultFactory(env, result);
        } catch (const Napi::Error&) {
            data->factoriesUnavailable = true;
        }
    }
    if (!factory) {
        auto object = Napi::Object::New(env);
        for (const auto& [key, value] : result.entries) object.Set(key, ValueToJs(env, value));
        return object;
    }
    // Results have a few dozen values at most; a larger one takes the heap.
    std::array<napi_value, 48> onStack{};
    std::vector<napi_value> onHeap;
    napi_value* values = onStack.data();
    if (factory->params > onStack.size()) {
        onHeap.resize(factory->params);
        values = onHeap.data();
    }
    CollectValues(env, result, 0, values);
    return factory->function.Call(factory->params, values).As<Napi::Object>();
}

}  // namespace kv::binding
