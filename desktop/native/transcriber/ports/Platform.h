#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioDevice.h"
#include "Authorization.h"
#include "EchoCancellerEngine.h"
#include "Locale.h"
#include "MicrophoneEngine.h"
#include "NoiseSuppressor.h"
#include "Recognizer.h"
#include "SystemAudioService.h"
#include "audio/AudioConverter.h"

namespace kv {

// The platform services one run uses. The services must outlive the process's run (the run
// sequence never returns; it ends the process).
struct Platform {
    Authorization& authorization;
    Recognizer& recognizer;
    // A new engine on the chosen input device (microphoneDevice); called once per normal run.
    std::function<std::unique_ptr<MicrophoneEngine>()> makeMicrophoneEngine;
    // Its streams capture the chosen output device (systemAudioDevice).
    SystemAudioService& systemAudio;
    std::function<Locale()> currentLocale = &Locale::current;
    ConverterFactory makeConverter = &makeAudioConverter;
    // The loudspeaker echo cancellers for the microphone, the default first; none by default.
    std::vector<EchoCancellerOffer> echoCancellers = {};
    // Each channel's noise suppressor in front of its recogniser; none by default.
    NoiseSuppressorFactory makeNoiseSuppressor = nullptr;
    // The devices a run records from, by AudioDevice::name; absent: the default device, followed
    // when the user switches it. Set before the engine or the stream is made. A named device that
    // does not exist fails the start (PlatformError codes "no-microphone",
    // "no-system-audio-device"); one that goes away mid-run is an interruption until it is back.
    std::optional<std::string> microphoneDevice = std::nullopt;
    std::optional<std::string> systemAudioDevice = std::nullopt;
    // The devices the user may choose from, defaults marked; throws PlatformError (code
    // "server-unreachable" when the audio service cannot be reached). None: no choice offered.
    std::function<std::vector<AudioDevice>()> listDevices = nullptr;
};

}  // namespace kv
