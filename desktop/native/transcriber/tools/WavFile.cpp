/*
 * Reads the whole file into memory, then walks its RIFF chunks until a data chunk, whose samples
 * it returns if a 16-bit PCM format chunk came before it.
 */
#include "WavFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace kv {
namespace {

uint32_t le32(const unsigned char* p) {
    // The cast keeps a top byte of 0x80 or more from being shifted into int's sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

std::optional<WavAudio> readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields no bytes and fails the size check below.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    WavAudio audio;
    bool pcm16 = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const unsigned char* chunk = bytes.data() + at;
        const size_t size = le32(chunk + 4);
        const size_t body = at + 8;
        if (body + size > bytes.size()) return std::nullopt;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            // Offsets include the 8-byte chunk header; a format tag other than 1 is refused, even
            // with 16-bit samples.
            pcm16 = le16(chunk + 8) == 1 && le16(chunk + 22) == 16;
            audio.channels = le16(chunk + 10);
            audio.sampleRate = static_cast<int>(le32(chunk + 12));
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!pcm16 || audio.channels == 0) return std::nullopt;
            audio.samples.resize(size / 2);
            for (size_t i = 0; i < audio.samples.size(); ++i) {
                audio.samples[i] = static_cast<int16_t>(le16(bytes.data() + body + 2 * i));
            }
            return audio;
        }
        // Chunks are padded to even length: a 5-byte body at 44 puts the next header at 50.
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

}  // namespace kv
