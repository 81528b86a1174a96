/*
 * Table-driven checks of the transcriber's input handling: reading command-line arguments,
 * spotting a stop line in a byte stream, and choosing a locale. The argument tests call static
 * functions on plain string vectors, so each case stands alone. The stop-line tests go through one
 * helper that cuts the input into pieces, because the matcher has to carry its state from one feed
 * to the next. The locale tests run resolution against a fake recogniser whose installed and
 * supported locales come from the case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/fake/FakePlatform.h"
#include "run/Main.h"

namespace kv {
namespace {

using Args = std::vector<std::string>;

// The element after the first matching name is the value. It is refused when missing or when it
// starts with two dashes, while an empty string and a single-dash word such as "-x" are accepted.
// Index 0 is searched too, as the last case shows.
TEST(Arguments, ValueRules) {
    struct Case {
        Args args;
        std::optional<std::string> locale;
    };
    const Case cases[] = {
        {{"prog", "--locale", "de_DE"}, "de_DE"},
        {{"prog", "--locale"}, std::nullopt},
        {{"prog", "--locale", "--mic-only"}, std::nullopt},
        {{"prog", "--locale", ""}, ""},
        {{"prog", "--locale", "fr", "--locale", "it"}, "fr"},
        {{"prog", "--LOCALE", "fr"}, std::nullopt},
        {{"prog", "x", "--locale", "-x"}, "-x"},
        {{"--locale", "en"}, "en"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KestravaTranscriber::arg(c.args, "--locale"), c.locale) << c.args.size();
    }
}

TEST(Arguments, FlagsMatchAnyElementExactly) {
    EXPECT_TRUE(KestravaTranscriber::flag({"--mic-only"}, "--mic-only"));
    EXPECT_TRUE(KestravaTranscriber::flag({"p", "--locale", "--mic-only"}, "--mic-only"));
    EXPECT_FALSE(KestravaTranscriber::flag({"p", "--Mic-Only", "--mic-only=1"}, "--mic-only"));
}

// Only elements starting with two dashes are reported, in their original order, so "plain" and
// "-v" pass unmentioned. In "--audio-dump --dump" the second element cannot be a value, so it is
// judged as an option itself and reported.
TEST(Arguments, UnknownOptionsAreThoseThatAreNeitherAnOptionNorItsValue) {
    struct Case {
        Args args;
        Args unknown;
    };
    const Case cases[] = {
        {{"prog", "--mic-only", "--locale", "de", "--audio-dump", "/tmp/x"}, {}},
        {{"prog", "--mic_only", "--MIC-ONLY", "--mic-only=1"},
         {"--mic_only", "--MIC-ONLY", "--mic-only=1"}},
        // A value is whatever follows an option that takes one, unless it looks like an option.
        {{"prog", "--audio-dump", "--dump"}, {"--dump"}},
        {{"prog", "--locale", "-x", "--mic-source", "a b"}, {}},
        {{"prog", "--locale", "--mic-only", "--system-sink", "--list"}, {"--list"}},
        {{"prog", "plain", "-v", "--", "--x"}, {"--", "--x"}},
        // The program's own path is never an argument.
        {{"--odd-path", "--help"}, {}},
    };
    for (const auto& c : cases) {
        // The failure message reads the second element, so every case needs at least two.
        EXPECT_EQ(KestravaTranscriber::unknownOptions(c.args), c.unknown) << c.args[1];
    }
}

// Feeds `input` in pieces of `step` bytes; nothing when no line stopped before the end.
bool stops(const std::string& input, std::size_t step, bool atEnd = false) {
    // One matcher serves all the pieces: a word split between two feeds is found only if its state
    // survives from one to the next.
    StopLineMatcher matcher;
    for (std::size_t i = 0; i < input.size(); i += step) {
        if (matcher.feed(std::string_view(input).substr(i, step))) return true;
    }
    // Without atEnd an unfinished last line counts for nothing, so "stop" with no line feed gives
    // false.
    return atEnd && matcher.endOfInput();
}

TEST(StopLine, RecognisesTheWordAloneOnItsLine) {
    struct Case {
        std::string input;
        bool stop;
    };
    // Overlong forms must fail although their bits spell an accepted character: C1 B3 carries 1
    // and 0x33, which join to 0x73, the letter s. Badly formed bytes spoil the line instead of
    // being skipped.
    const Case cases[] = {
        {"stop\n", true},
        {"STOP\n", true},
        {"sToP\n", true},
        {"  \tstop \t\n", true},
        {"stop\r\n", true},
        {"\xc2\xa0stop\xe3\x80\x80\n", true},  // no-break space, ideographic space
        {"hello\nstop\n", true},
        {"stop now\n", false},
        {"stopped\n", false},
        {"\n", false},
        {"sto\n", false},
        {"st op\n", false},
        {"stop\rx\n", false},
        {"\xef\xbd\x93top\n", false},  // fullwidth s
        {"stop\xff\n", false},
        {"\xc1\xb3top\n", false},                  // overlong 's'
        {"\xe0\x82\xa0stop\n", false},             // overlong no-break space, three bytes
        {"\xf0\x80\x82\xa0stop\n", false},         // and four
        {"\xe2\x80\x83stop\xe2\x80\x83\n", true},  // em spaces, well formed
        {"\vstop\n", false},                       // a vertical tab is not a space separator
    };
    for (const auto& c : cases) {
        // Step 1 splits every multi-byte character, step 3 cuts "stop\n" into "sto" and "p\n", and
        // 4096 delivers each case whole.
        for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            EXPECT_EQ(stops(c.input, step), c.stop) << c.input << " step " << step;
        }
    }
}

TEST(StopLine, LastLineWithoutLineFeedCounts) {
    EXPECT_TRUE(stops("stop", 4096, true));
    EXPECT_TRUE(stops("x\n  Stop  ", 2, true));
    EXPECT_FALSE(stops("stop it", 4096, true));
}

TEST(StopLine, HugeLinesNeedNoMemory) {
    // Eight megabytes in one line, then the word: the matcher keeps no line buffer.
    const std::string spaces(8u << 20, ' ');
    EXPECT_TRUE(stops(spaces + "stop\n", 65536));
    const std::string junk(8u << 20, 'x');
    EXPECT_TRUE(stops(junk + "\nstop\n", 65536));
    // The word ends a line that began with junk, so the matcher must remember across 128 full
    // pieces that this line has already failed.
    EXPECT_FALSE(stops(junk + "stop\n", 65536));
}

TEST(Locale, IdentifiersInEitherForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"en_US", "en-US"}, {"en-US", "en-US"},           {"de", "de"},
        {"pt_BR", "pt-BR"}, {"zh-Hant-TW", "zh-Hant-TW"}, {"sr_Latn_RS", "sr-Latn-RS"},
    };
    for (const auto& [identifier, tag] : cases) {
        EXPECT_EQ(Locale::fromIdentifier(identifier).bcp47(), tag) << identifier;
    }
}

TEST(Locale, Resolution) {
    struct Case {
        std::string requested;
        std::vector<std::string> installed;
        std::map<std::string, std::string> supported;
        std::string expected;
    };
    // An installed match ignoring case serves first, and the supported mapping beats a mere
    // language match: de-AT gives de-DE although "de" is installed. Next comes an installed locale
    // of the same language, whatever its region or script, and finally en-US, even when nothing is
    // installed.
    const Case cases[] = {
        {"en-US", {"de-DE", "EN-us"}, {}, "en-US"},
        {"en_IN", {"en-GB", "en-US"}, {}, "en-GB"},
        {"pt", {"pt-BR"}, {}, "pt-BR"},
        {"de", {"de"}, {}, "de"},
        {"de-AT", {"de", "fr-FR"}, {{"de-AT", "de-DE"}}, "de-DE"},
        {"ja-JP", {"en-US"}, {}, "en-US"},
        {"ja-JP", {}, {{"ja-JP", "ja-JP"}}, "ja-JP"},
        {"it", {}, {}, "en-US"},
        {"zh-Hans-CN", {"zh-Hant-TW"}, {}, "zh-Hant-TW"},
    };
    for (const auto& c : cases) {
        fake::Scenario scenario;
        scenario.installedLocales = c.installed;
        scenario.supportedLocales = c.supported;
        fake::FakeRecognizer recognizer(scenario);
        const Locale resolved =
            KestravaTranscriber::resolveLocale(Locale::fromIdentifier(c.requested), recognizer);
        EXPECT_EQ(resolved.bcp47(), c.expected) << c.requested;
    }
}

}  // namespace
}  // namespace kv
