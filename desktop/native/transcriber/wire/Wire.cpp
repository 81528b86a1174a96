/*
 * Serializes events to JSON and writes each as one line to the current output descriptor. An event
 * with a non-finite number or invalid UTF-8 yields no text, and emit drops it silently. A
 * process-wide mutex keeps lines from different threads apart.
 */
#include "Wire.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>

namespace kv {

namespace {

std::atomic<int> outputDescriptor{STDOUT_FILENO};

struct ToJson {
    nlohmann::json& out;
    bool& finite;
    void operator()(const std::string& v) const { out = v; }
    void operator()(bool v) const { out = v; }
    void operator()(std::int64_t v) const { out = v; }
    void operator()(double v) const {
        // The JSON library would write NaN or infinity as null, so they are noted here; once
        // false, the flag stays false for the whole event.
        finite = finite && std::isfinite(v);
        out = v;
    }
    void operator()(const std::vector<double>& values) const {
        out = nlohmann::json::array();
        for (double v : values) {
            finite = finite && std::isfinite(v);
            out.push_back(v);
        }
    }
    void operator()(const std::vector<std::string>& values) const { out = values; }
};

}  // namespace

std::mutex& emitLock() {
    static std::mutex lock;
    return lock;
}

std::optional<std::string> serializeEvent(const Event& event) {
    nlohmann::json object = nlohmann::json::object();
    bool finite = true;
    for (const auto& [key, value] : event) {
        nlohmann::json& slot = object[key];
        std::visit(ToJson{slot, finite}, value);
    }
    if (!finite) return std::nullopt;
    try {
        // Compact output escapes line breaks inside strings, so the newline emit appends is the
        // only one in the line.
        return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // text that is not valid UTF-8
    }
}

void emit(const Event& event) {
    auto text = serializeEvent(event);
    if (!text) return;
    text->push_back('\n');
    // Held over the whole loop so that no other event lands inside a partly written line. The
    // mutex is not recursive: a thread that holds emitLock() must not call emit.
    std::lock_guard guard(emitLock());
    const int fd = outputDescriptor.load();
    const char* data = text->data();
    std::size_t left = text->size();
    // Normally one write; a partial write (interrupted, or a full pipe under some hosts) finishes
    // the line rather than leave it torn. Failures, EPIPE included, are ignored.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Takes no lock: emit loads the descriptor once per event, so a line already under way finishes on
// the old one.
void setEmitDescriptor(int fd) {
    outputDescriptor.store(fd);
}

Event statusEvent(const std::string& status) {
    return {{"type", std::string("status")}, {"status", status}};
}

Event errorEvent(const std::string& error) {
    return {{"type", std::string("error")}, {"error", error}};
}

Event degradedError(const std::string& error, const std::string& degraded) {
    Event event = errorEvent(error);
    event["degraded"] = degraded;
    event["fatal"] = false;
    return event;
}

}  // namespace kv
