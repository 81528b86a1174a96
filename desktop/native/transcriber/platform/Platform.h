#pragma once

#include <functional>
#include <memory>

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
    // A new engine on the default input device; called once per normal run.
    std::function<std::unique_ptr<MicrophoneEngine>()> makeMicrophoneEngine;
    SystemAudioService& systemAudio;
    std::function<Locale()> currentLocale = &Locale::current;
    ConverterFactory makeConverter = &makeAudioConverter;
    // The loudspeaker echo canceller for the microphone; none by default.
    EchoCancellerFactory makeEchoCanceller = nullptr;
    // Each channel's noise suppressor in front of its recogniser; none by default.
    NoiseSuppressorFactory makeNoiseSuppressor = nullptr;
};

}  // namespace kv
