/*
 * Writes the whole text into a memfd on construction and offers it as a /proc path, which can be
 * opened only while the object lives, since its destructor closes the descriptor.
 */
#include "MemoryFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace kv {

MemoryFile::MemoryFile(const char* name, const std::string& text)
    : fd_(::memfd_create(name, MFD_CLOEXEC)) {
    for (std::size_t done = 0; fd_ >= 0 && done < text.size();) {
        const ssize_t written = ::write(fd_, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            ::close(fd_);
            fd_ = -1;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
}

MemoryFile::~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> MemoryFile::path() const {
    if (fd_ < 0) return std::nullopt;
    // Opening this path starts reading at offset 0, though the writes left fd_'s own offset at the
    // end.
    return "/proc/self/fd/" + std::to_string(fd_);
}

}  // namespace kv
