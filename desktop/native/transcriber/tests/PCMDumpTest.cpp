#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "EventCapture.h"
#include "PCMDump.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
const AudioFormat mono16k{SampleType::Float32, 16000, 1, false, 0};

PCMBufferRef chunk(std::vector<float> samples) {
    auto buffer = PCMBuffer::make(mono16k, static_cast<std::uint32_t>(samples.size()));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatData(0));
    return buffer;
}

PCMBufferRef frames(std::uint32_t count) {
    return chunk(std::vector<float>(count, 0.25f));
}

class PCMDumpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kv-dump-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path path(const char* name) const { return dir_ / name; }
    static std::string contents(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
};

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
    EXPECT_FALSE(dump->startOffset());
    dump->append(chunk({0.5f, -1.5f}));
    ASSERT_TRUE(dump->startOffset());
    dump->append(frames(1365));
    dump->append(frames(1365));
    dump->close();
    const std::string bytes = contents(path("a.raw"));
    ASSERT_EQ(bytes.size(), 4u + 2u * 2730u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xff\x3f\x01\x80", 4));  // 16383, -32767
}

TEST_F(PCMDumpTest, CapStopsWritingForGood) {
    testing::EventCapture capture;
    auto dump = PCMDump::open(path("cap.raw"), 10000.0 / 32000.0);
    ASSERT_EQ(dump->maxBytes(), 10000);
    for (int i = 0; i < 6; ++i) dump->append(frames(1365));
    EXPECT_TRUE(dump->overflowed());
    EXPECT_EQ(fs::file_size(path("cap.raw")), 8190u);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["status"], "audio-dump-capped");
    EXPECT_EQ(events[0]["bytes"], 8190);
}

TEST_F(PCMDumpTest, ExactCapIsWritten) {
    auto dump = PCMDump::open(path("exact.raw"), 2730.0 / 32000.0);
    dump->append(frames(1365));
    EXPECT_FALSE(dump->overflowed());
    EXPECT_EQ(dump->bytesWritten(), 2730);
}

TEST_F(PCMDumpTest, ReplacesWhatIsAtThePathWithAFreshPrivateFile) {
    const auto existing = path("old.raw");
    std::ofstream(existing) << "previous contents";
    fs::permissions(existing, fs::perms(0644));
    auto dump = PCMDump::open(existing, 60);
    ASSERT_TRUE(dump);
    dump->append(frames(10));
    dump->close();
    EXPECT_EQ(fs::file_size(existing), 20u);
    struct stat info {};
    ASSERT_EQ(::stat(existing.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PCMDumpTest, DoesNotWriteThroughASymbolicLink) {
    const auto victim = path("victim.txt");
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, path("link.raw"));
    auto dump = PCMDump::open(path("link.raw"), 60);
    if (dump) {
        dump->append(frames(10));
        dump->close();
        EXPECT_FALSE(fs::is_symlink(path("link.raw")));
    }
    EXPECT_EQ(contents(victim), "keep me");
}

TEST_F(PCMDumpTest, UnopenablePathGivesNothing) {
    EXPECT_FALSE(PCMDump::open(path("missing/dir/x.raw"), 60));
    EXPECT_FALSE(PCMDump::open(dir_.string(), 60));
}

TEST_F(PCMDumpTest, AppendAfterCloseTouchesNoDescriptor) {
    auto dump = PCMDump::open(path("closed.raw"), 60);
    dump->append(frames(100));
    dump->close();
    // The freed descriptor number is reused by the next open; the dump must not write into it.
    const auto other = path("other.txt");
    std::FILE* reused = std::fopen(other.c_str(), "w");
    dump->append(frames(100));
    std::fclose(reused);
    EXPECT_TRUE(dump->overflowed());
    EXPECT_EQ(fs::file_size(other), 0u);
    EXPECT_EQ(fs::file_size(path("closed.raw")), 200u);
}

TEST_F(PCMDumpTest, ResamplesOtherRates) {
    auto dump = PCMDump::open(path("48k.raw"), 60);
    auto buffer = PCMBuffer::make({SampleType::Float32, 48000, 1, false, 0}, 4096);
    buffer->setFrameLength(4096);
    for (int i = 0; i < 3; ++i) dump->append(buffer);
    dump->close();
    const auto size = fs::file_size(path("48k.raw"));
    EXPECT_EQ(size % 2, 0u);
    // About 1365 frames per buffer, less what the resampler still holds.
    EXPECT_LE(size, 3u * 1366u * 2u);
    EXPECT_GE(size, 3u * 1365u * 2u - 1200u);
}

}  // namespace
}  // namespace kv
