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

#include "capture/AudioSources.h"
#include "capture/Envelope.h"
#include "capture/PCMDump.h"
#include "echo/EchoCanceller.h"
#include "recognition/NoiseSuppression.h"
#include "platform/PlatformError.h"
#include "recognition/ChannelTranscriber.h"
#include "wire/Wire.h"

namespace kv {

std::vector<std::string> KestravaTranscriber::arguments_;
KestravaTranscriber::SignalSource* KestravaTranscriber::signalSource = nullptr;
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

std::string lowercaseAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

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

Locale KestravaTranscriber::resolveLocale(const Locale& requested, Recognizer& recognizer) {
    const std::string wanted = lowercaseAscii(requested.bcp47());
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
    for (const auto& locale : installed) {
        if (lowercaseAscii(locale.bcp47()) == wanted) return locale;
    }
    for (const auto& locale : installed) {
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
    platform.recognizer.expectAnalyzers(resolved, micOnly ? 1 : 2);

    auto micMeter = std::make_shared<EnvelopeMeter>("mic");
    auto farMeter = std::make_shared<EnvelopeMeter>("far");

    // The echo can only be told apart with the system audio as a reference.
    const char* echoSetting = std::getenv("KV_ECHO_CANCEL");
    const auto canceller = micOnly || (echoSetting && std::string_view(echoSetting) == "0")
                               ? nullptr
                               : EchoCanceller::make(platform.makeEchoCanceller);

    // Off unless asked for (it cost clean speech words); on both channels, after the echo
    // canceller: what the recogniser hears, not the meters or the dump.
    const bool suppressNoise = noiseSuppressionWanted(std::getenv("KV_NOISE_SUPPRESSION"));
    const auto suppressNoiseOn = [&](ChannelTranscriber& channel) {
        channel.setNoiseSuppression(
            NoiseSuppression::make(platform.makeNoiseSuppressor, channel.targetFormat()));
    };

    std::shared_ptr<ChannelTranscriber> me;
    std::unique_ptr<MicCapture> microphone;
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
            dump = PCMDump::open(*path, dumpMaxSeconds);
            if (!dump) emit(degradedError("audio-dump-open-failed", "no-diarization"));
        }
        try {
            others = ChannelTranscriber::create("others", resolved, platform.recognizer);
            if (suppressNoise) suppressNoiseOn(*others);
            system =
                std::make_unique<SystemAudioCapture>(platform.systemAudio, platform.makeConverter);
            system->start(others, dump, farMeter, canceller);
            others->start();
        } catch (const std::exception& error) {
            emit(degradedError(std::string("system-audio-failed: ") + error.what(),
                               "no-system-audio"));
            emit(degradedError("system-audio-unavailable", "no-system-audio"));
            others.reset();
            system.reset();
        }
    }
    Event listening = statusEvent("listening");
    listening["system"] = system != nullptr;
    watchForTermination();
    emit(listening);

    waitForStop();
    const auto stopRequested = std::chrono::steady_clock::now();

    microphone->stop();
    if (system) system->stop();
    micMeter->flush();
    farMeter->flush();
    me->beginFinish();
    if (others) others->beginFinish();
    me->finish(stopRequested + finishLimit);
    if (others) others->finish(stopRequested + finishLimit);
    if (dump) {
        dump->close();
        Event dumped = statusEvent("audio-dump");
        dumped["startOffset"] = dump->startOffset().value_or(-1.0);
        dumped["sampleRate"] = std::int64_t{16000};
        emit(dumped);
    }
    emit(statusEvent("stopped"));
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
