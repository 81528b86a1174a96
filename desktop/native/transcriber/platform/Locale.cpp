/*
 * Turns locale names, given or the process default, into an ICU name and a BCP 47 tag, with "und"
 * where ICU can give no tag.
 */
#include "Locale.h"

#include <unicode/locid.h>

namespace kv {

namespace {

std::string languageTag(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::string tag = locale.toLanguageTag<std::string>(status);
    if (U_FAILURE(status) || tag.empty()) return "und";
    return tag;
}

}  // namespace

Locale Locale::fromIdentifier(const std::string& identifier) {
    icu::Locale locale;
    bool made = false;
    if (identifier.find('-') != std::string::npos) {
        UErrorCode status = U_ZERO_ERROR;
        locale = icu::Locale::forLanguageTag(identifier, status);
        made = U_SUCCESS(status) && !locale.isBogus();
    }
    // Names without a hyphen, and tags ICU refuses, land here: "en_US" keeps that name and gets
    // the tag "en-US".
    if (!made) locale = icu::Locale::createCanonical(identifier.c_str());
    Locale result;
    // A bogus locale has no usable name, so the caller's text is kept.
    result.identifier_ = locale.isBogus() ? identifier : std::string(locale.getName());
    result.bcp47_ = locale.isBogus() ? std::string("und") : languageTag(locale);
    return result;
}

Locale Locale::current() {
    const icu::Locale& locale = icu::Locale::getDefault();
    Locale result;
    result.identifier_ = locale.getName();
    result.bcp47_ = languageTag(locale);
    return result;
}

}  // namespace kv
