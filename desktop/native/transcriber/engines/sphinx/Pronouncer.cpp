/*
 * Turns text into a pronunciation in the model's phones by running it through espeak-ng and
 * translating each phoneme with a fixed table. The text is first checked code point by code point,
 * so only Latin letters, digits, combining marks and a few joiners reach the library. espeak-ng is
 * started once per process, on first use, and a mutex lets one thread at a time into it. The
 * caller gets nothing when the text is refused, the library did not start or no phoneme yields a
 * phone.
 */
#include "Pronouncer.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv {
namespace {

// espeak-ng's American English phonemes (its mnemonics, stress marks removed) in the model's
// phone set; learnt by aligning espeak-ng's output with the model's dictionary and keeping each
// phoneme's most frequent match. An empty mapping drops the phoneme (";" marks palatalisation).
const std::unordered_map<std::string_view, std::string_view>& phoneMap() {
    // Keys and values are views of string literals, so the phones that generatedPronunciation
    // collects from here stay valid without copying. A value may hold several phones separated by
    // one space.
    static const std::unordered_map<std::string_view, std::string_view> map = {
        {"n", "N"},     {"r", "R"},      {"s", "S"},       {"@", "AH"},      {"m", "M"},
        {"t", "T"},     {"l", "L"},      {"k", "K"},       {"d", "D"},       {"z", "Z"},
        {"3", "ER"},    {"b", "B"},      {"I", "IH"},      {"a", "AE"},      {"E", "EH"},
        {"p", "P"},     {"I#", "IH"},    {"i", "IY"},      {"v", "V"},       {"I2", "IH"},
        {"0", "AA"},    {"oU", "OW"},    {"N", "NG"},      {"eI", "EY"},     {"t#", "T"},
        {"g", "G"},     {"S", "SH"},     {"f", "F"},       {"a#", "AH"},     {"i:", "IY"},
        {"@L", "AH L"}, {"u:", "UW"},    {";", ""},        {"V", "AH"},      {"aI", "AY"},
        {"dZ", "JH"},   {"w", "W"},      {"tS", "CH"},     {"A@", "AA R"},   {"j", "Y"},
        {"3:", "ER"},   {"T", "TH"},     {"h", "HH"},      {"o@", "AO R"},   {"O:", "AO"},
        {"A:", "AA"},   {"i@", "IY AH"}, {"O@", "AO R"},   {"aU", "AW"},     {"aa", "AE"},
        {"O2", "AO"},   {"e@", "EH R"},  {"OI", "OY"},     {"i@3", "IH R"},  {"U", "UH"},
        {"r-", "ER"},   {"Z", "ZH"},     {"U@", "UH R"},   {"D", "DH"},      {"t2", "T"},
        {"@-", "AH"},   {"x", "K"},      {"aI@", "AY AH"}, {"aI3", "AY ER"}, {"n-", "AH N"},
        {"?", "T"},     {"O", "AO"},     {"O~", "AO N"},   {"@2", "AH"},     {"A~", "AA N"},
        {"l-", "AH L"}, {"m-", "AH M"},  {"e", "EH"},      {"o", "OW"},      {"u", "UW"},
        {"A", "AA"},    {"@5", "AH"},    {"W", "W"},       {"R", "R"},       {"l/", "L"},
        {"r/", "R"},    {"L", "L"},      {"_", ""},        {"q", "K"},       {"C", "HH"},
    };
    return map;
}

// One code point from the front of the text; U+FFFD for a malformed sequence.
char32_t nextCodePoint(std::string_view& text) {
    // The text must not be empty. Every path removes at least one byte, so a loop that runs until
    // the text is empty ends.
    const auto lead = static_cast<unsigned char>(text.front());
    int length = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    if (length == 0 || static_cast<std::size_t>(length) > text.size()) {
        text.remove_prefix(1);
        return 0xFFFD;
    }
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9, 0xC3 gives 3, then 3 << 6 | 0x29 is 0xE9, "é".
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
        if ((next & 0xC0) != 0x80) {
            text.remove_prefix(1);
            return 0xFFFD;
        }
        code = (code << 6) | (next & 0x3F);
    }
    text.remove_prefix(static_cast<std::size_t>(length));
    return code;
}

bool latinLetter(char32_t c) {
    // 0xD7 and 0xF7 are the multiplication and division signs, which sit among the accented
    // letters.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x1E00 && c <= 0x1EFF);
}

bool combiningMark(char32_t c) {
    return c >= 0x300 && c <= 0x36F;
}

bool joiner(char32_t c) {
    return c == '\'' || c == '-' || c == '.' || c == '&' || c == '+' || c == 0x2019;
}

class Espeak {
  public:
    static Espeak& instance() {
        static Espeak espeak;
        return espeak;
    }

    // The phonemes of the text, space-separated, clauses joined; empty when unavailable.
    std::string phonemes(const std::string& text) {
        // Held for the whole text, because espeak-ng keeps global state and returns each clause in
        // a buffer that its next call may overwrite; the clause is copied into all before that.
        std::lock_guard lock(mutex_);
        if (!ready_) return {};
        std::string all;
        const void* at = text.c_str();
        // The library takes the separator character from bits 8 and up of the phoneme mode.
        constexpr int kSpaceSeparated = ' ' << 8;
        // Each call translates one clause and moves at past it; the library sets at to null once
        // the text is used up.
        while (at != nullptr) {
            const char* clause = espeak_TextToPhonemes(&at, espeakCHARS_UTF8, kSpaceSeparated);
            if (clause == nullptr) break;
            if (!all.empty()) all += ' ';
            all += clause;
        }
        return all;
    }

  private:
    Espeak() {
        // The library's own initialiser prints its failures to standard error, which this program
        // keeps clean; these calls only return them.
        espeak_ng_InitializePath(nullptr);
        espeak_ng_ERROR_CONTEXT context = nullptr;
        // The chain stops at the first failure, and ready_ then stays false for the life of the
        // process: there is no second attempt.
        ready_ = espeak_ng_Initialize(&context) == ENS_OK &&
                 espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr) == ENS_OK &&
                 espeak_ng_SetVoiceByName("en-us") == ENS_OK;
        espeak_ng_ClearErrorContext(&context);
    }

    std::mutex mutex_;
    bool ready_ = false;
};

}  // namespace

// Every space-separated word must hold a letter or digit: "AT&T" passes, but "rock & roll" fails
// on its lone "&". Empty text and text of spaces alone fail too.
bool pronounceableText(std::string_view text) {
    bool anyWord = false;
    while (!text.empty()) {
        // With no space left, find returns npos and the clamp makes end the text's size; the
        // second clamp keeps remove_prefix within the view when no space follows the word.
        const auto end = std::min(text.find(' '), text.size());
        std::string_view word = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (word.empty()) continue;
        bool sound = false;  // a letter or a digit: punctuation alone says nothing
        while (!word.empty()) {
            const char32_t c = nextCodePoint(word);
            const bool letterOrDigit = latinLetter(c) || (c >= '0' && c <= '9');
            // This also refuses malformed UTF-8, since U+FFFD is in none of the accepted ranges,
            // and an embedded NUL, which would cut the text short at c_str().
            if (!letterOrDigit && !combiningMark(c) && !joiner(c)) return false;
            sound = sound || letterOrDigit;
        }
        if (!sound) return false;
        anyWord = true;
    }
    return anyWord;
}

std::optional<std::string> generatedPronunciation(std::string_view word) {
    if (!pronounceableText(word)) return std::nullopt;
    const std::string phonemes = Espeak::instance().phonemes(std::string(word));
    std::vector<std::string_view> mapped;
    std::string_view rest = phonemes;
    while (!rest.empty()) {
        const auto end = std::min(rest.find(' '), rest.size());
        std::string_view phoneme = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // Stress marks lead the phoneme and the table's keys have none, so "'eI" is looked up as
        // "eI".
        while (!phoneme.empty() && (phoneme.front() == '\'' || phoneme.front() == ',' ||
                                    phoneme.front() == '%' || phoneme.front() == '=')) {
            phoneme.remove_prefix(1);
        }
        const auto found = phoneMap().find(phoneme);
        // A phoneme missing from the table is left out and the rest of the word is kept; the empty
        // pieces between double spaces end here too.
        if (found == phoneMap().end()) continue;
        for (std::string_view phones = found->second; !phones.empty();) {
            const auto split = std::min(phones.find(' '), phones.size());
            const std::string_view phone = phones.substr(0, split);
            phones.remove_prefix(std::min(split + 1, phones.size()));
            // The dictionary writes a vowel before "r" as "IH R" ("jira"), never "IY AH R", and
            // never one phone twice in a row where espeak-ng joins two of its own.
            if (phone == "R" && mapped.size() >= 2 && mapped.back() == "AH" &&
                mapped[mapped.size() - 2] == "IY") {
                mapped.pop_back();
                mapped.back() = "IH";
            }
            // Compares across phoneme borders: "A@" then "r" gives AA R once, not AA R R.
            if (!mapped.empty() && mapped.back() == phone) continue;
            mapped.push_back(phone);
        }
    }
    std::string phones;
    for (const auto phone : mapped) {
        if (!phones.empty()) phones += ' ';
        phones += phone;
    }
    if (phones.empty()) return std::nullopt;
    return phones;
}

}  // namespace kv
