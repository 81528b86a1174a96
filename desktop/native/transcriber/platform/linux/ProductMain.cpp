// KestravaTranscriber on Linux: the run sequence over PulseAudio capture and pocketsphinx.
#include <memory>

#include "Aec3EchoCanceller.h"
#include "ApmNoiseSuppressor.h"
#include "PulseAudioServices.h"
#include "SphinxRecognizer.h"
#include "run/Main.h"

int main(int argc, char** argv) {
    // The run sequence ends the process itself, so these live until then.
    kv::LinuxAuthorization authorization;
    kv::SphinxRecognizer recognizer;
    kv::PulseSystemAudioService systemAudio;
    kv::Platform platform{authorization, recognizer,
                          [] { return std::make_unique<kv::PulseMicrophoneEngine>(); },
                          systemAudio};
    platform.makeEchoCanceller = &kv::Aec3EchoCanceller::make;
    platform.makeNoiseSuppressor = &kv::ApmNoiseSuppressor::make;
    return kv::KestravaTranscriber::main(argc, argv, platform);
}
