/*
 * Lets a test read back what the program emits. The emit descriptor points at an in-memory file
 * while the object lives and returns to standard output afterwards, so two captures must not
 * overlap. Reading starts from the beginning each time and consumes nothing.
 */
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "wire/Wire.h"

namespace kv::testing {

// Redirects emit into an anonymous file for the life of the object; every line read back must be
// one JSON object.
class EventCapture {
  public:
    EventCapture() : fd_(::memfd_create("events", MFD_CLOEXEC)) { setEmitDescriptor(fd_); }
    ~EventCapture() {
        setEmitDescriptor(STDOUT_FILENO);
        ::close(fd_);
    }
    // The object owns its descriptor; a copy would close it twice.
    EventCapture(const EventCapture&) = delete;
    EventCapture& operator=(const EventCapture&) = delete;

    std::string text() const {
        std::string all;
        char chunk[4096];
        off_t at = 0;
        for (;;) {
            // pread takes its own offset and leaves the shared file position alone, so reading
            // does not move the place where the next line is written.
            const ssize_t got = ::pread(fd_, chunk, sizeof chunk, at);
            if (got <= 0) break;
            all.append(chunk, static_cast<std::size_t>(got));
            at += got;
        }
        return all;
    }

    // Throws on a line that is incomplete or not JSON, so wait for pending writes first.
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> parsed;
        const std::string all = text();
        std::size_t begin = 0;
        while (begin < all.size()) {
            const std::size_t end = all.find('\n', begin);
            if (end == std::string::npos) throw std::runtime_error("unterminated line");
            parsed.push_back(nlohmann::json::parse(all.substr(begin, end - begin)));
            begin = end + 1;
        }
        return parsed;
    }

    // The events whose "type" is `type`.
    std::vector<nlohmann::json> ofType(const std::string& type) const {
        std::vector<nlohmann::json> found;
        for (auto& event : events()) {
            if (event["type"] == type) found.push_back(event);
        }
        return found;
    }

  private:
    int fd_;
};

}  // namespace kv::testing
