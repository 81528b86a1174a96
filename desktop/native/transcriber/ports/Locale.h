#pragma once

#include <string>

namespace kv {

// A locale as the platform's locale type gives it. Made from any identifier, in the underscore form
// ("en_US") or the BCP-47 form ("en-US"), with or without a region; an identifier the locale
// library cannot make sense of still gives a locale.
class Locale {
  public:
    Locale() = default;
    static Locale fromIdentifier(const std::string& identifier);
    // The user's current locale, from the process's locale settings; the C and POSIX locales give
    // plain US English ("en-US").
    static Locale current();

    const std::string& identifier() const { return identifier_; }
    // The BCP-47 identifier, such as "en-US".
    const std::string& bcp47() const { return bcp47_; }

    friend bool operator==(const Locale&, const Locale&) = default;

  private:
    std::string identifier_;
    std::string bcp47_;
};

}  // namespace kv
