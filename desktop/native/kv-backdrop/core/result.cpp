/*
 * Keeps an export's answer as a list of keys and values in insertion order, searched linearly. The
 * setters and both failure helpers go through Set, so a key occurs once however often it is
 * written.
 */
#include "core/result.h"

namespace kv {

void Result::Set(std::string_view key, ResultValue value) {
    for (auto& [k, v] : entries) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    entries.emplace_back(key, std::move(value));
}

// The pointer is into the vector, so a later Set that appends may invalidate it.
const ResultValue* Result::Get(std::string_view key) const {
    for (const auto& [k, v] : entries) {
        if (k == key) return &v;
    }
    return nullptr;
}

// A missing "ok" or one that is not a bool counts as failure; std::get would throw on another
// type.
bool Result::Ok() const {
    const auto* ok = Get("ok");
    return ok != nullptr && std::holds_alternative<bool>(*ok) && std::get<bool>(*ok);
}

void SetB(Result& result, std::string_view key, bool value) {
    result.Set(key, value);
}

void SetN(Result& result, std::string_view key, double value) {
    result.Set(key, value);
}

void SetS(Result& result, std::string_view key, std::optional<std::string> value) {
    result.Set(key, std::move(value).value_or(std::string()));
}

Result FailNew(const std::string& step, const std::optional<std::string>& reason) {
    Result result;
    SetB(result, "ok", false);
    SetS(result, "failedStep", step);
    SetS(result, "reason", reason.value_or("(none)"));
    return result;
}

void Fail(Result& result, const std::string& step, const std::string& reason) {
    SetB(result, "ok", false);
    SetS(result, "failedStep", step);
    SetS(result, "reason", reason);
}

}  // namespace kv
