#include "StopRequest.h"

#include <fcntl.h>
#include <signal.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Main.h"

namespace kv {

namespace {

int selfPipeWrite = -1;

extern "C" void onTerminate(int) {
    // Only a write here: fire takes a lock, so it runs on the watcher thread.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(selfPipeWrite, &byte, 1);
    errno = saved;
}

}  // namespace

// Turns SIGTERM into a call of fire on an ordinary thread through a self-pipe. Any thread may take
// the signal (capture and recogniser threads already run), so blocking it in one is not enough.
class KestravaTranscriber::SignalSource {
  public:
    explicit SignalSource(Once& once) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        selfPipeWrite = fds[1];
        std::thread([readEnd = fds[0], &once] {
            char byte;
            for (;;) {
                const ssize_t got = ::read(readEnd, &byte, 1);
                if (got == 1) {
                    once.fire();
                } else if (got < 0 && errno == EINTR) {
                    continue;
                } else {
                    return;
                }
            }
        }).detach();
        struct sigaction action {};
        action.sa_handler = onTerminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
    }
};

void Once::fire() {
    std::lock_guard guard(lock_);
    if (done_) return;
    done_ = true;
    firedAt_ = std::chrono::steady_clock::now();
    released_.notify_all();
}

std::chrono::steady_clock::time_point Once::wait() {
    std::unique_lock guard(lock_);
    released_.wait(guard, [this] { return done_; });
    return firedAt_;
}

void StopLineMatcher::reset() {
    state_ = State::Leading;
    letters_ = 0;
    pendingCR_ = false;
    partialNeeded_ = 0;
    partial_ = 0;
}

void StopLineMatcher::codePoint(char32_t c) {
    static constexpr char32_t word[] = U"stop";
    const bool space = c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
    const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    switch (state_) {
        case State::Leading:
            if (space) return;
            if (lower == word[0]) {
                state_ = State::Word;
                letters_ = 1;
                return;
            }
            break;
        case State::Word:
            if (letters_ < 4 && lower == word[letters_]) {
                ++letters_;
                return;
            }
            if (letters_ == 4 && space) {
                state_ = State::Trailing;
                return;
            }
            break;
        case State::Trailing:
            if (space) return;
            break;
        case State::Rejected:
            return;
    }
    state_ = State::Rejected;
}

bool StopLineMatcher::endLine() {
    const bool stop = partialNeeded_ == 0 &&
                      ((state_ == State::Word && letters_ == 4) || state_ == State::Trailing);
    reset();
    return stop;
}

bool StopLineMatcher::feed(std::string_view bytes) {
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (pendingCR_) {
            pendingCR_ = false;
            if (b == '\n') {
                if (endLine()) return true;
                continue;
            }
            codePoint(U'\r');
        }
        if (b == '\n') {
            if (endLine()) return true;
            continue;
        }
        if (b == '\r') {
            pendingCR_ = true;
            continue;
        }
        if (partialNeeded_ > 0) {
            if ((b & 0xC0) == 0x80) {
                partial_ = (partial_ << 6) | (b & 0x3F);
                if (--partialNeeded_ == 0) {
                    // Overlong forms and surrogates are not text.
                    if (partial_ < partialMinimum_ || (partial_ >= 0xD800 && partial_ <= 0xDFFF) ||
                        partial_ > 0x10FFFF) {
                        state_ = State::Rejected;
                    } else {
                        codePoint(partial_);
                    }
                }
                continue;
            }
            partialNeeded_ = 0;
            state_ = State::Rejected;
        }
        if (b < 0x80) {
            codePoint(b);
        } else if (b >= 0xC2 && b <= 0xDF) {
            partial_ = b & 0x1F;
            partialNeeded_ = 1;
            partialMinimum_ = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            partial_ = b & 0x0F;
            partialNeeded_ = 2;
            partialMinimum_ = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            partial_ = b & 0x07;
            partialNeeded_ = 3;
            partialMinimum_ = 0x10000;
        } else {
            state_ = State::Rejected;
        }
    }
    return false;
}

bool StopLineMatcher::endOfInput() {
    if (pendingCR_) {
        pendingCR_ = false;
        codePoint(U'\r');
    }
    return endLine();
}

void KestravaTranscriber::watchForTermination() {
    if (signalSource != nullptr) return;
    // Both live for the rest of the process: the watchers may still run after the release.
    if (stopRequest_ == nullptr) stopRequest_ = new Once;
    Once* once = stopRequest_;
    signalSource = new SignalSource(*once);
    // Lines sent during start-up are still in the pipe, so they stop the run right after
    // "listening", as SIGTERM does from here on.
    std::thread([once] {
        StopLineMatcher matcher;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                matcher.endOfInput();
                break;
            }
            if (matcher.feed(std::string_view(chunk, static_cast<std::size_t>(got)))) break;
        }
        once->fire();
    }).detach();
    // Not on the run sequence's thread: a host that stopped reading our output can hold that
    // thread in a write, before or during the stop.
    std::thread([once] {
        std::this_thread::sleep_until(once->wait() + exitDeadline);
        ::_exit(0);
    }).detach();
}

std::chrono::steady_clock::time_point KestravaTranscriber::waitForStop() {
    watchForTermination();
    return stopRequest_->wait();
}

}  // namespace kv
