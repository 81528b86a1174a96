#pragma once
// The fixed lists and limits of the glass diagnostics, and the name and type rules built on them.
// The probes reach private classes by name only, so these rules decide what is read and what is
// never called.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// A method is reported only when its name holds one of these.
inline constexpr std::array<std::string_view, 13> kProbeNameFragments = {
    "ctive", "Key",   "key",  "ubdue", "tate",    "ariant",  "crim",
    "tyle",  "mphas", "ocus", "ibran", "ontrast", "ighlight"};

// A reported method starting with one of these (after one leading "_") changes state: never call.
inline constexpr std::array<std::string_view, 20> kProbeActionVerbs = {
    "update", "invalidate", "reset", "perform", "make",  "become", "resign",
    "remove", "add",        "apply", "commit",  "begin", "end",    "clear",
    "reload", "layout",     "draw",  "display", "setup", "tear"};

inline constexpr std::array<std::string_view, 3> kProbeExtraLayerKeys = {"enabled", "scale",
                                                                         "groupName"};

inline constexpr int kProbeMaxLayerDepth = 4;
inline constexpr uint32_t kProbeMaxLayerCounter = 40;  // the walk stops once the count passes it
inline constexpr std::size_t kProbeMaxSubviews = 9;
inline constexpr std::size_t kProbeMaxInputChars = 80;
inline constexpr std::size_t kProbeReturnTypeBytes = 32;
inline constexpr int kCollectBackdropsMaxDepth = 10;

inline constexpr std::string_view kBackdropLayerClass = "CABackdropLayer";
inline constexpr std::string_view kSDFLayerClass = "CASDFLayer";

// A zero-argument getter worth reporting: no ":" in the name, not a setter, holds a fragment.
bool IsProbedMethodName(std::string_view name);

// The name (without one leading "_") starts with an action verb.
bool IsActionMethodName(std::string_view name);

enum class ProbeCall { Unsigned32, Unsigned64, Signed32, Signed64, Double, NotCallable };

// How a getter with this return type encoding is called, by its first character.
ProbeCall ProbeCallFor(std::string_view returnType);

// The return type encoding as read into a 32-byte buffer.
std::string ProbeReturnType(std::string_view encoding);

// The return type of a method type encoding ("c16@0:8" gives "c"), as method_getReturnType does.
std::string MethodReturnType(std::string_view types);

// The first 80 characters of a description (UTF-8 sequences are kept whole).
std::string CutProbeText(std::string_view text);

}  // namespace kv
