/*
 * Turns JSON text into a Scenario, with one small reader per kind of object; the readers share no
 * state and hand back plain values that parseScenario puts together. An absent optional key leaves
 * a default, written here or set by the struct itself. A value of the wrong type makes
 * nlohmann::json throw, and parseScenario rewraps that as std::runtime_error with a "bad scenario"
 * prefix. An unknown name throws std::runtime_error directly and passes through without the
 * prefix. loadScenario adds reading the text from a file.
 */
#include "Scenario.h"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace kv::fake {

namespace {

using nlohmann::json;

// Absent and null both give nullopt, but an empty string is still a value. The contains test comes
// first because operator[] on a const object must not be given a missing key.
std::optional<std::string> text(const json& object, const char* key) {
    if (!object.contains(key) || object[key].is_null()) return std::nullopt;
    return object[key].get<std::string>();
}

// A number, or one of "nan", "inf", "-inf" (JSON has no form for them).
double number(const json& value) {
    if (value.is_string()) {
        // The match is exact, so "NaN" or "1.5" in quotes throws.
        const auto s = value.get<std::string>();
        if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (s == "inf") return std::numeric_limits<double>::infinity();
        if (s == "-inf") return -std::numeric_limits<double>::infinity();
        throw std::runtime_error("not a number: " + s);
    }
    return value.get<double>();
}

// An unknown name throws instead of falling back to float32, so a typing mistake cannot quietly
// change the format under test.
SampleType sampleType(const std::string& name) {
    if (name == "float32") return SampleType::Float32;
    if (name == "int16") return SampleType::Int16;
    if (name == "int32") return SampleType::Int32;
    if (name == "float64") return SampleType::Float64;
    throw std::runtime_error("unknown sample type: " + name);
}

// An empty object gives float32, 48000 Hz, one channel, not interleaved. Those defaults stand in
// for absent keys; a key that is present but null throws.
AudioFormat format(const json& object) {
    AudioFormat result;
    result.sampleType = sampleType(object.value("sampleType", std::string("float32")));
    result.sampleRate = object.value("sampleRate", 48000.0);
    result.channelCount = object.value("channels", 1u);
    result.interleaved = object.value("interleaved", false);
    return result;
}

SignalScript signal(const json& object) {
    SignalScript result;
    if (object.contains("format")) result.format = format(object["format"]);
    // Each field passes its own current value as the fallback, so the struct's initialisers stay
    // the one place for these defaults. A partial "format" differs: its gaps are filled by
    // format(), not from result.format.
    result.buffers = object.value("buffers", result.buffers);
    result.frames = object.value("frames", result.frames);
    result.intervalMs = object.value("intervalMs", result.intervalMs);
    result.frequency = object.value("frequency", result.frequency);
    result.amplitude = object.value("amplitude", result.amplitude);
    return result;
}

// "error" and "text" are read independently, so a step can carry both. Without "text", the keys
// "start", "duration" and "final" are not looked at.
ScriptedResult step(const json& object) {
    ScriptedResult result;
    result.afterBuffers = object.value("afterBuffers", std::size_t{0});
    result.error = text(object, "error");
    if (object.contains("text")) {
        TranscriptionResult transcription;
        const json& runs = object["text"];
        // "hello" becomes one run without confidence. In the list form each run is itself an
        // array: ["hello", 0.9, 1.5, 0.4] gives confidence 0.9, start 1.5 and duration 0.4. An
        // empty list still produces a result, with no runs.
        if (runs.is_string()) {
            transcription.text.push_back({runs.get<std::string>(), std::nullopt});
        } else {
            for (const auto& run : runs) {
                TextRun textRun{run.at(0).get<std::string>(), std::nullopt};
                if (run.size() > 1 && !run[1].is_null()) textRun.confidence = number(run[1]);
                // Start and duration come as a pair: in a run of three elements the third is
                // ignored.
                if (run.size() > 3) {
                    textRun.start = number(run[2]);
                    textRun.duration = number(run[3]);
                }
                transcription.text.push_back(std::move(textRun));
            }
        }
        if (object.contains("start")) transcription.rangeStart = number(object["start"]);
        if (object.contains("duration")) transcription.rangeDuration = number(object["duration"]);
        // A partial result has to say "final": false.
        transcription.isFinal = object.value("final", true);
        result.result = std::move(transcription);
    }
    return result;
}

ChannelScript channel(const json& object) {
    ChannelScript result;
    // A null entry keeps its place in the list with default behaviour, so [null, {...}] scripts
    // just the second channel.
    if (object.is_null()) return result;
    result.assetRequestError = text(object, "assetRequestError");
    result.needsDownload = object.value("needsDownload", false);
    result.downloadError = text(object, "downloadError");
    // Three cases: an absent key keeps the struct's own value, null clears it to nullopt, and an
    // object is read as a format.
    if (object.contains("bestFormat")) {
        result.bestFormat = object["bestFormat"].is_null()
                                ? std::nullopt
                                : std::optional<AudioFormat>(format(object["bestFormat"]));
    }
    result.startError = text(object, "startError");
    result.finalizeError = text(object, "finalizeError");
    if (object.contains("finalizeDelayMs")) result.finalizeDelayMs = object["finalizeDelayMs"];
    for (const auto& s : object.value("steps", json::array())) result.steps.push_back(step(s));
    return result;
}

AuthorizationStatus authorization(const json& value) {
    // A number is cast without a range check, which lets a script use a status that has no name
    // here.
    if (value.is_number()) return static_cast<AuthorizationStatus>(value.get<int>());
    const auto name = value.get<std::string>();
    if (name == "authorized") return AuthorizationStatus::Authorized;
    if (name == "denied") return AuthorizationStatus::Denied;
    if (name == "restricted") return AuthorizationStatus::Restricted;
    if (name == "notDetermined") return AuthorizationStatus::NotDetermined;
    throw std::runtime_error("unknown authorization: " + name);
}

// {"kind": "microphone" | "system", "name", "description", "default"}
AudioDevice device(const json& object) {
    AudioDevice device;
    const auto kind = object.value("kind", "microphone");
    if (kind == "microphone") {
        device.kind = AudioDevice::Kind::Microphone;
    } else if (kind == "system") {
        device.kind = AudioDevice::Kind::System;
    } else {
        throw std::runtime_error("unknown device kind: " + kind);
    }
    // The name is the one required key, and it is read before the description, which falls back to
    // it.
    device.name = object.at("name").get<std::string>();
    device.description = object.value("description", device.name);
    device.isDefault = object.value("default", false);
    return device;
}

}  // namespace

Scenario parseScenario(const std::string& text) {
    try {
        json root = json::parse(text);
        // A document that is just null counts as {}, since value() throws on anything but an
        // object.
        if (root.is_null()) root = json::object();
        Scenario scenario;
        if (root.contains("authorization"))
            scenario.authorization = authorization(root["authorization"]);
        scenario.authorizationDelayMs = root.value("authorizationDelayMs", 0);
        scenario.currentLocale = root.value("currentLocale", scenario.currentLocale);
        if (root.contains("installedLocales")) {
            scenario.installedLocales = root["installedLocales"].get<std::vector<std::string>>();
        }
        if (root.contains("supportedLocales")) {
            scenario.supportedLocales =
                root["supportedLocales"].get<std::map<std::string, std::string>>();
        }
        if (root.contains("unpronounceable")) {
            scenario.unpronounceable = root["unpronounceable"].get<std::vector<std::string>>();
        }
        for (const auto& c : root.value("channels", json::array())) {
            scenario.channels.push_back(channel(c));
        }
        if (root.contains("microphone")) {
            const json& mic = root["microphone"];
            scenario.microphone.signal = signal(mic);
            // Qualified because the parameter named text hides the function of that name.
            scenario.microphone.startError = kv::fake::text(mic, "startError");
            scenario.microphone.startErrorCode = mic.value("startErrorCode", "start-failed");
        }
        if (root.contains("systemAudio")) {
            const json& system = root["systemAudio"];
            auto& script = scenario.systemAudio;
            script.signal = signal(system);
            script.contentError = kv::fake::text(system, "contentError");
            script.displays = system.value("displays", script.displays);
            script.addOutputError = kv::fake::text(system, "addOutputError");
            script.startError = kv::fake::text(system, "startError");
            script.startErrorCode = system.value("startErrorCode", "start-failed");
            script.screenBuffer = system.value("screenBuffer", script.screenBuffer);
        }
        if (root.contains("devices")) {
            // Created before the loop so that "devices": [] gives a list that is present but
            // empty, distinct from an absent key.
            scenario.devices.emplace();
            for (const auto& d : root["devices"]) scenario.devices->push_back(device(d));
        }
        scenario.devicesError = kv::fake::text(root, "devicesError");
        if (root.contains("noiseSuppressorGain")) {
            scenario.noiseSuppressorGain = root["noiseSuppressorGain"].get<float>();
        }
        return scenario;
    } catch (const json::exception& error) {
        throw std::runtime_error(std::string("bad scenario: ") + error.what());
    }
}

Scenario loadScenario(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read scenario " + path);
    // An empty file leaves an empty string, which is not valid JSON, so it ends in the "bad
    // scenario" error.
    std::ostringstream contents;
    contents << file.rdbuf();
    return parseScenario(contents.str());
}

}  // namespace kv::fake
