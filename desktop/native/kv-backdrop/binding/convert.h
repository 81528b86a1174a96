// The one place where JavaScript values become argument records and result records become
// JavaScript objects.
#pragma once

#include <napi.h>

#include <string>
#include <unordered_map>

#include "core/args.h"
#include "core/result.h"

namespace kv::binding {

// Per-environment data: the Buffer constructor, to tell a Node Buffer from other typed arrays.
struct AddonData {
    Napi::FunctionReference bufferConstructor;
    // The Function constructor as it was at load, so that a later replacement of
    // globalThis.Function cannot shape the results.
    Napi::FunctionReference functionConstructor;
    // One small JavaScript function per result shape (its keys in order, the lengths of its short
    // text lists and the shapes of its nested results) that returns the object as a literal: V8
    // then builds it from a cached map instead of adding keys and elements one by one.
    std::unordered_map<std::string, Napi::FunctionReference> resultFactories;
    // The key of the shape being looked up, kept so that its buffer is not made on every call.
    std::string shapeKey;
    // Set when the host forbids making functions from source; results are then built key by key.
    bool factoriesUnavailable = false;
    // The property names of animateShape's options and of a key frame as engine strings (in an
    // array: a reference cannot hold a string), made on first use: a name given as a C string costs
    // a string-table look-up on every read, and a call reads seven per frame.
    Napi::Reference<Napi::Array> frameKeys;
};

// A string's UTF-8 text; a short one takes one engine call instead of Utf8Value's two (length
// first, then the text).
std::string Utf8Text(const Napi::String& text);

// The host's exception, caught as `error`, as the core sees it; call it inside the handler.
HostError AsHostError(const Napi::Error& error);

// Runs `read` (which reads the host's objects), turning the host's exception into a HostError:
// for the readers the core calls later, outside the call that made them.
template <class Read>
decltype(auto) HostRead(Read&& read) {
    try {
        return read();
    } catch (const Napi::Error& error) {
        throw AsHostError(error);
    }
}

HandleArg ReadHandle(const Napi::CallbackInfo& info);
MaterialArgs ReadMaterialArgs(const Napi::CallbackInfo& info);
ColourArg ReadColour(const Napi::CallbackInfo& info);
bool ReadFit(const Napi::CallbackInfo& info);
EdgeArgs ReadEdgeArgs(const Napi::CallbackInfo& info);
ShapeArgs ReadShapeArgs(const Napi::CallbackInfo& info);
RadiusArg ReadRadius(const Napi::Value& value);
// The frames are read one by one while they are validated, during this call.
AnimateArgs ReadAnimateArgs(const Napi::CallbackInfo& info);
PinArgs ReadPinArgs(const Napi::CallbackInfo& info);

Napi::Object ToJs(Napi::Env env, const Result& result);

}  // namespace kv::binding
