#pragma once

#include <vector>

#include "ports/EchoCancellerEngine.h"

namespace kv {

// The echo canceller a run uses, from the platform's offers and the user's setting (the
// environment's KV_ECHO_CANCEL; nullptr when unset): "0", "off" or "none" turn cancelling off;
// an offer's name picks that one; anything else, or no setting, picks the platform's default
// (its first offer). nullptr for none.
EchoCancellerFactory chooseEchoCanceller(const std::vector<EchoCancellerOffer>& offers,
                                         const char* setting);

}  // namespace kv
