#pragma once

#include <gtest/gtest.h>

#include "engines/sphinx/SpeechModels.h"

namespace kv {

// The installed en-US model the decoder tests run on; a test without it fails and says what to
// install.
inline SpeechModel model() {
    auto found = findSpeechModel(defaultModelRoots(), "en-US");
    if (!found) ADD_FAILURE() << missingModelDescription("en-US");
    return found.value_or(SpeechModel{});
}

}  // namespace kv
