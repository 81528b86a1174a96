#pragma once

#include <stdexcept>
#include <string>

namespace kv {

// Every platform operation that "may fail" throws this; what() is the failure's description, shown
// to the host as free text, and code() the stable word a host program acts on.
class PlatformError : public std::runtime_error {
  public:
    explicit PlatformError(const std::string& description, std::string code = "start-failed")
        : std::runtime_error(description), code_(std::move(code)) {}

    const std::string& code() const { return code_; }

  private:
    std::string code_;
};

}  // namespace kv
