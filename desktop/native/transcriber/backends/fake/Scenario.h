#pragma once

#include <string>

#include "FakePlatform.h"

namespace kv::fake {

// Reads a scenario from JSON text; throws std::runtime_error on malformed input. The keys and
// defaults are listed in the transcriber's README.
Scenario parseScenario(const std::string& json);
Scenario loadScenario(const std::string& path);

}  // namespace kv::fake
