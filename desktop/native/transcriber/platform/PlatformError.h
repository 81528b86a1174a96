#pragma once

#include <stdexcept>
#include <string>

namespace kv {

// Every platform operation that "may fail" throws this; what() is the failure's description, shown
// to the host as free text.
class PlatformError : public std::runtime_error {
  public:
    explicit PlatformError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace kv
