#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>

#include "ports/Locale.h"

namespace kv {
namespace {

// Sets ICU's default locale, as the environment would, for the life of the object.
class DefaultLocale {
  public:
    explicit DefaultLocale(const char* name) : saved_(icu::Locale::getDefault()) { set(name); }
    ~DefaultLocale() { set(saved_.getName()); }
    DefaultLocale(const DefaultLocale&) = delete;
    DefaultLocale& operator=(const DefaultLocale&) = delete;

  private:
    static void set(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
        EXPECT_TRUE(U_SUCCESS(status)) << name;
    }
    icu::Locale saved_;
};

TEST(LocaleCurrent, ThePosixEnvironmentIsPlainUSEnglish) {
    struct Case {
        const char* icuDefault;  // what ICU makes of LANG / LC_ALL
        const char* identifier;
        const char* bcp47;
    };
    const Case cases[] = {
        {"en_US_POSIX", "en_US", "en-US"},  // LANG=C, LC_ALL=POSIX, C.UTF-8
        {"en_US", "en_US", "en-US"},
        {"de_DE", "de_DE", "de-DE"},
        {"sr_Latn_RS", "sr_Latn_RS", "sr-Latn-RS"},
        // Only the POSIX variant goes: a keyword the user chose stays.
        {"de_DE@collation=phonebook", "de_DE@collation=phonebook", "de-DE-u-co-phonebk"},
    };
    for (const auto& c : cases) {
        DefaultLocale scoped(c.icuDefault);
        const Locale current = Locale::current();
        EXPECT_EQ(current.identifier(), c.identifier) << c.icuDefault;
        EXPECT_EQ(current.bcp47(), c.bcp47) << c.icuDefault;
    }
}

}  // namespace
}  // namespace kv
