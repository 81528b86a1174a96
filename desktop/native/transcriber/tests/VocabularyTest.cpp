// The host's vocabulary file as the run reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recognition/Vocabulary.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A # opens a comment at the start of a line or after a space or tab, so "Acme # the old name"
// gives "Acme" while "C#" keeps its sign. Duplicates are matched with case, which leaves both
// "Jira" and "jira". Each invalid byte becomes one U+FFFD: C0 AF gives two.
TEST(Vocabulary, LinesBecomeEntriesAsTheHostWroteThem) {
    using Entries = std::vector<std::string>;
    const struct {
        const char* name;
        std::string text;
        Entries entries;
    } cases[] = {
        {"one per line, case kept",
         "Kubernetes\nSiobhan O'Brien\nGitHub\n",
         {"Kubernetes", "Siobhan O'Brien", "GitHub"}},
        {"no final newline, CRLF", "Grafana\r\nJira", {"Grafana", "Jira"}},
        {"blank lines and comments", "\n  \n# our products\nAcme # the old name\n\t#x\n", {"Acme"}},
        {"a # inside a word stays", "C# developers\nF#", {"C# developers", "F#"}},
        {"spaces and tabs collapse", "  Blue \t  Harbor  ", {"Blue Harbor"}},
        {"each entry once", "Jira\nJira\njira\n", {"Jira", "jira"}},
        {"byte-order mark", "\xEF\xBB\xBFZoë\n", {"Zoë"}},
        {"bytes that are not UTF-8",
         "Caf\xE9\n\xC0\xAF\n",
         {"Caf\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseVocabulary(c.text), c.entries) << c.name;
    }
}

class VocabularyFile : public ::testing::Test {
  protected:
    // Removing a folder that was never made is not an error.
    void TearDown() override { fs::remove_all(folder_); }
    fs::path path(const std::string& name) {
        // Only the folder is made, so path() can also name a file that does not exist.
        fs::create_directories(folder_);
        return folder_ / name;
    }

  private:
    fs::path folder_ = fs::temp_directory_path() / ("kv-vocabulary-" + std::to_string(::getpid()));
};

TEST_F(VocabularyFile, ReadsARegularFile) {
    const auto file = path("words.txt");
    std::ofstream(file) << "# meeting\nKubernetes\n";
    std::string why;
    EXPECT_EQ(readVocabulary(file, &why), std::vector<std::string>{"Kubernetes"});
}

TEST_F(VocabularyFile, AFileThatCannotBeReadSaysWhy) {
    const auto fifo = path("fifo");
    // Without the fifo the case below would see a missing file and another reason.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto large = path("large.txt");
    // One byte over the limit, the smallest size that must be refused.
    std::ofstream(large) << std::string(kVocabularyMaxBytes + 1, 'a');
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {path("missing.txt"), std::strerror(ENOENT)},
        {path(".").parent_path().string(), "not a regular file"},
        {fifo, "not a regular file"},  // never waits for a writer
        {large, "larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so that a reason left by an earlier one cannot pass for this one's.
        std::string why;
        EXPECT_FALSE(readVocabulary(c.path, &why)) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
    }
}

}  // namespace
}  // namespace kv
