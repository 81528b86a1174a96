// The plain result record every export builds; the binding turns it into a JavaScript object with
// its keys in insertion order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kv {

struct Result;
using ResultRef = std::shared_ptr<Result>;
using ResultValue = std::variant<bool, double, std::string, std::vector<std::string>, ResultRef,
                                 std::vector<ResultRef>>;

struct Result {
    Result() { entries.reserve(16); }
    std::vector<std::pair<std::string, ResultValue>> entries;

    // Overwrites a key in place (it keeps its position) or appends it.
    void Set(std::string_view key, ResultValue value);
    const ResultValue* Get(std::string_view key) const;
    bool Has(std::string_view key) const { return Get(key) != nullptr; }
    bool Ok() const;
};

void SetB(Result& result, std::string_view key, bool value);
void SetN(Result& result, std::string_view key, double value);
// An absent text (a nil string) is stored as the empty string.
void SetS(Result& result, std::string_view key, std::optional<std::string> value);

// A fresh failed result: ok false, failedStep, reason (a nil reason reads "(none)").
Result FailNew(const std::string& step, const std::optional<std::string>& reason);
// Marks an existing result as failed, keeping the keys already set.
void Fail(Result& result, const std::string& step, const std::string& reason);

}  // namespace kv
