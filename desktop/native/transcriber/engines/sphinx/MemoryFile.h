#pragma once

#include <optional>
#include <string>

namespace kv {

// Text in an anonymous in-memory file, for the library, which reads models and dictionaries only
// from a path; nothing is written to disk. No path when the file could not be written (a file size
// limit counts it too).
class MemoryFile {
  public:
    MemoryFile(const char* name, const std::string& text);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::optional<std::string> path() const;

  private:
    int fd_;
};

}  // namespace kv
