/*
 * Reads a word list from disk and turns it into distinct entries. The reader checks the open
 * file's type and size before loading it, then hands the bytes to the parser, which repairs the
 * encoding first and only then cuts lines, strips comments and drops repeats. A failure to read
 * gives a reason, while an empty file gives an empty list.
 */
#include "Vocabulary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace kv {
namespace {

// The length of the valid UTF-8 sequence at the front of the text, or 0.
std::size_t validSequence(std::string_view text) {
    // The text must not be empty, since front() needs a byte; validUtf8 calls this only while some
    // remain.
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    char32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // Indexed by length, the smallest code point that needs that many bytes: C0 AF decodes to
    // 0x2F, below 0x80, so this overlong form is refused, as are surrogates.
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// A bad byte is replaced alone and decoding resumes at the next one, so E2 82 followed by "B"
// becomes two U+FFFD and then "B".
std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = validSequence(text);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return out;
}

// A space is only remembered until the next kept character, so none is written at either end: "
// New   York # city" gives "New York".
std::string entryOf(std::string_view line) {
    std::string entry;
    bool space = false;
    for (const char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            space = true;
            continue;
        }
        if (c == '#' && (space || entry.empty())) break;
        if (space && !entry.empty()) entry += ' ';
        space = false;
        entry += c;
    }
    return entry;
}

}  // namespace

std::vector<std::string> parseVocabulary(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    const std::string valid = validUtf8(text);
    std::string_view rest = valid;
    std::vector<std::string> entries;
    std::unordered_set<std::string> seen;
    while (!rest.empty()) {
        // A last line without a newline ends at the text's size; the clamp below then keeps end +
        // 1 within range.
        const auto end = std::min(rest.find('\n'), rest.size());
        std::string entry = entryOf(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // The set keeps its own copy, so the entry can still be moved into the list. The
        // comparison is exact: "Kim" and "kim" both stay.
        if (entry.empty() || !seen.insert(entry).second) continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::vector<std::string>> readVocabulary(const std::string& path, std::string* why) {
    const auto fail = [&](std::string reason) -> std::optional<std::vector<std::string>> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    // Non-blocking: a FIFO at the path must not hold up the start of the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(std::strerror(errno));
    // Closes the descriptor on every return below.
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    if (static_cast<std::size_t>(info.st_size) > kVocabularyMaxBytes) {
        return fail("larger than 4 MiB");
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        // A read may return less than asked, so the loop goes on from done; bytes added to the
        // file after fstat are not read.
        const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(std::strerror(errno));
        if (got == 0) break;  // the file shrank meanwhile
        done += static_cast<std::size_t>(got);
    }
    // Cuts the zero bytes left at the end when the file shrank.
    text.resize(done);
    return parseVocabulary(text);
}

}  // namespace kv
