// The run sequence as the host sees it: the harness process on scripted platforms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The process id keeps test processes that run at the same time out of each other's files. Nothing
// is created here.
fs::path scratchFolder() {
    return fs::temp_directory_path() / ("kv-harness-" + std::to_string(::getpid()));
}

// Creates the scratch folder itself but no folders within `name`, which the tests of an unopenable
// dump path rely on.
fs::path scratch(const std::string& name) {
    fs::create_directories(scratchFolder());
    return scratchFolder() / name;
}

// The scratch folder goes once every test of the process has run.
class ScratchCleanup : public ::testing::Environment {
  public:
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload does not throw when the folder cannot be removed, so cleaning up
        // cannot fail a run.
        fs::remove_all(scratchFolder(), ignored);
    }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object and deletes it.
[[maybe_unused]] const auto* const g_scratchCleanup =
    ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

// One harness process with pipes on its standard input and output.
class Harness {
  public:
    // With closedOutput the read end of standard output is closed at once, as by a host that went
    // away.
    // A launcher (a program and its arguments) starts the harness through it. With
    // stopReadingAfter the output is read up to that status and then held open unread, as by a
    // host that stopped reading.
    Harness(const json& scenario, std::vector<std::string> args, bool closedOutput = false,
            std::vector<std::string> launcher = {},
            std::optional<std::string> stopReadingAfter = std::nullopt)
        : stopReadingAfter_(std::move(stopReadingAfter)) {
        ::signal(SIGPIPE, SIG_IGN);
        // Atomic because the stop race test constructs harnesses from several threads at once;
        // each needs its own scenario and stderr file.
        static std::atomic<int> counter = 0;
        const std::string run = std::to_string(counter++);
        scenarioPath_ = scratch("scenario-" + run + ".json");
        stderrPath_ = scratch("stderr-" + run + ".txt");
        // The temporary stream closes at the end of this statement, so the scenario is completely
        // written before the process starts.
        std::ofstream(scenarioPath_) << scenario.dump();
        int in[2], out[2];
        // Close-on-exec keeps these ends out of other harnesses spawned at the same time. A stray
        // copy of the write end would keep this child from seeing the end of its input. The dup2
        // actions below give the child descriptors 0 and 1 without that flag.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The order is launcher, harness path, scenario path, options. With a launcher of "sh -c
        // script", the harness path becomes $0 and the rest becomes "$@", so the script can exec
        // the harness with its arguments intact.
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {KV_HARNESS_PATH, scenarioPath_.string()});
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers refer into the strings of `argv`, which must not change until the spawn
        // is done. The list ends with the null pointer that exec requires.
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        // posix_spawn does not search PATH, so the first element has to be a path. The child
        // inherits this process's environment, which is how a test passes it settings.
        EXPECT_EQ(::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // With the child's ends closed above, this process holds no write end of the output pipe,
        // so the reader sees end of file once the child is gone.
        stdin_ = in[1];
        if (closedOutput) {
            ::close(out[0]);
            // No line will ever arrive, so waiting for one must return at once. The empty thread
            // keeps reader_ joinable, which events() and the destructor depend on.
            eof_ = true;
            reader_ = std::thread([] {});
        } else {
            reader_ = std::thread([this, fd = out[0]] { readAll(fd); });
        }
    }

    // The order matters: the process must be gone before the join, since its exit is what ends a
    // reader still waiting for output. A process already reaped is not killed again, because its
    // id may belong to another one by now.
    ~Harness() {
        closeInput();
        if (!waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        reader_.join();
        // Closed only after the process has ended, so that a blocked writer is not released by a
        // broken pipe while a test still watches it.
        if (unreadOutput_ >= 0) ::close(unreadOutput_);
        fs::remove(scenarioPath_);
        // The transcriber writes nothing to standard error, whatever happens.
        std::ifstream errors(stderrPath_);
        const std::string written{std::istreambuf_iterator<char>(errors), {}};
        EXPECT_EQ(written, "");
        fs::remove(stderrPath_);
    }

    // A run that already ended has closed its input; that is no failure here.
    void write(const std::string& text) {
        // SIGPIPE is ignored since the constructor, so writing to a process that has ended returns
        // an error instead of killing the test program.
        [[maybe_unused]] const ssize_t written = ::write(stdin_, text.data(), text.size());
    }
    void closeInput() {
        // The -1 makes a second call harmless: tests close the input themselves and the destructor
        // does so again.
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // Use this only before the process is reaped; afterwards the id may be reused.
    void signal(int number) { ::kill(pid_, number); }

    // Waits until a line with this "status" was written.
    bool awaitStatus(const std::string& status, std::chrono::seconds limit = 20s) {
        std::unique_lock guard(mutex_);
        // The end of output also ends the wait, so a run that exits early fails at once instead of
        // after the full limit. The status is then looked up again, since the wait can end without
        // it.
        changed_.wait_for(guard, limit, [&] { return eof_ || hasStatus(status); });
        return hasStatus(status);
    }

    // Waits until the lines written so far satisfy `done`.
    bool awaitEvents(const std::function<bool(const std::vector<json>&)>& done,
                     std::chrono::seconds limit = 20s) {
        // `done` runs with mutex_ held, so it must look only at the vector it is given; calling
        // back into this object's waiting methods would deadlock.
        std::unique_lock guard(mutex_);
        changed_.wait_for(guard, limit, [&] { return eof_ || done(events_); });
        return done(events_);
    }

    // True once the unread output fills the pipe, so that the next line blocks its writer.
    bool awaitFullOutput(std::chrono::seconds limit = 20s) {
        // This polls because nothing signals how full the pipe is. It needs a harness built with
        // stopReadingAfter; for others unreadOutput_ stays -1 and the result is false after the
        // limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard guard(mutex_);
                if (unreadOutput_ >= 0) {
                    int queued = 0;
                    // The threshold follows the pipe's real capacity: for 65536 bytes, more than
                    // 49152 must be queued.
                    const int capacity = ::fcntl(unreadOutput_, F_GETPIPE_SZ);
                    // A pipe fills by pages, each left with less than a line unused.
                    if (::ioctl(unreadOutput_, FIONREAD, &queued) == 0 && capacity > 0 &&
                        queued > capacity * 3 / 4) {
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The exit status as from waitpid, or nothing when the process still ran after `limit` (it is
    // then killed).
    std::optional<int> waitAtMost(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // With WNOHANG, 0 means the child is still running. On a timeout waited_ stays false,
        // which leaves the killing and reaping to the destructor.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        waited_ = true;
        return status;
    }

    // The exit status as from waitpid.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return status;
    }

    // Blocks until the reader is finished, so call it once the process has ended or is sure to
    // end. After the join no other thread touches events_, so no lock is needed. A fresh empty
    // thread takes the reader's place so that a second call, and the destructor, can join again.
    std::vector<json> events() {
        reader_.join();
        reader_ = std::thread([] {});
        return events_;
    }

  private:
    // The caller holds mutex_, or has already joined the reader. Events without a "status" count
    // as having an empty one.
    bool hasStatus(const std::string& status) const {
        for (const auto& e : events_) {
            if (e.value("status", "") == status) return true;
        }
        return false;
    }

    // Runs on reader_ and owns `fd`, which it closes at end of output unless reading stops early.
    void readAll(int fd) {
        std::string pending;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(got));
            std::size_t end;
            // One read may bring several lines or part of one. After a complete line and half of
            // the next, the first is recorded and the half stays in `pending` for the next read. A
            // line that is not JSON throws on this thread, which ends the whole test program.
            while ((end = pending.find('\n')) != std::string::npos) {
                json event = json::parse(pending.substr(0, end));  // every line is JSON
                pending.erase(0, end + 1);
                std::lock_guard guard(mutex_);
                const bool last =
                    stopReadingAfter_ && event.value("status", "") == *stopReadingAfter_;
                events_.push_back(std::move(event));
                changed_.notify_all();
                if (last) {
                    // The descriptor stays open and is handed to the destructor: closing it would
                    // give the child a write error instead of a full pipe. Lines already read past
                    // this one are dropped. Waiters notified above cannot look before eof_ is set,
                    // because the lock is held until the return.
                    unreadOutput_ = fd;
                    eof_ = true;
                    return;
                }
            }
        }
        ::close(fd);
        std::lock_guard guard(mutex_);
        // Output that stops in the middle of a line is a failure, even when every complete line
        // was good.
        EXPECT_TRUE(pending.empty()) << "unterminated output: " << pending;
        eof_ = true;
        changed_.notify_all();
    }

    std::optional<std::string> stopReadingAfter_;
    // The read end left open by stopReadingAfter, otherwise -1.
    int unreadOutput_ = -1;
    fs::path scenarioPath_;
    fs::path stderrPath_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    // Set once pid_ has been reaped; from then on pid_ must not be signalled or waited for.
    bool waited_ = false;
    // Joinable from the end of the constructor to the destructor, with an empty thread standing in
    // when there is nothing to read.
    std::thread reader_;
    // Guards events_, eof_ and unreadOutput_ while the reader runs.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> events_;
    // Means that no further line will be recorded: the output ended, was closed from the start, or
    // is no longer being read.
    bool eof_ = false;
};

// The start-up and stop lines: status names and error texts, without segments and envelopes.
std::vector<std::string> milestones(const std::vector<json>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) {
        // The events are const, so operator[] cannot add a missing key: every line has to carry a
        // "type".
        if (e["type"] == "status") names.push_back(e["status"]);
        if (e["type"] == "error") names.push_back(e["error"]);
    }
    return names;
}

// Returns the first match as a pointer into `events`, valid only as long as that vector, or null
// when nothing matches. The key may be absent from an event, but where it is present it must hold
// a string.
const json* find(const std::vector<json>& events, const std::string& key,
                 const std::string& value) {
    for (const auto& e : events) {
        if (e.value(key, "") == value) return &e;
    }
    return nullptr;
}

// A death by signal maps to 128 plus its number, as in a shell: SIGTERM (15) gives 143. It can
// therefore not pass for exit code 0, 1 or 2.
int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The position decides the speaker: first the microphone's channel ("Me"), then the system audio's
// ("others"). An empty object leaves a channel without special behaviour.
json channels(json me, json others = json::object()) {
    return json::array({me, others});
}

// The first text comes after one buffer. The second is set for buffer 1000, far beyond what these
// runs play before they stop, so it can appear only when the recogniser is finalised. Finding "...
// end" thus proves that the stop waited for the final results.
json speaking(const char* text) {
    return {{"steps",
             json::array({{{"afterBuffers", 1}, {"text", text}, {"start", 0.5}, {"duration", 1}},
                          {{"afterBuffers", 1000}, {"text", std::string(text) + " end"}}})}};
}

// One scripted run and what the host must see: `expected` lists the milestones in order and `code`
// is the exit code. An optional left empty is not checked.
struct RunCase {
    const char* name;
    json scenario;
    std::vector<std::string> args;
    std::vector<std::string> expected;
    int code;
    std::optional<bool> system = std::nullopt;            // "listening" reports this
    std::optional<std::string> requested = std::nullopt;  // "locale" reports this
};

TEST(Harness, RunSequences) {
    // The parent folders do not exist, so opening this dump fails without any need for special
    // permissions.
    const std::string missingDump = scratch("no/such/dir/dump.raw").string();
    const std::string unwantedDump = scratch("mic-only.raw").string();
    const json mic = {{"buffers", 3}};
    // The exit codes fall into groups: 2 when speech is not authorised, 1 when the microphone or
    // the "Me" channel cannot start, and 0 once listening was reached. Trouble with the dump or
    // the system audio adds error lines but does not end the run.
    const RunCase cases[] = {
        {"authorisation only, granted",
         {},
         {"--request-auth", "--locale", "de", "--mic-only"},
         {"speech-authorized"},
         0},
        {"authorisation only, denied",
         {{"authorization", "denied"}},
         {"--request-auth"},
         {"speech-denied"},
         2},
        {"authorisation only, restricted",
         {{"authorization", "restricted"}},
         {"--request-auth"},
         {"speech-denied"},
         2},
        {"not authorised", {{"authorization", "notDetermined"}}, {}, {"speech-not-authorized"}, 2},
        {"Me model lookup fails",
         {{"channels", channels({{"assetRequestError", "no assets"}})}},
         {},
         {"locale", "no assets"},
         1},
        {"Me download fails",
         {{"channels", channels({{"needsDownload", true}, {"downloadError", "offline"}})}},
         {},
         {"locale", "downloading-model", "offline"},
         1},
        {"microphone fails",
         {{"microphone", {{"startError", "microphone refused"}}}},
         {},
         {"locale", "microphone refused"},
         1},
        {"Me start fails",
         {{"channels", channels({{"startError", "analyzer refused"}})}},
         {},
         {"locale", "analyzer refused"},
         1},
        {"microphone only",
         {{"microphone", mic}},
         {"--mic-only", "--audio-dump", unwantedDump},
         {"locale", "listening", "stopped"},
         0,
         false},
        {"locale without a value",
         {{"microphone", mic}, {"currentLocale", "fr_CA"}, {"installedLocales", {"fr-FR"}}},
         {"--locale", "--mic-only"},
         {"locale", "listening", "stopped"},
         0,
         false,
         "fr-CA"},
        {"dump cannot be opened",
         {{"microphone", mic}},
         {"--audio-dump", missingDump},
         {"locale", "audio-dump-open-failed", "listening", "stopped"},
         0,
         true},
        {"both models downloaded, dump opened before the others channel",
         {{"microphone", mic},
          {"channels", channels({{"needsDownload", true}}, {{"needsDownload", true}})}},
         {"--audio-dump", missingDump},
         {"locale", "downloading-model", "audio-dump-open-failed", "downloading-model", "listening",
          "stopped"},
         0,
         true},
        {"system audio refused",
         {{"microphone", mic}, {"systemAudio", {{"contentError", "capture refused"}}}},
         {"--audio-dump", scratch("refused.raw").string()},
         {"locale", "system-audio-failed: capture refused", "system-audio-unavailable", "listening",
          "audio-dump", "stopped"},
         0,
         false},
        {"others start fails",
         {{"microphone", mic}, {"channels", channels({}, {{"startError", "busy"}})}},
         {},
         {"locale", "system-audio-failed: busy", "system-audio-unavailable", "listening",
          "stopped"},
         0,
         false},
        {"no display",
         {{"microphone", mic}, {"systemAudio", {{"displays", 0}}}},
         {},
         {"locale", "no-display-for-system-audio", "listening", "stopped"},
         0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(c.scenario, c.args);
        // Sent without waiting for "listening": the line stays in the pipe until the run reads it.
        // Runs that fail earlier end without it, and the write then does no harm.
        harness.write("stop\n");
        EXPECT_EQ(exitCode(harness.wait()), c.code);
        const auto events = harness.events();
        EXPECT_EQ(milestones(events), c.expected);
        for (const auto& e : events) {
            // An error that only degrades the run must not be marked fatal.
            if (e["type"] == "error" && e.contains("degraded")) {
                EXPECT_EQ(e["fatal"], false);
            }
        }
        if (c.system) {
            const json* listening = find(events, "status", "listening");
            // Stops the test here rather than dereferencing null below.
            ASSERT_TRUE(listening);
            EXPECT_EQ((*listening)["system"], *c.system);
        }
        if (c.requested) {
            const json* locale = find(events, "status", "locale");
            ASSERT_TRUE(locale);
            EXPECT_EQ((*locale)["requested"], *c.requested);
            // The requested fr-CA is not installed, so the installed fr-FR of the same language is
            // used, while "requested" keeps what was asked for.
            EXPECT_EQ((*locale)["locale"], "fr-FR");
        }
        if (const json* dumped = find(events, "status", "audio-dump")) {
            EXPECT_EQ((*dumped)["startOffset"], -1);  // no audio reached the dump
        }
    }
    // The second path was passed along with --mic-only, which must not create a dump at all.
    EXPECT_FALSE(fs::exists(missingDump));
    EXPECT_FALSE(fs::exists(unwantedDump));
}

TEST(Harness, FullRunWithDumpWritesEverythingBeforeExit) {
    const auto dump = scratch("full.raw");
    const json scenario = {{"channels", channels(speaking("hello"), speaking("hi there"))},
                           {"microphone", {{"buffers", 8}}},
                           {"systemAudio", {{"buffers", 8}}},
                           {"installedLocales", {"fr-FR", "de-DE"}}};
    // The underscore form is accepted and reported as de-AT. Of the installed fr-FR and de-DE, the
    // one with the same language is chosen.
    Harness harness(scenario, {"--locale", "de_AT", "--audio-dump", dump.string()});
    ASSERT_TRUE(harness.awaitStatus("listening"));
    std::this_thread::sleep_for(300ms);  // let the scripted audio flow
    // Closing the input is the stop request in this run; no stop line is sent.
    harness.closeInput();
    EXPECT_EQ(exitCode(harness.wait()), 0);
    const auto events = harness.events();
    EXPECT_EQ(milestones(events),
              (std::vector<std::string>{"locale", "listening", "audio-dump", "stopped"}));
    const json* locale = find(events, "status", "locale");
    EXPECT_EQ((*locale)["locale"], "de-DE");
    EXPECT_EQ((*locale)["requested"], "de-AT");
    EXPECT_EQ((*find(events, "status", "listening"))["system"], true);
    const json* dumped = find(events, "status", "audio-dump");
    EXPECT_GE((*dumped)["startOffset"].get<double>(), 0);
    EXPECT_EQ((*dumped)["sampleRate"], 16000);
    // A loose lower bound: 8 buffers of 4096 frames at 48 kHz last about 0.68 s, which is some
    // 10900 samples at 16000 Hz.
    EXPECT_GT(fs::file_size(dump), 8000u);
    // Results delivered at finalisation and both meters' last envelopes are all written.
    for (const char* text : {"hello", "hello end", "hi there", "hi there end"}) {
        EXPECT_TRUE(find(events, "text", text)) << text;
    }
    // 8 buffers of 4096 frames at 48 kHz are 34 whole envelope frames per meter, the last 9 of
    // them sent by the flush at stop.
    for (const char* meter : {"mic", "far"}) {
        // Summed over all events of the meter, since the frames arrive in batches: 25 and then 9.
        std::size_t frames = 0;
        for (const auto& e : events) {
            if (e["type"] == "env" && e["channel"] == meter) frames += e["e"].size();
        }
        EXPECT_EQ(frames, 34u) << meter;
    }
    fs::remove(dump);
}

// The host places events by when it started the process: time spent before the run sequence
// (loading libraries; here a shell that waits before it becomes the harness) is counted.
TEST(Harness, TimesCountFromTheProcessStart) {
    // The earliest time accepted below is 0.5 - 0.085 - 0.005 = 0.41 s. A clock that started in
    // the harness itself would leave out this half second.
    constexpr double kBeforeMain = 0.5;
    const json scenario = {{"microphone", {{"buffers", 4}}}, {"systemAudio", {{"buffers", 4}}}};
    // exec replaces the shell without changing the process id, so waiting and signals reach the
    // harness itself, and its start time is that of the shell.
    Harness harness(
        scenario, {}, false,
        {"/bin/sh", "-c", "sleep " + std::to_string(kBeforeMain) + "; exec \"$0\" \"$@\""});
    ASSERT_TRUE(harness.awaitStatus("listening"));
    std::this_thread::sleep_for(300ms);  // let the scripted audio flow
    harness.closeInput();
    EXPECT_EQ(exitCode(harness.wait()), 0);
    std::size_t meters = 0;
    for (const auto& e : harness.events()) {
        if (e["type"] != "env") continue;
        ++meters;
        // A meter's first audio was heard one buffer (4096 frames at 48 kHz) before it came; the
        // kernel's start time is known to half of its 10 ms tick.
        EXPECT_GE(e["t0"].get<double>(), kBeforeMain - 4096 / 48000.0 - 0.005) << e.dump();
    }
    // Without any envelope the loop above would have checked nothing.
    EXPECT_GT(meters, 0u);
}

TEST(Harness, StopRequests) {
    // The steps run in a fixed order: write the input unless it is empty, send SIGTERM, then close
    // the input.
    struct Case {
        const char* name;
        std::string input;
        bool close;
        bool sigterm;
    };
    // A stop is a whole line reading "stop", whatever its case and surrounding white space. "stop
    // now" and "stopped" do not count, so in the third case it is the last line that ends the run.
    // A final line without a line feed is complete once the input ends.
    const Case cases[] = {
        {"stop line", "stop\n", false, false},
        {"spaced upper case with CRLF", "\t STOP \r\n", false, false},
        {"after other lines", "stop now\nstopped\n\nStop\n", false, false},
        {"last line without line feed", "stop", true, false},
        {"end of input", "", true, false},
        {"SIGTERM", "", false, true},
        {"SIGTERM and stop together", "stop\n", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The microphone plays without end (-1), so the run cannot finish by running out of audio;
        // the stop request has to end it.
        Harness harness({{"microphone", {{"buffers", -1}, {"intervalMs", 5}}}}, {"--mic-only"});
        ASSERT_TRUE(harness.awaitStatus("listening"));
        if (c.sigterm) std::this_thread::sleep_for(200ms);  // the wait has begun
        if (!c.input.empty()) harness.write(c.input);
        if (c.sigterm) harness.signal(SIGTERM);
        if (c.close) harness.closeInput();
        EXPECT_EQ(exitCode(harness.wait()), 0);
        // There is exactly one "stopped", also when a signal and a stop line arrive together.
        EXPECT_EQ(milestones(harness.events()),
                  (std::vector<std::string>{"locale", "listening", "stopped"}));
    }
}

// A host may signal the moment it reads "listening": that stop must never be lost, alone or
// together with a stop line. Many runs, since a lost stop is a race of a few microseconds.
TEST(Harness, StopAsSoonAsListeningIsReadIsNeverLost) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizers look for memory and ordering faults, which a few runs show; the race's odds need
    // the full count, which the plain build runs.
    constexpr int runsPerWay = 25;
#else
    constexpr int runsPerWay = 200;
#endif
    // The number of harness processes kept running side by side.
    constexpr int parallel = 4;
    const json scenario = {{"channels", channels(speaking("hello"), speaking("hi there"))},
                           {"microphone", {{"buffers", -1}, {"intervalMs", 5}}},
                           {"systemAudio", {{"buffers", -1}, {"intervalMs", 5}}}};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    // Called from several threads, so it collects failures under a lock and reports them as text,
    // which also lets the remaining runs go on after a failure.
    auto run = [&](int index) {
        // Even runs send SIGTERM alone, odd runs a stop line first, which gives runsPerWay runs of
        // each kind.
        const bool withLine = index % 2 == 1;
        const auto dump = scratch("stop-race-" + std::to_string(index) + ".raw");
        std::string failure;
        {
            // This inner scope destroys the harness before the dump is removed, so no process is
            // still writing to the file by then.
            Harness harness(scenario, {"--audio-dump", dump.string()});
            if (!harness.awaitStatus("listening")) {
                failure = "no listening";
            } else {
                if (withLine) harness.write("stop\n");
                // There is deliberately no pause after "listening" was read: the gap between that
                // line and the start of the wait is what this test aims at.
                harness.signal(SIGTERM);
                const int code = exitCode(harness.wait());
                const auto events = harness.events();
                // Finding one "stopped" at the very end shows that nothing was reported after it.
                // The count is tested first, so back() is not reached on an empty list.
                const auto names = milestones(events);
                if (code != 0) {
                    failure = "exit " + std::to_string(code);
                } else if (std::count(names.begin(), names.end(), "stopped") != 1 ||
                           names.back() != "stopped") {
                    failure = "not one final stopped";
                } else if (!find(events, "status", "audio-dump")) {
                    failure = "no audio-dump";
                } else if (!find(events, "text", "hello end") ||
                           !find(events, "text", "hi there end")) {
                    failure = "final segments missing";
                }
            }
        }
        fs::remove(dump);
        if (!failure.empty()) {
            std::lock_guard guard(failuresLock);
            failures.push_back(std::string(withLine ? "stop line and SIGTERM" : "SIGTERM") +
                               " run " + std::to_string(index) + ": " + failure);
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w) {
        workers.emplace_back([&, w] {
            // Worker w takes runs w, w + 4, w + 8 and so on, so no index is run twice. As the
            // stride is even, workers 0 and 2 send only the signal, and workers 1 and 3 also the
            // line.
            for (int i = w; i < 2 * runsPerWay; i += parallel) run(i);
        });
    }
    for (auto& worker : workers) worker.join();
    // GoogleTest evaluates the streamed message only on failure, so front() is not called on an
    // empty list.
    EXPECT_TRUE(failures.empty()) << failures.size() << " lost stops, first: " << failures.front();
}

// With KV_NOISE_SUPPRESSION=1 each channel's recogniser hears its audio through the platform's
// noise suppressor (here one that halves the level); otherwise as converted.
TEST(Harness, NoiseSuppressionOnBothChannelsAndItsSwitch) {
    struct Case {
        const char* name;
        std::optional<float> gain;
        const char* setting;  // KV_NOISE_SUPPRESSION; nullptr: unset
        const char* heard;    // the peak each recogniser heard
    };
    // The signal's amplitude is 0.5, so a suppressor with gain 0.5 leaves a peak of 0.25. In the
    // other three cases the recognisers hear the full 0.50.
    const Case cases[] = {
        {"turned on", 0.5f, "1", "0.25"},
        {"setting unset", 0.5f, nullptr, "0.50"},
        {"turned off", 0.5f, "0", "0.50"},
        {"turned on, no suppressor on the platform", std::nullopt, "1", "0.50"},
    };
    // The scripted recogniser puts the peak it heard in place of {peak}, and does so after four
    // buffers.
    const json peak = {{"steps", json::array({{{"afterBuffers", 4}, {"text", "{peak}"}}})}};
    const json signal = {{"buffers", -1}, {"intervalMs", 5}, {"amplitude", 0.5}};
    const auto bothHeard = [](const std::vector<json>& events) {
        // Each channel's script has a single step, so two segments mean that both recognisers have
        // reported.
        return std::count_if(events.begin(), events.end(),
                             [](const json& e) { return e["type"] == "segment"; }) == 2;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = {
            {"microphone", signal}, {"systemAudio", signal}, {"channels", channels(peak, peak)}};
        // Leaving the key out stands for a platform without a suppressor.
        if (c.gain) scenario["noiseSuppressorGain"] = *c.gain;
        // The child copies the environment when it is spawned, so the variable has to be set or
        // cleared before the harness is constructed. It is cleared again after the run so that it
        // does not reach later tests.
        if (c.setting) {
            ::setenv("KV_NOISE_SUPPRESSION", c.setting, 1);
        } else {
            ::unsetenv("KV_NOISE_SUPPRESSION");
        }
        Harness harness(scenario, {});
        EXPECT_TRUE(harness.awaitEvents(bothHeard));
        harness.write("stop\n");
        EXPECT_EQ(exitCode(harness.wait()), 0);
        ::unsetenv("KV_NOISE_SUPPRESSION");
        // Keyed by speaker, so the comparison checks both that each channel reported and what it
        // heard.
        std::map<std::string, std::string> heard;
        for (const auto& e : harness.events()) {
            if (e["type"] == "segment") heard[e["speaker"]] = e["text"];
        }
        EXPECT_EQ(heard,
                  (std::map<std::string, std::string>{{"Me", c.heard}, {"others", c.heard}}));
    }
}

TEST(Harness, OtherLinesDoNotStop) {
    Harness harness({{"microphone", {{"buffers", 1}}}}, {"--mic-only"});
    ASSERT_TRUE(harness.awaitStatus("listening"));
    // None of these is a stop request: the word must be the whole line, and empty lines are
    // skipped.
    harness.write("stop please\nstopped\n\n");
    std::this_thread::sleep_for(300ms);
    harness.write("stop\n");
    EXPECT_EQ(exitCode(harness.wait()), 0);
}

TEST(Harness, SigtermBeforeTheWaitEndsTheProcess) {
    // The delayed authorisation holds the run for 3 s in a phase before it waits for stop
    // requests. The signal, sent after 300 ms, falls well inside it.
    Harness harness({{"authorizationDelayMs", 3000}}, {});
    std::this_thread::sleep_for(300ms);
    harness.signal(SIGTERM);
    const int status = harness.wait();
    // The process must die of the signal itself, not exit with a code: this early there is nothing
    // to finish or report.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(harness.events().empty());
}

TEST(Harness, AStopEndsTheRunWhenNobodyReadsTheOutput) {
    // An endless microphone fills the pipe once the host stops reading at "listening"; every
    // stop request must still end the run, however blocked its writers are.
    const std::function<void(Harness&)> stops[] = {
        [](Harness& h) { h.signal(SIGTERM); },
        [](Harness& h) { h.write("stop\n"); },
        [](Harness& h) { h.closeInput(); },
    };
    for (const auto& stop : stops) {
        // Large buffers fill the pipe faster: 9600 frames at 48 kHz are ten envelope values each.
        Harness harness({{"microphone", {{"buffers", -1}, {"frames", 9600}}}}, {"--mic-only"},
                        false, {}, "listening");
        ASSERT_TRUE(harness.awaitStatus("listening"));
        ASSERT_TRUE(harness.awaitFullOutput());
        stop(harness);
        // A limited wait, so that a run stuck on its full output fails the test instead of hanging
        // it. The destructor then kills the process.
        const auto status = harness.waitAtMost(30s);
        ASSERT_TRUE(status) << "still running with its output full";
        EXPECT_EQ(exitCode(*status), 0);
    }
}

// What a program reading the output can act on: every error's stable code.
TEST(Harness, EveryErrorCarriesAStableCode) {
    const json mic = {{"buffers", 3}};
    const std::string missingDump = (scratchFolder() / "no-such-folder" / "d.raw").string();
    struct Case {
        const char* name;
        json scenario;
        std::vector<std::string> args;
        std::vector<std::string> codes;
    };
    const Case cases[] = {
        {"not authorised", {{"authorization", "denied"}}, {}, {"speech-not-authorized"}},
        {"microphone fails",
         {{"microphone", {{"startError", "microphone refused"}}}},
         {},
         {"start-failed"}},
        {"dump and system audio fail",
         {{"microphone", mic}, {"systemAudio", {{"contentError", "capture refused"}}}},
         {"--audio-dump", missingDump},
         {"dump-open-failed", "start-failed", "system-audio-unavailable"}},
        {"no display",
         {{"microphone", mic}, {"systemAudio", {{"displays", 0}}}},
         {},
         {"no-display"}},
        {"results fail",
         {{"microphone", mic},
          {"channels",
           channels({{"steps", json::array({{{"afterBuffers", 1}, {"error", "crash"}}})}})}},
         {"--mic-only"},
         {"recognition-failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(c.scenario, c.args);
        // Waits for as many errors as the case expects before asking for the stop; a recognition
        // error comes only after the first buffer, and an early stop could overtake it. The result
        // is not checked here, as the comparison of the codes below shows what was missing.
        harness.awaitEvents([&](const std::vector<json>& events) {
            return std::count_if(events.begin(), events.end(), [](const json& e) {
                       return e["type"] == "error";
                   }) >= static_cast<long>(c.codes.size());
        });
        harness.write("stop\n");
        // The exit code is left aside because it differs between the cases.
        harness.wait();
        std::vector<std::string> codes;
        for (const auto& e : harness.events()) {
            if (e["type"] != "error") continue;
            ASSERT_TRUE(e.contains("code")) << e.dump();
            codes.push_back(e["code"]);
            if (e["code"] == "dump-open-failed") {
                EXPECT_EQ(e["path"], missingDump);
                // The reason is the system's own text for the errno of the failed open.
                EXPECT_EQ(e["reason"], std::generic_category().message(ENOENT));
            }
        }
        EXPECT_EQ(codes, c.codes);
    }
}

TEST(Harness, MisspeltOptionsAreNamedBeforeListeningAndTheRunGoesOn) {
    // Option names are case-sensitive and need the hyphen. "--x" after --audio-dump is not taken
    // as the dump's path but reported as an option, so no dump is opened either.
    Harness harness({{"microphone", {{"buffers", 3}}}},
                    {"--mic_only", "--locale", "en-US", "--MIC-ONLY", "--audio-dump", "--x"});
    ASSERT_TRUE(harness.awaitStatus("listening"));
    harness.write("stop\n");
    EXPECT_EQ(exitCode(harness.wait()), 0);
    const auto events = harness.events();
    EXPECT_EQ(milestones(events),
              (std::vector<std::string>{"locale", "unknown-option: --mic_only",
                                        "unknown-option: --MIC-ONLY", "unknown-option: --x",
                                        "listening", "stopped"}));
    for (const auto& e : events) {
        if (e["type"] != "error") continue;
        EXPECT_EQ(e["code"], "unknown-option");
        EXPECT_EQ(e["fatal"], false);
        // The error text is the code with the option appended; "option" alone holds it exactly as
        // typed.
        EXPECT_EQ("unknown-option: " + e["option"].get<std::string>(), e["error"]);
    }
    // The misspelt flag did not make the run microphone-only, and said so.
    EXPECT_EQ((*find(events, "status", "listening"))["system"], true);
}

// A vocabulary the run cannot use is named once, before "listening", and the run goes on.
TEST(Harness, AVocabularyItCannotUseIsNamedAndTheRunGoesOn) {
    const auto words = scratch("vocabulary.txt");
    // Five lines: four entries and a comment, which must not be treated as an entry.
    std::ofstream(words) << "Kubernetes\n\xE2\x98\x85\n# comment\nSiobhan\n\xE6\x9D\xB1\n";
    // The last word here is not in the vocabulary file, so it must not be reported. The other two
    // are listed in the opposite order to the file, which shows that the error follows the file's
    // order.
    const json scenario = {{"microphone", {{"buffers", 3}}},
                           {"unpronounceable", {"\xE6\x9D\xB1", "\xE2\x98\x85", "Jira"}}};
    const struct {
        const char* name;
        std::string path;
        json expected;  // the error's keys beyond type, error, code and fatal
    } cases[] = {
        {"missing file",
         (scratchFolder() / "no-such-file.txt").string(),
         {{"path", (scratchFolder() / "no-such-file.txt").string()},
          {"reason", std::generic_category().message(ENOENT)}}},
        {"entries without a pronunciation",
         words.string(),
         {{"entries", {"\xE2\x98\x85", "\xE6\x9D\xB1"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(scenario, {"--vocabulary", c.path});
        ASSERT_TRUE(harness.awaitStatus("listening"));
        harness.write("stop\n");
        EXPECT_EQ(exitCode(harness.wait()), 0);
        const auto events = harness.events();
        std::vector<json> errors;
        std::copy_if(events.begin(), events.end(), std::back_inserter(errors),
                     [](const json& e) { return e["type"] == "error"; });
        // Both unusable entries share one error. The assertion also protects front() below.
        ASSERT_EQ(errors.size(), 1u);
        json error = errors.front();
        const std::string code = error["code"];
        EXPECT_EQ(error["error"], code);
        EXPECT_EQ(error["fatal"], false);
        // With the common keys removed, the rest is compared as a whole, so an unexpected extra
        // key fails too.
        for (const char* key : {"type", "error", "code", "fatal"}) error.erase(key);
        EXPECT_EQ(error, c.expected);
        const auto names = milestones(events);
        // "listening" was awaited above, so at least three names are there to compare.
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
                  (std::vector<std::string>{"locale", code, "listening"}));
    }
}

// --help and --version are for people: plain text, exit 0, and no run.
TEST(Harness, HelpAndVersionPrintTextAndExit) {
    // A minute's delay before authorisation makes an accidental start of the run show up as a long
    // hang.
    const fs::path scenario = scratch("help-scenario.json");
    std::ofstream(scenario) << json({{"authorizationDelayMs", 60000}}).dump();
    struct Case {
        const char* option;
        const char* begins;
    };
    for (const Case c : {Case{"--help", "Usage: KestravaTranscriber"},
                         Case{"--version", "KestravaTranscriber "}}) {
        // The option stands after --mic-only, so it has to be recognised in a later position too.
        // The shell splits this line at spaces, so neither path may contain any.
        const std::string command = std::string(KV_HARNESS_PATH) + " " + scenario.string() +
                                    " --mic-only " + c.option + " </dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string text;
        char chunk[4096];
        while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) {
            text.append(chunk, got);
        }
        // pclose returns a status in the form of waitpid, which exitCode can decode.
        EXPECT_EQ(exitCode(::pclose(pipe)), 0) << c.option;
        EXPECT_TRUE(text.starts_with(c.begins)) << text;
        // Events are JSON objects, so text without a brace contains none.
        EXPECT_EQ(text.find('{'), std::string::npos) << "no event: " << text;
        if (std::string_view(c.option) == "--help") {
            for (const char* option : {"--mic-only", "--locale", "--audio-dump", "--mic-source",
                                       "--system-sink", "--list-devices"}) {
                EXPECT_NE(text.find(option), std::string::npos) << option;
            }
        }
    }
}

TEST(Harness, ClosedOutputDoesNotKillTheRun) {
    // SIGPIPE is ignored: a host that stopped reading still gets a clean exit code.
    Harness harness({{"microphone", {{"buffers", 1}}}}, {"--mic-only"}, true);
    // With nobody reading there is no "listening" to wait for. The line waits in the input pipe
    // until the run gets to it, and the exit code is all that can be observed.
    harness.write("stop\n");
    EXPECT_EQ(exitCode(harness.wait()), 0);
}

}  // namespace
}  // namespace kv
