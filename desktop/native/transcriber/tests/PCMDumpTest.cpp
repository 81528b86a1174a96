/*
 * Runs PCMDump, which writes captured audio to a raw file of 16-bit samples, against real files in
 * a temporary directory per test. Audio goes from chunk() or frames() through append() and a
 * FormatConverter to the disk; the checks then read back the file, the dump's counters and the
 * events it emitted. Two parameterised suites cover what may already stand at the path and what
 * happens when a write fails. The sizes rest on 2 bytes a frame at 16000 frames a second, or 32000
 * bytes a second, so 1365 frames take 2730 bytes.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

#include "EventCapture.h"
#include "capture/PCMDump.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
// Buffers in this format reach the file frame for frame, which is what lets the tests state exact
// byte counts.
const AudioFormat mono16k{SampleType::Float32, 16000, 1, false, 0};

PCMBufferRef chunk(std::vector<float> samples) {
    auto buffer = PCMBuffer::make(mono16k, static_cast<std::uint32_t>(samples.size()));
    // The capacity given to make() is not the length: the frames count as audio only once the
    // length is set.
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatData(0));
    return buffer;
}

// For tests that look at sizes alone; the sample value is arbitrary.
PCMBufferRef frames(std::uint32_t count) {
    return chunk(std::vector<float>(count, 0.25f));
}

class PCMDumpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A slash left in the name would nest directories, and TearDown would then remove only the
        // innermost one.
        std::replace(name.begin(), name.end(), '/', '-');  // parameterised names
        // The process id keeps parallel runs of the same test apart.
        dir_ = fs::temp_directory_path() / ("kv-dump-" + std::to_string(::getpid()) + "-" + name);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path path(const char* name) const { return dir_ / name; }
    static std::string contents(const fs::path& p) {
        // Binary mode, so that the bytes are compared as they stand. A file that cannot be opened
        // reads as an empty string.
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
    // Handed to each append of a test, so that successive buffers pass through the same converter.
    FormatConverter converter;
};

// The expected values follow from clamping to [-1, 1], scaling by 32767 and dropping the fraction:
// 0.5 gives 16383.5 and so 16383, and 1e-5 gives 0.33 and so 0. The lowest value is -32767, not
// -32768, and NaN comes out as full positive scale.
TEST(PCMDumpSamples, Mapping) {
    const std::pair<float, std::int16_t> cases[] = {
        {1.5f, 32767},
        {-1.5f, -32767},
        {0.5f, 16383},
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.0f, 0},
        {-0.5f, -16383},
        {1e-5f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 32767},
        {std::numeric_limits<float>::infinity(), 32767},
    };
    for (const auto& [x, expected] : cases) EXPECT_EQ(PCMDump::toInt16(x), expected) << x;
}

TEST_F(PCMDumpTest, WritesTwoBytesPerFrameLittleEndian) {
    auto dump = PCMDump::open(path("a.raw"), 60);
    ASSERT_TRUE(dump);
    // An opened dump has no origin until audio has been written.
    EXPECT_FALSE(dump->startOffset());
    dump->append(chunk({0.5f, -1.5f}), converter);
    ASSERT_TRUE(dump->startOffset());
    dump->append(frames(1365), converter);
    dump->append(frames(1365), converter);
    dump->close();
    const std::string bytes = contents(path("a.raw"));
    ASSERT_EQ(bytes.size(), 4u + 2u * 2730u);
    // 16383 is 0x3FFF and -32767 is 0x8001; with the low byte first they read ff 3f and 01 80.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xff\x3f\x01\x80", 4));  // 16383, -32767
}

TEST_F(PCMDumpTest, CapStopsWritingForGood) {
    testing::EventCapture capture;
    // 0.3125 s at 32000 bytes a second is a cap of 10000 bytes, which is not a multiple of the
    // 2730-byte chunk.
    auto dump = PCMDump::open(path("cap.raw"), 10000.0 / 32000.0);
    ASSERT_EQ(dump->maxBytes(), 10000);
    // Three chunks make 8190 bytes and a fourth would make 10920, so it is dropped whole instead
    // of being cut to fit the remaining 1810 bytes.
    for (int i = 0; i < 6; ++i) dump->append(frames(1365), converter);
    EXPECT_TRUE(dump->overflowed());
    EXPECT_EQ(fs::file_size(path("cap.raw")), 8190u);
    const auto events = capture.events();
    // Three of the six appends are refused, yet the cap is reported once.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["status"], "audio-dump-capped");
    EXPECT_EQ(events[0]["bytes"], 8190);
}

TEST_F(PCMDumpTest, ExactCapIsWritten) {
    // The cap equals one chunk, 2730 bytes: the limit itself may be reached, only going past it
    // counts as overflow.
    auto dump = PCMDump::open(path("exact.raw"), 2730.0 / 32000.0);
    dump->append(frames(1365), converter);
    EXPECT_FALSE(dump->overflowed());
    EXPECT_EQ(dump->bytesWritten(), 2730);
}

// What may stand at the dump's path: only a regular file or a symbolic link (never its target) is
// replaced; anything else is left as it is and no dump is opened.
struct FileKind {
    const char* name;
    // Puts the thing at `path`, and possibly a file at `bystander` that must stay untouched; false
    // when this machine cannot make it.
    std::function<bool(const fs::path& path, const fs::path& bystander)> make;
    // A regular file here also means that open() must succeed; with another type it must return
    // nothing.
    fs::file_type after;  // what stands at the path afterwards
    const char* bystander = "bystander.txt";
};

// GoogleTest finds this by argument type and prints the name where it would otherwise dump the
// struct's bytes.
void PrintTo(const FileKind& kind, std::ostream* out) {
    *out << kind.name;
}

// The temporary stream is flushed and closed at the end of the statement, so the text is on disk
// when this returns.
void write(const fs::path& file, const char* text) {
    std::ofstream(file) << text;
}

class PCMDumpFileKind : public PCMDumpTest, public ::testing::WithParamInterface<FileKind> {};

TEST_P(PCMDumpFileKind, ReplacesOnlyARegularFileOrALink) {
    const auto target = path("dump.raw");
    const auto bystander = path(GetParam().bystander);
    // Making a device needs privileges and a socket path may be too long; such cases are skipped,
    // not failed.
    if (!GetParam().make(target, bystander)) GTEST_SKIP() << "cannot make one here";
    // Noted before open(), since only some cases make a bystander; the dangling link, for one,
    // points at a file that does not exist.
    const bool bystanderMade = fs::exists(bystander);
    auto dump = PCMDump::open(target, 60);
    const bool replaceable = GetParam().after == fs::file_type::regular;
    ASSERT_EQ(bool(dump), replaceable);
    // symlink_status does not follow links, so a link left in place would show up as a link even
    // if it led to a regular file.
    EXPECT_EQ(fs::symlink_status(target).type(), GetParam().after);
    if (dump) {
        dump->append(frames(10), converter);
        dump->close();
        // Ten frames are 20 bytes. Had they been appended to the 17 bytes of the regularFile case,
        // the size would be 37.
        EXPECT_EQ(contents(target).size(), 20u);
        struct stat info {};
        ASSERT_EQ(::lstat(target.c_str(), &info), 0);
        // Readable and writable by the owner alone, even where the file replaced had wider
        // permissions.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    if (bystanderMade) {
        EXPECT_EQ(contents(bystander), "keep me");
    }
}

INSTANTIATE_TEST_SUITE_P(
    AtThePath, PCMDumpFileKind,
    ::testing::Values(
        FileKind{"nothing", [](auto&, auto&) { return true; }, fs::file_type::regular},
        FileKind{"regularFile",
                 [](const fs::path& p, auto&) {
                     write(p, "previous contents");
                     // Wider than the 0600 expected afterwards, so a dump that kept the old file's
                     // mode would be noticed.
                     fs::permissions(p, fs::perms(0644));
                     return true;
                 },
                 fs::file_type::regular},
        FileKind{"linkToAFile",
                 [](const fs::path& p, const fs::path& bystander) {
                     write(bystander, "keep me");
                     fs::create_symlink(bystander, p);
                     return true;
                 },
                 fs::file_type::regular},
        FileKind{"danglingLink",
                 [](const fs::path& p, const fs::path& bystander) {
                     // The bystander is not created here, which leaves the link without a target.
                     fs::create_symlink(bystander, p);
                     return true;
                 },
                 fs::file_type::regular},
        FileKind{"fifo", [](const fs::path& p, auto&) { return ::mkfifo(p.c_str(), 0600) == 0; },
                 fs::file_type::fifo},
        FileKind{"socket",
                 [](const fs::path& p, auto&) {
                     sockaddr_un address{};
                     address.sun_family = AF_UNIX;
                     // The path needs room for its terminating null as well, hence >=; a longer
                     // one makes the case skip before the copy below.
                     if (p.native().size() >= sizeof address.sun_path) return false;
                     std::strcpy(address.sun_path, p.c_str());
                     const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                     // It is bind() that creates the socket file. If socket() failed, bind() fails
                     // on the bad descriptor and the case is skipped too.
                     const bool bound =
                         ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                     ::close(fd);  // the socket file stays
                     return bound;
                 },
                 fs::file_type::socket},
        FileKind{"directory",
                 [](const fs::path& p, const fs::path& bystander) {
                     // The directory has to come first, because this case's bystander lies inside
                     // it.
                     fs::create_directory(p);
                     write(bystander, "keep me");
                     return true;
                 },
                 fs::file_type::directory, "dump.raw/inside.txt"},
        // Like /dev/null; only root may make one.
        FileKind{"device",
                 [](const fs::path& p, auto&) {
                     // Without the privilege mknod fails and the case is skipped.
                     return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
                 },
                 fs::file_type::character}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PCMDumpTest, UnopenablePathGivesNothing) {
    // The parent directories do not exist and open() does not create them.
    EXPECT_FALSE(PCMDump::open(path("missing/dir/x.raw"), 60));
}

// Limits the size of every file this process writes, as a full disk would, for the life of the
// object; the signal such a write raises is ignored, so the write fails with EFBIG instead.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process, so it must be ignored before the limit
        // takes effect.
        savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit is lowered. The hard limit stays, which lets an unprivileged process
        // raise the soft one again in the destructor.
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // Restored after the limit, in reverse of the constructor, so that no write meets the
        // limit with the default action in place.
        std::signal(SIGXFSZ, savedHandler_);
    }
    // A copy would restore the limit and the handler a second time.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*savedHandler_)(int) = SIG_DFL;
};

struct WriteFault {
    const char* name;
    rlim_t limit;       // bytes the file system takes
    std::int64_t kept;  // whole chunks the file keeps
};

void PrintTo(const WriteFault& fault, std::ostream* out) {
    *out << fault.name;
}

class PCMDumpWriteFault : public PCMDumpTest, public ::testing::WithParamInterface<WriteFault> {};

// Whatever part of a chunk the file system took before failing must be gone from the file, and the
// later appends must neither write nor report again.
TEST_P(PCMDumpWriteFault, IsReportedOnceAndLeavesWholeChunks) {
    testing::EventCapture capture;
    const auto file = path("full.raw");
    auto dump = PCMDump::open(file, 60);
    ASSERT_TRUE(dump);
    {
        // The limit applies to the whole process, so it is set after open() and lifted at the end
        // of this block, before the checks run.
        FileSizeLimit limit(GetParam().limit);
        for (int i = 0; i < 6; ++i) dump->append(frames(1365), converter);  // 2730 bytes each
    }
    EXPECT_TRUE(dump->overflowed());
    EXPECT_EQ(dump->bytesWritten(), GetParam().kept);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file)), GetParam().kept);
    // The first audio written is the file's origin: nothing written, no origin.
    EXPECT_EQ(dump->startOffset().has_value(), GetParam().kept > 0);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    // The whole object is compared, so a missing, changed or additional field fails the test.
    EXPECT_EQ(events[0], (nlohmann::json{{"type", "error"},
                                         {"error", "audio-dump-write-failed"},
                                         {"code", "dump-write-failed"},
                                         {"bytes", GetParam().kept},
                                         {"reason", std::generic_category().message(EFBIG)},
                                         {"degraded", "no-diarization"},
                                         {"fatal", false}}));
    // There is room again by now, but a dump that has failed stays stopped.
    dump->append(frames(1365), converter);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file)), GetParam().kept);
    EXPECT_EQ(capture.events().size(), 1u);
}

// A limit of 8190 makes the fourth write fail outright. At 9191 the fourth chunk can get 1001
// bytes in, half a sample at its end, and the file must go back to 8190. At 1001 not even the
// first chunk fits, so nothing is kept.
INSTANTIATE_TEST_SUITE_P(FileSizeLimit, PCMDumpWriteFault,
                         ::testing::Values(WriteFault{"atAChunkBoundary", 3 * 2730, 3 * 2730},
                                           WriteFault{"insideAChunkAtAnOddByte", 3 * 2730 + 1001,
                                                      3 * 2730},
                                           WriteFault{"insideTheFirstChunk", 1001, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(PCMDumpTest, StartOffsetIsTheStampOfTheFirstAudioWritten) {
    auto dump = PCMDump::open(path("heard.raw"), 60);
    EXPECT_FALSE(dump->startOffset());
    for (int i = 0; i < 3; ++i) {
        auto buffer = PCMBuffer::make({SampleType::Float32, 48000, 1, false, 0}, 4800);
        buffer->setFrameLength(4800);
        // Each buffer lasts 0.1 s, so the stamps run 3.5, 3.6, 3.7 and only the first may become
        // the origin.
        buffer->setHeardAt(3.5 + 0.1 * i);
        dump->append(buffer, converter);
        ASSERT_TRUE(dump->startOffset());
        EXPECT_DOUBLE_EQ(*dump->startOffset(), 3.5) << "a later buffer moved the origin";
    }
}

TEST_F(PCMDumpTest, AppendAfterCloseTouchesNoDescriptor) {
    auto dump = PCMDump::open(path("closed.raw"), 60);
    dump->append(frames(100), converter);
    dump->close();
    // The freed descriptor number is reused by the next open; the dump must not write into it.
    const auto other = path("other.txt");
    std::FILE* reused = std::fopen(other.c_str(), "w");
    dump->append(frames(100), converter);
    // Closing flushes the stream, so the size checked below is final.
    std::fclose(reused);
    // A closed dump reports itself as overflowed once audio is offered to it.
    EXPECT_TRUE(dump->overflowed());
    EXPECT_EQ(fs::file_size(other), 0u);
    EXPECT_EQ(fs::file_size(path("closed.raw")), 200u);
}

TEST_F(PCMDumpTest, ResamplesOtherRates) {
    auto dump = PCMDump::open(path("48k.raw"), 60);
    for (int i = 0; i < 3; ++i) {
        auto buffer = PCMBuffer::make({SampleType::Float32, 48000, 1, false, 0}, 4096);
        // The samples are left unset, because only the amount of output is checked.
        buffer->setFrameLength(4096);
        dump->append(buffer, converter);
    }
    dump->close();
    const auto size = fs::file_size(path("48k.raw"));
    // An odd size would mean that a sample had been cut in half.
    EXPECT_EQ(size % 2, 0u);
    // About 1365 frames per buffer, less what the resampler still holds.
    EXPECT_LE(size, 3u * 1366u * 2u);
    // 4096 frames at 48 kHz are 1365.3 at 16 kHz. The 1200 bytes of slack allow the resampler to
    // hold back up to 600 frames.
    EXPECT_GE(size, 3u * 1365u * 2u - 1200u);
}

}  // namespace
}  // namespace kv
