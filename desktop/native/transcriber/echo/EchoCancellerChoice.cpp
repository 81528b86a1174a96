#include "EchoCancellerChoice.h"

#include <algorithm>
#include <string_view>

namespace kv {

EchoCancellerFactory chooseEchoCanceller(const std::vector<EchoCancellerOffer>& offers,
                                         const char* setting) {
    const std::string_view wanted = setting ? setting : "";
    if (wanted == "0" || wanted == "off" || wanted == "none" || offers.empty()) return nullptr;
    const auto named = std::find_if(offers.begin(), offers.end(),
                                    [&](const EchoCancellerOffer& o) { return o.name == wanted; });
    // A name this platform does not offer (another platform's, or a typing error) still gets
    // the echo cancelled.
    return named != offers.end() ? named->make : offers.front().make;
}

}  // namespace kv
