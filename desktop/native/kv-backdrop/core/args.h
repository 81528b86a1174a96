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

// What an ArgsReader (or a reader it left for later) throws when the host's side failed: the
// host's own error, which setTint and setGlassFit hand back to the host unchanged, and its message,
// which the other exports report as their reason.
struct HostError {
    std::exception_ptr error;
    std::string message;  // empty when the host's error has none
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

// `easing` as found on a frame object. Element types of an array are reported without conversion:
// an element that is not a JavaScript number is nullopt.
struct EasingArg {
    enum class Kind { Absent, Name, List, Other };
    Kind kind = Kind::Absent;
    std::string name;
    std::size_t listLength = 0;
    std::array<std::optional<double>, 4> listHead{};
};

// One element of `frames` as the binding read it. Numbers went through the JavaScript number
// conversion; nullopt means the property does not exist (a property holding undefined is NaN).
struct FrameArgs {
    bool isObject = false;
    std::optional<double> at, x, y, w, h;
    std::optional<RadiusArg> radius;
    EasingArg easing;
};

// The parts of a frame, in the order they are read and checked.
enum class FramePart { kAt, kBox, kRadius, kEasing };
// Frames are read one at a time, and each frame part by part, so that a bad frame or part stops
// the walk before anything after it is touched. Fills `part` of frame `index` into `frame`; kAt
// comes first and also tells whether the element is an object.
using FrameReader = std::function<void(uint32_t index, FramePart part, FrameArgs& frame)>;

// The options of animateShape as the binding read them; frames are read when validated.
struct AnimateArgs {
    bool isObject = false;  // at least two arguments, the second an object
    std::optional<double> ms;
    bool framesIsArray = false;
    uint32_t frameCount = 0;
    FrameReader readFrame;
};

// pinGlassLook's opacity and hold.
struct PinArgs {
    std::optional<double> opacity;  // only when the argument is a number
    std::optional<bool> hold;       // only when the argument is a boolean
};

}  // namespace kv
