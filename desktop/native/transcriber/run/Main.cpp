/*
 * Runs one transcription session from the command line to process exit. Options that only print or
 * ask for authorisation end the process early. Otherwise the run settles authorisation, locale and
 * vocabulary, then starts the microphone channel, which is required, and the system audio channel,
 * which it can do without. Audio flows from a capture object to its transcriber and envelope
 * meter, with an echo canceller shared by both captures. After the stop request the order matters:
 * captures stop, meters flush, both channels finish against one deadline, and the last lines drain
 * before the exit. Failures leave as events, with an exit code when they are fatal.
 */
#include "Main.h"

#include <fcntl.h>
#include <signal.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "capture/AudioSources.h"
#include "capture/Envelope.h"
#include "capture/PCMDump.h"
#include "echo/EchoCanceller.h"
#include "echo/EchoCancellerChoice.h"
#include "ports/PlatformError.h"
#include "recognition/ChannelTranscriber.h"
#include "recognition/NoiseSuppression.h"
#include "recognition/Vocabulary.h"
#include "wire/Events.h"

namespace kv {

// Filled at the start of main; until then the one-argument arg finds nothing.
std::vector<std::string> KestravaTranscriber::arguments_;
KestravaTranscriber::SignalSource* KestravaTranscriber::signalSource = nullptr;
// Created by watchForTermination and null before it. waitForStop calls that method first, so it
// can dereference this pointer.
Once* KestravaTranscriber::stopRequest_ = nullptr;

namespace {

// Four hours. At 16000 samples of 2 bytes a second, that is 14400 * 32000 = 460,800,000 bytes of
// dump.
constexpr double dumpMaxSeconds = 14400;
// A stop request ends the process within stopLimit, however busy the machine: the channels'
// finalisation is waited for until finishLimit after the request (a starved decoder can take
// seconds over a long utterance and its backlog), the meters' last envelope lines until
// stopLimit, and at least meterDrainMinimum; KestravaTranscriber::exitDeadline bounds it all.
constexpr std::chrono::milliseconds finishLimit{1500};
// Leaves 250 ms after finishLimit for closing the dump and writing the last events, and 50 ms
// before exitDeadline at 1800 ms. Keep the three in that order when changing one.
constexpr std::chrono::milliseconds stopLimit{1750};
constexpr std::chrono::milliseconds meterDrainMinimum{100};

[[noreturn]] void exitProcess(int code) {
    // Capture and recogniser threads are still running: destructors must not race them, and every
    // line is already written (emit does not buffer).
    ::_exit(code);
}

// For an option that takes a value, help holds the value's placeholder, two spaces and then the
// description; usage splits it there.
struct OptionSpec {
    std::string_view name;
    bool takesValue;
    std::string_view help;
};

// Both usage and unknownOptions read this table. An option that main looks up but that is absent
// here would work and still be reported as unknown.
constexpr OptionSpec knownOptions[] = {
    {"--mic-only", false, "transcribe the microphone alone (no system audio, no dump)"},
    {"--locale", true, "ID  the recognition locale to ask for (en-US, en_US, en)"},
    {"--audio-dump", true, "PATH  write the system audio as raw 16 kHz s16le mono PCM"},
    {"--mic-source", true, "NAME  the audio server's source to use as the microphone"},
    {"--system-sink", true, "NAME  the sink whose monitor is the system audio"},
    {"--vocabulary", true, "PATH  the meeting's words and phrases, one per line (UTF-8)"},
    {"--list-devices", false, "print the microphones and system-audio devices, then exit"},
    {"--request-auth", false, "only ask for speech-recognition authorisation, then exit"},
    {"--help", false, "print this help, then exit"},
    {"--version", false, "print the version, then exit"},
};

#ifndef KV_VERSION
// Must be a string literal, because main joins it to its neighbours by literal concatenation.
#define KV_VERSION "0.0.0"
#endif

[[noreturn]] void printAndExit(const std::string& text) {
    // Plain text for a person; a host never passes these options.
    std::fwrite(text.data(), 1, text.size(), stdout);
    // exitProcess skips the flushing of stdio buffers, so without this line text written to a pipe
    // would be lost.
    std::fflush(stdout);
    exitProcess(0);
}

std::string usage() {
    std::string text =
        "Usage: KestravaTranscriber [OPTION]...\n"
        "Captures the microphone (\"Me\") and the system audio (\"others\"), transcribes both on\n"
        "this machine and writes JSON Lines events on standard output until SIGTERM, a \"stop\"\n"
        "line on standard input or its end.\n\nOptions:\n";
    for (const auto& option : knownOptions) {
        std::string line = "  " + std::string(option.name);
        const std::string_view help = option.help;
        // Only options with a value are split. "ID  the recognition locale" splits at 2, so the
        // left column becomes "  --locale ID", 13 characters padded to 30.
        const std::size_t split = option.takesValue ? help.find("  ") : std::string_view::npos;
        if (split != std::string_view::npos) {
            line += " " + std::string(help.substr(0, split));
            // At least one space follows the left column even when it is already 30 characters or
            // longer; then only that line's description moves right.
            line.resize(std::max<std::size_t>(line.size() + 1, 30), ' ');
            line += std::string(help.substr(split + 2));
        } else {
            line.resize(std::max<std::size_t>(line.size() + 1, 30), ' ');
            line += std::string(help);
        }
        text += line + "\n";
    }
    text +=
        "\nExit codes: 0 after a normal stop, 1 when the microphone channel cannot start, 2 when\n"
        "speech recognition is not authorised.\n";
    return text;
}

// Writes the devices a host may offer its user and ends the process.
[[noreturn]] void listDevicesAndExit(Platform& platform) {
    // listDevices is a callable that a platform may leave empty; calling it then would throw.
    if (!platform.listDevices) {
        emit(
            events::startFailed("this platform offers no choice of audio devices", "start-failed"));
        exitProcess(1);
    }
    std::vector<AudioDevice> devices;
    try {
        devices = platform.listDevices();
    } catch (const PlatformError& error) {
        emit(events::startFailed(error.what(), error.code()));
        exitProcess(1);
    }
    for (const auto& device : devices) {
        const bool microphone = device.kind == AudioDevice::Kind::Microphone;
        emit(events::device(microphone ? "microphone" : "system", device.name, device.description,
                            device.isDefault));
    }
    exitProcess(0);
}

// The error code a start failure reports: the platform's own when it gave one.
std::string codeOf(const std::exception& error) {
    // Looks at the dynamic type, so callers can catch std::exception and still report a platform's
    // specific code.
    if (const auto* platform = dynamic_cast<const PlatformError*>(&error)) return platform->code();
    return "start-failed";
}

// Used for the microphone channel, without which there is no run. A system audio failure is
// reported in main and the run goes on.
[[noreturn]] void failRun(const std::exception& error) {
    emit(events::startFailed(error.what(), codeOf(error)));
    exitProcess(1);
}

std::string lowercaseAscii(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<std::string> KestravaTranscriber::arg(const std::vector<std::string>& arguments,
                                                    std::string_view name) {
    const auto found = std::find(arguments.begin(), arguments.end(), name);
    // Only the first occurrence counts: if it is the last argument the result is empty, even when
    // an earlier argument could pass for a value.
    if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
    // With "--locale --mic-only" the locale has no value, so main falls back to the platform's
    // current locale and --mic-only still counts as a flag.
    if (found[1].starts_with("--")) return std::nullopt;
    return found[1];
}

std::optional<std::string> KestravaTranscriber::arg(std::string_view name) {
    return arg(arguments_, name);
}

bool KestravaTranscriber::flag(const std::vector<std::string>& arguments, std::string_view name) {
    return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

std::vector<std::string> KestravaTranscriber::unknownOptions(
    const std::vector<std::string>& arguments) {
    std::vector<std::string> unknown;
    // Index 0 is the program's path. In "--locale en_US --mic-olny" the value en_US is stepped
    // over and only "--mic-olny" is returned. Words without "--" are not reported.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!argument.starts_with("--")) continue;
        const auto known = std::find_if(std::begin(knownOptions), std::end(knownOptions),
                                        [&](const OptionSpec& o) { return o.name == argument; });
        if (known == std::end(knownOptions)) {
            unknown.push_back(argument);
        } else if (known->takesValue && i + 1 < arguments.size() &&
                   !arguments[i + 1].starts_with("--")) {
            ++i;  // its value, whatever it looks like
        }
    }
    return unknown;
}

Locale KestravaTranscriber::resolveLocale(const Locale& requested, Recognizer& recognizer) {
    const std::string wanted = lowercaseAscii(requested.bcp47());
    // The language is the first non-empty piece between hyphens: "en-us" gives "en". If there is
    // no such piece, the whole text stays in use.
    std::string language = wanted;
    std::size_t begin = 0;
    while (begin < wanted.size()) {
        const std::size_t end = std::min(wanted.find('-', begin), wanted.size());
        if (end > begin) {
            language = wanted.substr(begin, end - begin);
            break;
        }
        begin = end + 1;
    }
    const std::vector<Locale> installed = recognizer.installedLocales();
    // Exact matches get a full pass of their own, so a request for en-US picks en-US even when
    // en-GB is listed before it.
    for (const auto& locale : installed) {
        if (lowercaseAscii(locale.bcp47()) == wanted) return locale;
    }
    for (const auto& locale : installed) {
        // The hyphen keeps "en" from matching a longer language code that merely starts with the
        // same letters. When only en-GB is installed, a request for en-US ends here.
        if (lowercaseAscii(locale.bcp47()).starts_with(language + "-")) return locale;
    }
    if (auto supported = recognizer.supportedLocale(requested)) return *supported;
    return Locale::fromIdentifier("en-US");
}

int KestravaTranscriber::main(int argc, char** argv, Platform& platform) {
    // A host that closed our standard output must not kill us; failed writes are ignored anyway.
    ::signal(SIGPIPE, SIG_IGN);
    // A file-size limit must show as a failed dump write, not end the meeting.
    ::signal(SIGXFSZ, SIG_IGN);
    processEpoch();
    arguments_.assign(argv, argv + argc);
    if (flag(arguments_, "--help")) printAndExit(usage());
    if (flag(arguments_, "--version")) printAndExit("KestravaTranscriber " KV_VERSION "\n");
    if (flag(arguments_, "--list-devices")) listDevicesAndExit(platform);
    // Set before any capture object is made, since the engines and the system audio service come
    // from this platform object. Empty when the option is absent.
    platform.microphoneDevice = arg("--mic-source");
    platform.systemAudioDevice = arg("--system-sink");
    const bool micOnly = flag(arguments_, "--mic-only");
    const bool authorizationOnly = flag(arguments_, "--request-auth");

    const bool granted =
        platform.authorization.requestAuthorization() == AuthorizationStatus::Authorized;
    // With --request-auth a refusal is the answer asked for, so it has its own event, yet it
    // shares exit code 2 with a refused run.
    if (authorizationOnly) {
        emit(granted ? events::speechAuthorized() : events::speechDenied());
        exitProcess(granted ? 0 : 2);
    }
    if (!granted) {
        emit(events::speechNotAuthorized());
        exitProcess(2);
    }

    const auto localeArgument = arg("--locale");
    const Locale requested =
        localeArgument ? Locale::fromIdentifier(*localeArgument) : platform.currentLocale();
    const Locale resolved = resolveLocale(requested, platform.recognizer);
    emit(events::locale(resolved.bcp47(), requested.bcp47()));
    // A misspelt option must not pass unnoticed (a misspelt --mic-only would capture the system
    // audio), yet it does not stop the run.
    for (const auto& option : unknownOptions(arguments_)) emit(events::unknownOption(option));
    // Both channels' decoders are built with the vocabulary, so it goes to the recogniser first.
    if (const auto path = arg("--vocabulary")) {
        std::string why;
        // An unreadable vocabulary is reported and the run goes on without it.
        if (const auto entries = readVocabulary(*path, &why)) {
            auto skipped = platform.recognizer.useVocabulary(*entries);
            if (!skipped.empty()) emit(events::vocabularyEntriesSkipped(std::move(skipped)));
        } else {
            emit(events::vocabularyUnreadable(*path, why));
        }
    }
    platform.recognizer.expectAnalyzers(resolved, micOnly ? 1 : 2);

    auto micMeter = std::make_shared<EnvelopeMeter>("mic");
    auto farMeter = std::make_shared<EnvelopeMeter>("far");

    // The echo can only be told apart with the system audio as a reference.
    const auto canceller =
        micOnly ? nullptr
                : EchoCanceller::make(chooseEchoCanceller(platform.echoCancellers,
                                                          std::getenv("KV_ECHO_CANCEL")));

    // Off unless asked for (it cost clean speech words); on both channels, after the echo
    // canceller: what the recogniser hears, not the meters or the dump.
    const bool suppressNoise = noiseSuppressionWanted(std::getenv("KV_NOISE_SUPPRESSION"));
    // The suppressor is built for the channel's target format, so the channel must exist first;
    // both callers do this before starting the channel.
    const auto suppressNoiseOn = [&](ChannelTranscriber& channel) {
        channel.setNoiseSuppression(
            NoiseSuppression::make(platform.makeNoiseSuppressor, channel.targetFormat()));
    };

    std::shared_ptr<ChannelTranscriber> me;
    std::unique_ptr<MicCapture> microphone;
    // Any exception in this block ends the process with code 1. Nothing needs undoing, because
    // failRun does not return.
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
            std::string why;
            // A dump that cannot be opened stays null and costs the run only the dump; the system
            // audio is still transcribed.
            dump = PCMDump::open(*path, dumpMaxSeconds, &why);
            if (!dump) emit(events::dumpOpenFailed(*path, why));
        }
        try {
            others = ChannelTranscriber::create("others", resolved, platform.recognizer);
            // Several remote people share the system audio; the user is alone on the microphone.
            others->enableVoiceLabels();
            if (suppressNoise) suppressNoiseOn(*others);
            system =
                std::make_unique<SystemAudioCapture>(platform.systemAudio, platform.makeConverter);
            system->start(others, dump, farMeter, canceller);
            others->start();
        } catch (const std::exception& error) {
            emit(events::systemAudioFailed(error.what(), codeOf(error)));
            emit(events::systemAudioUnavailable());
            // Both are dropped together, so the null checks during the stop skip this channel and
            // "listening" reports that there is no system audio. An opened dump is kept and still
            // closed and reported at the end.
            others.reset();
            system.reset();
        }
    }
    watchForTermination();
    emit(events::listening(system != nullptr));

    const auto stopRequested = waitForStop();

    // The captures stop before the meters are flushed and the channels finish, so that no new
    // audio arrives behind the final data.
    microphone->stop();
    if (system) system->stop();
    micMeter->flush();
    farMeter->flush();
    // Both channels begin finishing before either is waited for, so their work overlaps. The
    // deadline is a point in time counted from the request: if the first wait uses 1200 ms of the
    // 1500, the second has at most 300 left.
    me->beginFinish();
    if (others) others->beginFinish();
    me->finish(stopRequested + finishLimit);
    if (others) others->finish(stopRequested + finishLimit);
    if (dump) {
        dump->close();
        // An offset of -1 means that the dump has no start offset.
        emit(events::audioDump(dump->startOffset().value_or(-1.0), std::int64_t{16000}));
    }
    emit(events::stopped());
    // Recomputed for each meter. At 1500 ms after the request it gives 250 ms; at 1700 ms the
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
