/*
 * Builds locales through ICU and keeps two spellings of each: ICU's own name and the BCP-47 tag.
 * Both ways of making one end in the same tag conversion, which falls back on "und". Only the
 * process's default locale has a POSIX variant removed; a requested identifier keeps its own.
 */
#include "Locale.h"

#include <unicode/locid.h>

#include <string_view>

namespace kv {

namespace {

std::string languageTag(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::string tag = locale.toLanguageTag<std::string>(status);
    if (U_FAILURE(status) || tag.empty()) return "und";
    return tag;
}

// ICU names the C and POSIX locales "en_US_POSIX" ("en-US-u-va-posix"): the variant only says that
// the environment chose no locale, so what remains is the language and region.
icu::Locale withoutPosixVariant(const icu::Locale& locale) {
    if (std::string_view(locale.getVariant()) != "POSIX") return locale;
    std::string plain = locale.getLanguage();
    // Empty parts are skipped so that no stray underscore appears: en_US_POSIX has no script and
    // becomes en_US.
    for (std::string_view part : {locale.getScript(), locale.getCountry()}) {
        if (!part.empty()) plain.append("_").append(part);
    }
    return icu::Locale(plain.c_str());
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
    // Reached by identifiers without a hyphen, such as en_US, and by hyphenated ones that ICU
    // rejects as language tags.
    if (!made) locale = icu::Locale::createCanonical(identifier.c_str());
    Locale result;
    result.identifier_ = locale.isBogus() ? identifier : std::string(locale.getName());
    result.bcp47_ = locale.isBogus() ? std::string("und") : languageTag(locale);
    return result;
}

Locale Locale::current() {
    const icu::Locale locale = withoutPosixVariant(icu::Locale::getDefault());
    Locale result;
    result.identifier_ = locale.getName();
    result.bcp47_ = languageTag(locale);
    return result;
}

}  // namespace kv
