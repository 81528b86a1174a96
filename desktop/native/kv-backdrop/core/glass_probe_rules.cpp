/*
 * Decides by name and type encoding which methods the glass probe reports, which it may send and
 * how the answer is read. ProbeMethods filters by name first, cuts the return type out of the
 * method encoding, sets action methods aside and then picks a call. The functions keep no state
 * and work on text alone.
 */
#include "core/glass_probe_rules.h"

#include <algorithm>

namespace kv {

// The match is case-sensitive, and fragments such as "ctive" lack their first letter so that both
// "isActive" and "activeState" pass. The setter test is a bare prefix, so "settledState" is
// dropped too.
bool IsProbedMethodName(std::string_view name) {
    if (name.find(':') != std::string_view::npos) return false;
    if (name.starts_with("set") || name.starts_with("_set")) return false;
    return std::any_of(kProbeNameFragments.begin(), kProbeNameFragments.end(),
                       [&](std::string_view f) { return name.find(f) != std::string_view::npos; });
}

// A bare prefix test that leans towards not calling: "_updateKey" counts as an action, and so does
// "additionalKey" because of "add".
bool IsActionMethodName(std::string_view name) {
    if (name.starts_with('_')) name.remove_prefix(1);
    return std::any_of(kProbeActionVerbs.begin(), kProbeActionVerbs.end(),
                       [&](std::string_view verb) { return name.starts_with(verb); });
}

// Only the first character counts; anything not listed, such as "f", "@", "v" or "{", is not
// called.
ProbeCall ProbeCallFor(std::string_view returnType) {
    if (returnType.empty()) return ProbeCall::NotCallable;
    switch (returnType.front()) {
        case 'B':
        case 'I':
            return ProbeCall::Unsigned32;
        case 'L':
        case 'Q':
            return ProbeCall::Unsigned64;
        case 'c':
        case 'i':
            return ProbeCall::Signed32;
        case 'l':
        case 'q':
            return ProbeCall::Signed64;
        case 'd':
            return ProbeCall::Double;
        default:
            return ProbeCall::NotCallable;
    }
}

std::string ProbeReturnType(std::string_view encoding) {
    // Keeps 31 characters, since the last byte of such a buffer belongs to the terminator.
    return std::string(encoding.substr(0, kProbeReturnTypeBytes - 1));
}

// The type ends at the first digit outside brackets, where the frame size starts. Digits inside
// brackets belong to the type, so "[4i]8@0:4" gives "[4i]".
std::string MethodReturnType(std::string_view types) {
    std::size_t end = 0;
    int nesting = 0;
    while (end < types.size()) {
        const char c = types[end];
        if (c == '{' || c == '(' || c == '[') ++nesting;
        if (c == '}' || c == ')' || c == ']') --nesting;
        if (nesting == 0 && c >= '0' && c <= '9') break;
        ++end;
    }
    return std::string(types.substr(0, end));
}

// The lead byte gives the length of each sequence, so a two-byte letter counts as one character.
// The min keeps a sequence cut off at the end from running past the text.
std::string CutProbeText(std::string_view text) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size() && chars < kProbeMaxInputChars) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t width = lead < 0x80    ? 1
                            : lead >= 0xF0 ? 4
                            : lead >= 0xE0 ? 3
                            : lead >= 0xC0 ? 2
                                           : 1;
        i = std::min(text.size(), i + width);
        ++chars;
    }
    return std::string(text.substr(0, i));
}

}  // namespace kv
