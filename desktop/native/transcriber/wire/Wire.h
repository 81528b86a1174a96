#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kv {

using EventValue = std::variant<std::string, bool, std::int64_t, double, std::vector<double>,
                                std::vector<std::string>>;
// One event: every event has "type". Key order carries no meaning.
using Event = std::map<std::string, EventValue>;

// The lock that serialises lines on standard output; always the innermost lock.
std::mutex& emitLock();

// Compact one-line JSON, or nothing when the event holds a non-finite number or text that is not
// valid UTF-8.
std::optional<std::string> serializeEvent(const Event& event);

// Writes the event as one line with one write under emitLock. Safe from any thread; never fails
// towards the caller: an unserialisable event and a failed write are both ignored.
void emit(const Event& event);

// Where emit writes; standard output unless a test redirects it.
void setEmitDescriptor(int fd);

Event statusEvent(const std::string& status);
Event errorEvent(const std::string& error);
// An error the run survives: `degraded` names what it loses, `fatal` is false.
Event degradedError(const std::string& error, const std::string& degraded);

}  // namespace kv
