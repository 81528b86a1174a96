#include "PCMDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

#include "wire/Events.h"

namespace kv {

namespace {

// A fresh file with mode 0600, so that neither an old file's mode nor its other hard links carry
// over. Only a regular file or a symbolic link (the link itself, never its target) is replaced; a
// FIFO, socket, device or directory at the path is left alone and -1 returned. O_EXCL with
// O_NOFOLLOW refuses whatever is planted between the removal and the creation. On failure
// `failure` says why.
int createFresh(const std::string& path, std::string& failure) {
    const auto systemReason = [&] {
        failure = std::generic_category().message(errno);
        return -1;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return systemReason();
        struct stat existing {};
        if (::lstat(path.c_str(), &existing) != 0) continue;
        if (!S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
            failure = "not a regular file";
            return -1;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemReason();
    }
    failure = "the path kept changing while the file was created";
    return -1;
}

}  // namespace

std::unique_ptr<PCMDump> PCMDump::open(const std::string& path, double maxSeconds,
                                       std::string* failure) {
    std::string why = "no 16 kHz format";
    auto target = AudioFormat::make(SampleType::Float32, sampleRate, 1, false);
    const double bytes = std::trunc(maxSeconds * sampleRate * 2);
    const std::int64_t maxBytes = bytes > 0 ? static_cast<std::int64_t>(bytes) : 0;
    const int fd = target ? createFresh(path, why) : -1;
    if (fd < 0) {
        if (failure) *failure = why;
        return nullptr;
    }
    ::fchmod(fd, 0600);  // independent of the umask
    return std::unique_ptr<PCMDump>(new PCMDump(fd, maxBytes, *target));
}

PCMDump::PCMDump(int fd, std::int64_t maxBytes, AudioFormat target)
    : fd_(fd), target_(target), maxBytes_(maxBytes) {}

PCMDump::~PCMDump() {
    close();
}

std::int16_t PCMDump::toInt16(float sample) {
    if (std::isnan(sample) || sample >= 1.0f) return 32767;
    if (sample <= -1.0f) return -32767;
    return static_cast<std::int16_t>(static_cast<double>(sample) * 32767.0);  // truncates
}

void PCMDump::append(const PCMBufferRef& buffer, FormatConverter& converter) {
    std::lock_guard guard(lock_);
    if (overflowed_) return;
    // After close() the descriptor number may already name another file: never write to it.
    if (fd_ < 0) {
        overflowed_ = true;
        return;
    }
    const auto converted = converter.convert(buffer, target_);
    if (!converted || !converted->floatData(0)) return;

    const std::uint32_t frames = converted->frameLength();
    const float* samples = converted->floatData(0);
    std::vector<unsigned char> chunk(std::size_t{frames} * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto value = static_cast<std::uint16_t>(toInt16(samples[i]));
        chunk[2 * i] = static_cast<unsigned char>(value & 0xff);
        chunk[2 * i + 1] = static_cast<unsigned char>(value >> 8);
    }
    const auto length = static_cast<std::int64_t>(chunk.size());
    if (bytesWritten_ + length > maxBytes_) {
        overflowed_ = true;
        emit(events::audioDumpCapped(bytesWritten_));
        return;
    }
    if (!writeChunk(chunk)) return;
    bytesWritten_ += length;
    if (!startOffset_) startOffset_ = converted->heardAt();
}

bool PCMDump::writeChunk(const std::vector<unsigned char>& chunk) {
    std::size_t done = 0;
    while (done < chunk.size()) {
        const ssize_t written = ::write(fd_, chunk.data() + done, chunk.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        stopAfterFailedWrite(written < 0 ? errno : EIO, done);
        return false;
    }
    return true;
}

void PCMDump::stopAfterFailedWrite(int error, std::size_t partial) {
    overflowed_ = true;
    // The file must stay whole chunks: a readable prefix with a known length, never half a sample.
    if (partial > 0 && ::ftruncate(fd_, static_cast<off_t>(bytesWritten_)) != 0) {
        bytesWritten_ += static_cast<std::int64_t>(partial);
    }
    emit(events::dumpWriteFailed(bytesWritten_, std::generic_category().message(error)));
}

void PCMDump::close() {
    std::lock_guard guard(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<double> PCMDump::startOffset() const {
    std::lock_guard guard(lock_);
    return startOffset_;
}

bool PCMDump::overflowed() const {
    std::lock_guard guard(lock_);
    return overflowed_;
}

std::int64_t PCMDump::bytesWritten() const {
    std::lock_guard guard(lock_);
    return bytesWritten_;
}

}  // namespace kv
