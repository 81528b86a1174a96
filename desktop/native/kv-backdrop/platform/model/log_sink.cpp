/*
 * Writes each line to the system log, then keeps it in a mutex-guarded list that readers get as a
 * copy.
 */
#include "platform/model/log_sink.h"

#include <syslog.h>

#include <mutex>

namespace kv::model {
namespace {

std::mutex g_logMutex;
std::vector<std::string> g_logLines;

}  // namespace

void LogLine(std::string_view line) {
    std::string text(line);
    // The "%s" keeps percent signs in the text from acting as conversions.
    syslog(LOG_NOTICE, "%s", text.c_str());
    std::lock_guard lock(g_logMutex);
    g_logLines.push_back(std::move(text));
}

std::vector<std::string> LoggedLines() {
    std::lock_guard lock(g_logMutex);
    return g_logLines;
}

void ClearLoggedLines() {
    std::lock_guard lock(g_logMutex);
    g_logLines.clear();
}

}  // namespace kv::model
