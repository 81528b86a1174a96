/*
 * Finds installed speech models by looking through folders, and words the message for a locale
 * without one. Each subfolder of a root is checked for its parts and becomes a model only when all
 * are there. Lookup by locale scans the disk afresh on every call and compares both sides in one
 * normalised form.
 */
#include "SpeechModels.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace kv {
namespace {

namespace fs = std::filesystem;

std::string normalised(std::string id) {
    for (char& c : id) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which bytes outside ASCII can be.
        c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

// "en-us" -> "en-US": language lower case, a two-letter region upper case.
std::string localeFromFolder(const std::string& name) {
    std::string id = normalised(name);
    auto dash = id.find('-');
    // Everything after the first dash must be two characters long: "en-us" has 5 - 2 - 1 = 2 and
    // becomes "en-US", while "zh-hans-cn" has 7 and stays lower case.
    if (dash != std::string::npos && id.size() - dash - 1 == 2) {
        for (size_t i = dash + 1; i < id.size(); ++i) {
            id[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
        }
    }
    return id;
}

std::optional<SpeechModel> modelIn(const fs::path& folder) {
    std::error_code ec;
    const std::string name = folder.filename().string();
    SpeechModel model;
    model.locale = localeFromFolder(name);
    // With an error code, a missing or unreadable path counts as absent instead of throwing.
    if (!fs::is_regular_file(folder / name / "mdef", ec)) return std::nullopt;
    model.acousticModel = (folder / name).string();
    // The binary form is tried first and wins when both are present.
    for (const char* ext : {".lm.bin", ".lm"}) {
        if (fs::is_regular_file(folder / (name + ext), ec)) {
            model.languageModel = (folder / (name + ext)).string();
            break;
        }
    }
    std::vector<fs::path> dictionaries;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".dict") dictionaries.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the choice among several dictionaries the same
    // on each run.
    std::sort(dictionaries.begin(), dictionaries.end());
    if (model.languageModel.empty() || dictionaries.empty()) return std::nullopt;
    model.dictionary = dictionaries.front().string();
    return model;
}

}  // namespace

std::vector<std::string> defaultModelRoots() {
    return {"/usr/share/pocketsphinx/model", "/usr/local/share/pocketsphinx/model"};
}

std::vector<SpeechModel> findSpeechModels(const std::vector<std::string>& roots) {
    std::vector<SpeechModel> models;
    for (const auto& root : roots) {
        std::error_code ec;
        std::vector<fs::path> folders;
        // A root that can't be opened yields an empty iteration, so the remaining roots are still
        // searched.
        for (const auto& entry : fs::directory_iterator(root, ec)) {
            if (entry.is_directory(ec)) folders.push_back(entry.path());
        }
        std::sort(folders.begin(), folders.end());
        for (const auto& folder : folders) {
            if (auto model = modelIn(folder)) models.push_back(*model);
        }
    }
    return models;
}

std::optional<SpeechModel> findSpeechModel(const std::vector<std::string>& roots,
                                           const std::string& locale) {
    const std::string wanted = normalised(locale);
    // When two roots hold the same locale, the earlier root's model is returned.
    for (auto& model : findSpeechModels(roots)) {
        if (normalised(model.locale) == wanted) return model;
    }
    return std::nullopt;
}

std::string missingModelDescription(const std::string& locale) {
    // "en_US" gives "pocketsphinx-en-us", while the message repeats the locale as the caller wrote
    // it.
    std::string package = "pocketsphinx-" + normalised(locale);
    return "no speech model for " + locale + " is installed and none can be downloaded; install " +
           "the Debian package " + package + " (models live in " + defaultModelRoots().front() +
           ")";
}

}  // namespace kv
