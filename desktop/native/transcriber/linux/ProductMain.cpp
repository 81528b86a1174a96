// KestravaTranscriber on Linux: the run sequence over PulseAudio capture and pocketsphinx.
#include <memory>

#include "backends/pulse/PulseAudioServices.h"
#include "engines/sphinx/SphinxRecognizer.h"
#include "engines/webrtc/Aec3EchoCanceller.h"
#include "engines/webrtc/ApmNoiseSuppressor.h"
#include "run/Main.h"

int main(int argc, char** argv) {
    kv::routePulseLogging();
    // The run sequence ends the process itself, so these live until then.
    kv::LinuxAuthorization authorization;
    kv::SphinxRecognizer recognizer;
    kv::Platform* chosen = nullptr;  // the run's choice of devices, read when a capture is made
    kv::PulseSystemAudioService systemAudio([&chosen] { return chosen->systemAudioDevice; });
    kv::Platform platform{
        authorization, recognizer,
        [&chosen] { return std::make_unique<kv::PulseMicrophoneEngine>(chosen->microphoneDevice); },
        systemAudio};
    chosen = &platform;
    platform.listDevices = &kv::listPulseDevices;
    // The older WebRTC module (webrtc-audio-processing 0.3) cannot join this table: its symbols are
    // AEC3's too, and one process holds one of them (kv_echo_cost_webrtc03 measures it).
    platform.echoCancellers = {{"aec3", &kv::Aec3EchoCanceller::make}};
    platform.makeNoiseSuppressor = &kv::ApmNoiseSuppressor::make;
    return kv::KestravaTranscriber::main(argc, argv, platform);
}
