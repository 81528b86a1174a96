/*
 * Turns a caller's radius, a number of points, a percent string or an object of corners, into one
 * uniform radius and fits it to a shape. ParseRadius takes any of the forms and passes each single
 * value to ParseOneRadius, which hands strings to ParsePercentText. A failure returns false with a
 * text in error. The percentage is kept as such in RadiusSpec, because the size of the shape is
 * needed to resolve it; RadiusPoints does that later and clamps the outcome.
 */
#include "core/radius.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <locale.h>

namespace kv {

namespace {
constexpr const char* kCollapsedNote =
    "per-corner radii collapsed to the largest \u2014 CALayer.cornerRadius is uniform (the "
    "Windows clip has four; this one does not)";
constexpr const char* kNotPercentForm = "radius string is not a '50%' form";

// The radius text reads the same whatever LC_NUMERIC the host process has set.
locale_t NumbersLocale() {
    // Built once on first use and kept for the life of the process, so there is no matching
    // freelocale.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
    return c;
}
}  // namespace

bool ParsePercentText(std::string_view text, double& value, std::string& error) {
    size_t percent = text.find('%');
    if (percent == std::string_view::npos) {
        error = kNotPercentForm;
        return false;
    }
    // strtod needs a terminated copy; it reads the longest numeric prefix and ignores the rest.
    std::string before(text.substr(0, percent));
    const char* start = before.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    locale_t c = NumbersLocale();
    double number = c != locale_t{} ? strtod_l(start, &end, c) : std::strtod(start, &end);
    // ERANGE is also reported for underflow; the infinity test lets a tiny number through and
    // rejects only one too large.
    bool overflow = errno == ERANGE && std::isinf(number);
    if (end == start || overflow) {
        error = kNotPercentForm;
        return false;
    }
    // A literal "inf%" or "nan%" parses without ERANGE and is caught here, as is "-5%".
    if (!std::isfinite(number) || number < 0) {
        error = "radius percent is not a non-negative number";
        return false;
    }
    value = number;
    return true;
}

bool ParseOneRadius(const OneRadiusArg& arg, double& value, bool& isPercent, std::string& error) {
    switch (arg.type) {
        case OneRadiusArg::Type::kNumber:
            if (!std::isfinite(arg.number)) {
                error = "radius is not finite";
                return false;
            }
            if (arg.number < 0) {
                error = "radius is negative";
                return false;
            }
            value = arg.number;
            isPercent = false;
            return true;
        case OneRadiusArg::Type::kString:
            if (!ParsePercentText(arg.text, value, error)) return false;
            isPercent = true;
            return true;
        case OneRadiusArg::Type::kOther:
            break;
    }
    error = "radius is not a number or a '50%' string";
    return false;
}

bool ParseRadius(const RadiusArg& arg, RadiusSpec& parsed, std::string& error) {
    if (arg.type == RadiusArg::Type::kNullish) {
        parsed.value = 0;
        parsed.isPercent = false;
        return true;
    }
    if (arg.type == RadiusArg::Type::kOne) {
        return ParseOneRadius(arg.one, parsed.value, parsed.isPercent, error);
    }
    static constexpr const char* kKeys[] = {"tl", "tr", "bl", "br"};
    double values[4] = {0, 0, 0, 0};
    bool percents[4] = {false, false, false, false};
    bool any = false;
    for (size_t i = 0; i < 4; ++i) {
        // Corners are read in the order tl, tr, bl, br, and the first bad one ends the loop before
        // the later ones are read.
        const std::optional<OneRadiusArg> corner =
            arg.readCorner ? arg.readCorner(i) : arg.corners[i];
        if (!corner) continue;
        any = true;
        std::string cornerError;
        if (!ParseOneRadius(*corner, values[i], percents[i], cornerError)) {
            error = std::string("`radius.") + kKeys[i] + "`: " + cornerError;
            return false;
        }
    }
    if (!any) {
        error = "`radius` object has none of tl/tr/bl/br";
        return false;
    }
    size_t winner = 0;
    bool uniform = true;
    for (size_t i = 1; i < 4; ++i) {
        if (values[i] > values[winner]) winner = i;
        // An omitted corner counts as 0 points, so {tl: 10} gives 10, 0, 0, 0: not uniform,
        // collapsed to 10. Four corners of 10 yield 10 without the note.
        if (values[i] != values[0] || percents[i] != percents[0]) uniform = false;
    }
    parsed.value = values[winner];
    parsed.isPercent = percents[winner];
    if (!uniform) {
        parsed.collapsed = true;
        parsed.note = kCollapsedNote;
    }
    return true;
}

double ClampRadius(double radius, double w, double h) {
    if (!(radius > 0)) return 0;
    return std::min(radius, std::min(w, h) / 2);
}

double RadiusPoints(const RadiusSpec& parsed, double w, double h) {
    // For a 200 x 100 shape 50% gives 50 points; 80% gives 80, which the clamp then cuts to 50.
    double radius = parsed.isPercent ? std::min(w, h) * parsed.value / 100 : parsed.value;
    return ClampRadius(radius, w, h);
}

}  // namespace kv
