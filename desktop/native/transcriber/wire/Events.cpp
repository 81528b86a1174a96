/*
 * Builds the outgoing events as sets of named values, ready for emit. The helpers in the unnamed
 * namespace stack: error adds the code, survived adds a false fatal, and degradedBy adds what the
 * run has lost. A builder starts from the layer that fits and puts its own keys on top. Nothing is
 * sent or remembered here, so the order of calls is the caller's concern.
 */
#include "Events.h"

namespace kv::events {

namespace {

Event status(const char* word) {
    return statusEvent(word);
}

// Sets no fatal key; a builder that needs one goes through survived.
Event error(const std::string& text, const std::string& code) {
    Event event = errorEvent(text);
    event["code"] = code;
    return event;
}

Event survived(const std::string& text, const std::string& code) {
    Event event = error(text, code);
    event["fatal"] = false;
    return event;
}

Event degradedBy(const std::string& text, const std::string& code, const std::string& degraded) {
    Event event = survived(text, code);
    event["degraded"] = degraded;
    return event;
}

}  // namespace

Event speechAuthorized() {
    return status("speech-authorized");
}

Event speechDenied() {
    return status("speech-denied");
}

Event locale(const std::string& resolved, const std::string& requested) {
    Event event = status("locale");
    event["locale"] = resolved;
    event["requested"] = requested;
    return event;
}

Event downloadingModel(const std::string& speaker) {
    Event event = status("downloading-model");
    event["channel"] = speaker;
    return event;
}

Event listening(bool system) {
    Event event = status("listening");
    event["system"] = system;
    return event;
}

Event audioDumpCapped(std::int64_t bytes) {
    Event event = status("audio-dump-capped");
    event["bytes"] = bytes;
    return event;
}

Event audioDump(double startOffset, std::int64_t sampleRate) {
    Event event = status("audio-dump");
    event["startOffset"] = startOffset;
    event["sampleRate"] = sampleRate;
    return event;
}

// The gap has to be finite, or serializeEvent rejects the event and emit writes nothing.
Event captureResumed(const std::string& speaker, double gapSeconds) {
    Event event = status("capture-resumed");
    event["channel"] = speaker;
    event["gap"] = gapSeconds;
    return event;
}

Event stopped() {
    return status("stopped");
}

Event speechNotAuthorized() {
    return error("speech-not-authorized", "speech-not-authorized");
}

Event startFailed(const std::string& description, const std::string& code) {
    return error(description, code);
}

// The option stands both in the text and alone under its own key, so a reader need not take the
// text apart: "--x" gives "unknown-option: --x" beside a code that stays the same.
Event unknownOption(const std::string& option) {
    Event event = survived("unknown-option: " + option, "unknown-option");
    event["option"] = option;
    return event;
}

// Text and code are fixed, and what varies goes into path and reason, so equal failures can be
// grouped by either.
Event dumpOpenFailed(const std::string& path, const std::string& reason) {
    Event event = degradedBy("audio-dump-open-failed", "dump-open-failed", "no-diarization");
    event["path"] = path;
    event["reason"] = reason;
    return event;
}

Event dumpWriteFailed(std::int64_t bytes, const std::string& reason) {
    Event event = degradedBy("audio-dump-write-failed", "dump-write-failed", "no-diarization");
    event["bytes"] = bytes;
    event["reason"] = reason;
    return event;
}

// The code is the caller's, but degraded is the same word as in systemAudioUnavailable, so a
// reader can treat the loss alike in both cases.
Event systemAudioFailed(const std::string& description, const std::string& code) {
    return degradedBy("system-audio-failed: " + description, code, "no-system-audio");
}

Event systemAudioUnavailable() {
    return degradedBy("system-audio-unavailable", "system-audio-unavailable", "no-system-audio");
}

// What is lost is passed in here, while the other degraded events in this namespace fix it
// themselves.
Event captureInterrupted(const std::string& speaker, const std::string& description,
                         const std::string& degraded) {
    Event event =
        degradedBy("capture-interrupted: " + description, "capture-interrupted", degraded);
    event["channel"] = speaker;
    return event;
}

Event noDisplayForSystemAudio() {
    return error("no-display-for-system-audio", "no-display");
}

Event recognitionFailed(const std::string& speaker, const std::string& description) {
    Event event = survived(description, "recognition-failed");
    event["channel"] = speaker;
    return event;
}

Event vocabularyUnreadable(const std::string& path, const std::string& reason) {
    Event event = survived("vocabulary-unreadable", "vocabulary-unreadable");
    event["path"] = path;
    event["reason"] = reason;
    return event;
}

// Taken by value so that a caller's temporary list can be moved into the event instead of copied.
Event vocabularyEntriesSkipped(std::vector<std::string> entries) {
    Event event = survived("vocabulary-entries-skipped", "vocabulary-entries-skipped");
    event["entries"] = std::move(entries);
    return event;
}

// One NaN or infinite level costs the whole envelope, since serializeEvent rejects the event
// rather than the value.
Event envelope(const std::string& meter, double t0, std::vector<double> levels) {
    // The literal is wrapped because a bare pointer can convert to bool, which is also a possible
    // event value.
    return {{"type", std::string("env")}, {"channel", meter}, {"t0", t0}, {"e", std::move(levels)}};
}

Event device(const std::string& kind, const std::string& name, const std::string& description,
             bool isDefault) {
    return {{"type", std::string("device")},
            {"kind", kind},
            {"name", name},
            {"description", description},
            {"default", isDefault}};
}

}  // namespace kv::events
