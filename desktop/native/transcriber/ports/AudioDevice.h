#pragma once

#include <string>

namespace kv {

// A device the user may choose to record from.
struct AudioDevice {
    enum class Kind {
        Microphone,  // an input
        System,      // an output, whose audio is what the computer plays
    };
    Kind kind = Kind::Microphone;
    // The platform's own name for it, as a run is told to use it (Platform::microphoneDevice,
    // Platform::systemAudioDevice); stable while the device exists.
    std::string name;
    // The name people know it by.
    std::string description;
    // Whether it is the device a run without a choice records from.
    bool isDefault = false;
};

}  // namespace kv
