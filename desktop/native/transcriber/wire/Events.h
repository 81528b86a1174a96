// Every event the transcriber writes, built in one place so that its keys, codes and channel names
// cannot drift between the sites that send it. Each error carries a stable `code` beside its free
// text; `channel` names the speaker ("Me", "others") everywhere except on "env", where it names the
// meter ("mic", "far").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/Wire.h"

namespace kv::events {

// Status events.
Event speechAuthorized();
Event speechDenied();
Event locale(const std::string& resolved, const std::string& requested);
Event downloadingModel(const std::string& speaker);
Event listening(bool system);
Event audioDumpCapped(std::int64_t bytes);
Event audioDump(double startOffset, std::int64_t sampleRate);
Event captureResumed(const std::string& speaker, double gapSeconds);
Event stopped();

// Errors that end the run (no `fatal` key; the exit follows).
Event speechNotAuthorized();
// A failure while starting the "Me" channel or the microphone: `code` says which kind.
Event startFailed(const std::string& description, const std::string& code);

// Errors the run survives (`fatal` false).
Event unknownOption(const std::string& option);
Event dumpOpenFailed(const std::string& path, const std::string& reason);
Event dumpWriteFailed(std::int64_t bytes, const std::string& reason);
Event systemAudioFailed(const std::string& description, const std::string& code);
Event systemAudioUnavailable();
Event captureInterrupted(const std::string& speaker, const std::string& description,
                         const std::string& degraded);
Event noDisplayForSystemAudio();
Event recognitionFailed(const std::string& speaker, const std::string& description);
// The host's vocabulary file could not be read: the run goes on without it.
Event vocabularyUnreadable(const std::string& path, const std::string& reason);
// Entries of the vocabulary no pronunciation can be made for, as the file gives them.
Event vocabularyEntriesSkipped(std::vector<std::string> entries);

// Other events.
Event envelope(const std::string& meter, double t0, std::vector<double> levels);
Event device(const std::string& kind, const std::string& name, const std::string& description,
             bool isDefault);

}  // namespace kv::events
