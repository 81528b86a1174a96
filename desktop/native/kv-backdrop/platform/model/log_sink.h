#pragma once
// Where the addon's log lines go: the system log, and a record that tests read.

#include <string>
#include <string_view>
#include <vector>

namespace kv::model {

// Any thread.
void LogLine(std::string_view line);
std::vector<std::string> LoggedLines();
void ClearLoggedLines();

}  // namespace kv::model
