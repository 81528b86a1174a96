/*
 * Runs the transcriber process from authorisation to exit. It resolves the locale, starts the
 * microphone channel and, unless told otherwise, the system-audio channel, announces that it is
 * listening and then blocks until asked to stop. A stop line or the end of standard input, or
 * SIGTERM, releases the same one-time latch. Shutdown then goes in a fixed order against deadlines
 * counted from that moment: captures, meters, recognisers, dump, last writes. Microphone trouble
 * ends the run, whereas system-audio trouble only reduces it.
 */
#include "Main.h"

#include <fcntl.h>
#include <signal.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "AudioSources.h"
#include "ChannelTranscriber.h"
#include "EchoCanceller.h"
#include "Envelope.h"
#include "NoiseSuppression.h"
#include "PCMDump.h"
#include "Wire.h"
#include "platform/PlatformError.h"

namespace kv {

std::vector<std::string> KestravaTranscriber::arguments_;
KestravaTranscriber::SignalSource* KestravaTranscriber::signalSource = nullptr;
// Shared by the SIGTERM watcher and the standard-input reader; whichever fires first ends the
// wait.
Once* KestravaTranscriber::stopRequest_ = nullptr;

namespace {

constexpr double dumpMaxSeconds = 14400;
// A stop request ends the process within stopLimit, however busy the machine: the channels'
// finalisation is waited for until finishLimit after the request (a starved decoder can take
// seconds over a long utterance and its backlog), the meters' last envelope lines until
// stopLimit, and at least meterDrainMinimum.
constexpr std::chrono::milliseconds finishLimit{1600};
constexpr std::chrono::milliseconds stopLimit{1900};
constexpr std::chrono::milliseconds meterDrainMinimum{100};

[[noreturn]] void exitProcess(int code) {
    // Capture and recogniser threads are still running: destructors must not race them, and every
    // line is already written (emit does not buffer).
    ::_exit(code);
}

[[noreturn]] void failRun(const std::exception& error) {
    emit(errorEvent(error.what()));
    exitProcess(1);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// plain char can hold for non-ASCII bytes.
std::string lowercaseAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A global, because a signal handler receives no context of its own. It is set before the handler
// is installed.
int selfPipeWrite = -1;

// errno is put back because the signal may land between a failed call and the interrupted code's
// look at errno.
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
    // Without a pipe no handler is installed, and SIGTERM keeps the action it had. The thread is
    // detached and holds a reference to `once`, which must therefore outlive it.
    explicit SignalSource(Once& once) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        selfPipeWrite = fds[1];
        std::thread([readEnd = fds[0], &once] {
            char byte;
            for (;;) {
                const ssize_t got = ::read(readEnd, &byte, 1);
                if (got == 1) {
                    // The loop goes on after firing; a repeated signal just calls fire again,
                    // which then does nothing.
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
        // Lets interrupted blocking calls in other threads resume where the system supports it,
        // instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
    }
};

// A latch that is never reset: the first call releases the waiters and later calls return early.
void Once::fire() {
    std::lock_guard guard(lock_);
    if (done_) return;
    done_ = true;
    released_.notify_all();
}

void Once::wait() {
    std::unique_lock guard(lock_);
    // The predicate lets a wait that begins after fire return at once, and guards against spurious
    // wakeups.
    released_.wait(guard, [this] { return done_; });
}

void StopLineMatcher::reset() {
    state_ = State::Leading;
    letters_ = 0;
    pendingCR_ = false;
    partialNeeded_ = 0;
    partial_ = 0;
}

// Advances the match of one line by one character: optional blanks, "stop" in any letter case,
// optional blanks. " Stop " stays a match, while "stops" and "st op" are rejected, and a rejected
// line stays so until its end.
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
            // The bound keeps the comparison within the four letters; without it the terminating
            // zero of `word` could be matched as a fifth.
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

// A line that breaks off in the middle of a multi-byte character is no match. The reset happens
// either way, so the next line starts clean.
bool StopLineMatcher::endLine() {
    const bool stop = partialNeeded_ == 0 &&
                      ((state_ == State::Word && letters_ == 4) || state_ == State::Trailing);
    reset();
    return stop;
}

// Decodes UTF-8 byte by byte and keeps all progress in members, so "st" in one read and "op\n" in
// the next still match. It returns at the first stop line and leaves the remaining bytes unread.
bool StopLineMatcher::feed(std::string_view bytes) {
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // A carriage return is judged only once the next byte is known: before a newline it
        // belongs to the line ending, so "stop\r\n" matches, and anywhere else it is a character
        // that rejects the line.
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
                // Each continuation byte adds six bits. For the no-break space, C2 A0, the lead
                // byte leaves 2 and the next makes (2 << 6) | 0x20 = 0xA0, which counts as a
                // blank.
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
            // The sequence was cut short. There is no `continue` here, so the byte that broke it
            // is still examined as the start of a new character.
            partialNeeded_ = 0;
            state_ = State::Rejected;
        }
        if (b < 0x80) {
            codePoint(b);
        } else if (b >= 0xC2 && b <= 0xDF) {
            // The lead byte gives the first bits, the number of bytes to follow and the smallest
            // value that needs that length. E0 80 80 decodes to 0, below 0x800, and is refused as
            // overlong.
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
            // Reached by continuation bytes without a lead and by lead bytes that valid UTF-8
            // never uses.
            state_ = State::Rejected;
        }
    }
    return false;
}

// Judges a last line that has no newline; a carriage return still waiting can no longer be part of
// a line ending, so it counts as a character.
bool StopLineMatcher::endOfInput() {
    if (pendingCR_) {
        pendingCR_ = false;
        codePoint(U'\r');
    }
    return endLine();
}

// Looks at the first occurrence only. A following word that begins with "--" is taken for the next
// option, so "--locale --mic-only" yields no locale.
std::optional<std::string> KestravaTranscriber::arg(const std::vector<std::string>& arguments,
                                                    std::string_view name) {
    const auto found = std::find(arguments.begin(), arguments.end(), name);
    if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
    if (found[1].starts_with("--")) return std::nullopt;
    return found[1];
}

std::optional<std::string> KestravaTranscriber::arg(std::string_view name) {
    return arg(arguments_, name);
}

bool KestravaTranscriber::flag(const std::vector<std::string>& arguments, std::string_view name) {
    return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

// Tries, in order, an installed locale equal but for letter case, an installed one of the same
// language, the recogniser's own choice, and finally en-US. For "de-AT" with only "de-DE"
// installed, the second step returns "de-DE".
Locale KestravaTranscriber::resolveLocale(const Locale& requested, Recognizer& recognizer) {
    const std::string wanted = lowercaseAscii(requested.bcp47());
    std::string language = wanted;
    std::size_t begin = 0;
    // Takes the first non-empty part between hyphens, so "-de-at" also gives "de". When there is
    // none, `language` keeps the whole text.
    while (begin < wanted.size()) {
        const std::size_t end = std::min(wanted.find('-', begin), wanted.size());
        if (end > begin) {
            language = wanted.substr(begin, end - begin);
            break;
        }
        begin = end + 1;
    }
    const std::vector<Locale> installed = recognizer.installedLocales();
    for (const auto& locale : installed) {
        if (lowercaseAscii(locale.bcp47()) == wanted) return locale;
    }
    for (const auto& locale : installed) {
        // The added hyphen makes the language match as a whole, so that "de" does not accept a
        // longer code beginning with the same letters.
        if (lowercaseAscii(locale.bcp47()).starts_with(language + "-")) return locale;
    }
    if (auto supported = recognizer.supportedLocale(requested)) return *supported;
    return Locale::fromIdentifier("en-US");
}

// Repeated calls do nothing: main calls it before announcing "listening", and waitForStop calls it
// again.
void KestravaTranscriber::watchForTermination() {
    if (signalSource != nullptr) return;
    // Both live for the rest of the process: the watchers may still run after the release.
    if (stopRequest_ == nullptr) stopRequest_ = new Once;
    signalSource = new SignalSource(*stopRequest_);
}

// Blocks until either watcher fires. The reader is detached because it may still sit in read when
// SIGTERM ends the wait, and it copies the pointer to a latch that is not freed.
void KestravaTranscriber::waitForStop() {
    watchForTermination();
    Once* once = stopRequest_;
    std::thread([once] {
        StopLineMatcher matcher;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // End of input and a read error both count as a stop request, so the matcher's
                // answer is not needed.
                matcher.endOfInput();
                break;
            }
            if (matcher.feed(std::string_view(chunk, static_cast<std::size_t>(got)))) break;
        }
        once->fire();
    }).detach();
    once->wait();
}

int KestravaTranscriber::main(int argc, char** argv, Platform& platform) {
    // A host that closed our standard output must not kill us; failed writes are ignored anyway.
    ::signal(SIGPIPE, SIG_IGN);
    // A file-size limit must show as a failed dump write, not end the meeting.
    ::signal(SIGXFSZ, SIG_IGN);
    processEpoch();
    arguments_.assign(argv, argv + argc);
    const bool micOnly = flag(arguments_, "--mic-only");
    const bool authorizationOnly = flag(arguments_, "--request-auth");

    const bool granted =
        platform.authorization.requestAuthorization() == AuthorizationStatus::Authorized;
    if (authorizationOnly) {
        emit(statusEvent(granted ? "speech-authorized" : "speech-denied"));
        exitProcess(granted ? 0 : 2);
    }
    if (!granted) {
        emit(errorEvent("speech-not-authorized"));
        exitProcess(2);
    }

    const auto localeArgument = arg("--locale");
    const Locale requested =
        localeArgument ? Locale::fromIdentifier(*localeArgument) : platform.currentLocale();
    const Locale resolved = resolveLocale(requested, platform.recognizer);
    Event locale = statusEvent("locale");
    locale["locale"] = resolved.bcp47();
    locale["requested"] = requested.bcp47();
    emit(locale);
    // One analyser for each channel that will be created below.
    platform.recognizer.expectAnalyzers(resolved, micOnly ? 1 : 2);

    auto micMeter = std::make_shared<EnvelopeMeter>("mic");
    auto farMeter = std::make_shared<EnvelopeMeter>("far");

    // The echo can only be told apart with the system audio as a reference.
    const char* echoSetting = std::getenv("KV_ECHO_CANCEL");
    // Only the exact value "0" turns cancelling off; an unset variable or any other value leaves
    // it on. The pointer may still be null when no suitable engine is available.
    const auto canceller =
        micOnly || (echoSetting && std::string_view(echoSetting) == "0")
            ? nullptr
            : EchoCanceller::make(platform.makeEchoCanceller, platform.makeConverter);

    // Off unless asked for (it cost clean speech words); on both channels, after the echo
    // canceller: what the recogniser hears, not the meters or the dump.
    const bool suppressNoise = noiseSuppressionWanted(std::getenv("KV_NOISE_SUPPRESSION"));
    const auto suppressNoiseOn = [&](ChannelTranscriber& channel) {
        channel.setNoiseSuppression(
            NoiseSuppression::make(platform.makeNoiseSuppressor, channel.targetFormat()));
    };

    std::shared_ptr<ChannelTranscriber> me;
    std::unique_ptr<MicCapture> microphone;
    // There is nothing to transcribe without the microphone, so any exception here ends the
    // process with code 1.
    try {
        me = ChannelTranscriber::create("Me", resolved, platform.recognizer);
        if (suppressNoise) suppressNoiseOn(*me);
        auto engine = platform.makeMicrophoneEngine();
        if (!engine) throw PlatformError("the audio engine could not be created");
        microphone = std::make_unique<MicCapture>(std::move(engine),
                                                  FormatConverter(platform.makeConverter));
        microphone->start(me, micMeter, canceller);
        me->start();
    } catch (const std::exception& error) {
        failRun(error);
    }

    std::shared_ptr<ChannelTranscriber> others;
    std::unique_ptr<SystemAudioCapture> system;
    std::shared_ptr<PCMDump> dump;
    if (!micOnly) {
        if (const auto path = arg("--audio-dump")) {
            dump = PCMDump::open(*path, dumpMaxSeconds, platform.makeConverter);
            if (!dump) emit(degradedError("audio-dump-open-failed", "no-diarization"));
        }
        try {
            others = ChannelTranscriber::create("others", resolved, platform.recognizer);
            if (suppressNoise) suppressNoiseOn(*others);
            system =
                std::make_unique<SystemAudioCapture>(platform.systemAudio, platform.makeConverter);
            // The same canceller went to the microphone above: this capture supplies the reference
            // that the other one consumes.
            system->start(others, dump, farMeter, canceller);
            others->start();
        } catch (const std::exception& error) {
            emit(degradedError(std::string("system-audio-failed: ") + error.what(),
                               "no-system-audio"));
            emit(degradedError("system-audio-unavailable", "no-system-audio"));
            // Both are cleared because the code below takes a null pointer to mean that the
            // channel does not exist, including in the "system" field.
            others.reset();
            system.reset();
        }
    }
    Event listening = statusEvent("listening");
    listening["system"] = system != nullptr;
    // Installed before the event goes out, so a host that sends SIGTERM as soon as it reads
    // "listening" still gets an orderly stop.
    watchForTermination();
    emit(listening);

    waitForStop();
    const auto stopRequested = std::chrono::steady_clock::now();

    // Captures stop before the meters are flushed, so that the last samples are in the final
    // envelope events.
    microphone->stop();
    if (system) system->stop();
    micMeter->flush();
    farMeter->flush();
    // Both channels begin finishing before either is waited for, so their work overlaps, and both
    // waits end at the same absolute deadline instead of adding up.
    me->beginFinish();
    if (others) others->beginFinish();
    me->finish(stopRequested + finishLimit);
    if (others) others->finish(stopRequested + finishLimit);
    if (dump) {
        dump->close();
        Event dumped = statusEvent("audio-dump");
        // An offset of -1 tells the host that the dump has no start time.
        dumped["startOffset"] = dump->startOffset().value_or(-1.0);
        dumped["sampleRate"] = std::int64_t{16000};
        emit(dumped);
    }
    emit(statusEvent("stopped"));
    // Evaluated afresh for each meter. At 1700 ms after the request 200 ms remain; at 1850 ms the
    // remaining 50 are raised to the minimum of 100.
    const auto drainLimit = [&] {
        return std::max(meterDrainMinimum,
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            stopRequested + stopLimit - std::chrono::steady_clock::now()));
    };
    micMeter->waitForWrites(drainLimit());
    farMeter->waitForWrites(drainLimit());
    exitProcess(0);
}

}  // namespace kv
