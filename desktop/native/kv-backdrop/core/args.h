// Plain argument records: what the binding read from JavaScript, with the conversions each export
// asks for already applied. The core never sees a JavaScript value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace kv {

// Reads an export's arguments when the export reaches its "args" step; may throw (a getter of the
// caller's object that throws, a failing Node-API call).
template <class T>
using ArgsReader = std::function<T()>;

// What an ArgsReader throws when the host's side failed: the host's own error, which setTint and
// setGlassFit hand back to the host unchanged.
struct HostError {
    std::exception_ptr error;
};

// The first argument of a window export.
struct HandleArg {
    bool isBuffer = false;  // a Node Buffer (not merely some typed array)
    size_t length = 0;
    uint64_t address = 0;  // the first 8 bytes in native byte order, when length >= 8
};

// r, g, b, a after number coercion; nullopt when the property is missing.
struct ColourArg {
    std::optional<double> r, g, b, a;
};

struct MaterialArgs {
    std::optional<std::string> kind;      // converted to a string when given
    std::optional<std::string> material;  // converted to a string when given
    std::optional<ColourArg> glassTint;   // only when `glassTint` is an object
};

// Each number is present only when it was of type number and finite.
struct EdgeStyleArg {
    std::optional<double> light, dark, glow, glowRadius, glowOffset;
};

struct EdgeArgs {
    bool isObject = false;
    std::optional<double> opacity;
    std::optional<double> ms, delayMs, from;
    std::optional<EdgeStyleArg> style;  // only when `style` is an object
};

// One radius value: a number, a string, or any other type.
struct OneRadiusArg {
    enum class Type { kNumber, kString, kOther };
    Type type = Type::kOther;
    double number = 0;
    std::string text;
};

struct RadiusArg {
    enum class Type { kNullish, kCorners, kOne };
    Type type = Type::kNullish;
    OneRadiusArg one;
    // tl, tr, bl, br; set when the property exists, even with the value undefined.
    std::array<std::optional<OneRadiusArg>, 4> corners;
    // When set, corner i is read from the caller's object only when the parse reaches it (in place
    // of `corners`), so a corner after a bad one is never read.
    std::function<std::optional<OneRadiusArg>(std::size_t)> readCorner;
};

struct ShapeArgs {
    bool isObject = false;
    // Present properties after JavaScript number conversion (undefined gives NaN).
    std::optional<double> x, y, w, h;
    std::optional<RadiusArg> radius;   // set when the shape has a `radius` property
    std::optional<std::string> units;  // options.units converted to a string
    // When set, `radius` and then `units` are read from the caller's objects only when the export
    // reaches them: after x, y, w and h have passed their checks, and after the radius parsed.
    std::function<void(ShapeArgs&)> readRadius, readUnits;
};

}  // namespace kv
