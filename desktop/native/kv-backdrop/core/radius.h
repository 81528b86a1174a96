// The radius grammar shared by setShape and key-frame animation: points, "50%" strings and
// per-corner objects collapsed to one uniform radius.
#pragma once

#include <string>
#include <string_view>

#include "core/args.h"

namespace kv {

struct RadiusSpec {
    double value = 0;  // points, or a percentage of the shorter side when isPercent
    bool isPercent = false;
    bool collapsed = false;
    std::string note;
};

bool ParseOneRadius(const OneRadiusArg& arg, double& value, bool& isPercent, std::string& error);
// The string form alone ("50%"); no platform or JavaScript involved.
bool ParsePercentText(std::string_view text, double& value, std::string& error);
bool ParseRadius(const RadiusArg& arg, RadiusSpec& parsed, std::string& error);

// The radius a shape may have: min(radius, min(w, h) / 2) when positive, else 0 (NaN too).
double ClampRadius(double radius, double w, double h);
// A parsed radius in points for a w x h shape, clamped.
double RadiusPoints(const RadiusSpec& parsed, double w, double h);

}  // namespace kv
