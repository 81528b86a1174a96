// The pocketsphinx models installed on this machine, one per locale.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kv {

struct SpeechModel {
    std::string locale;         // BCP-47, e.g. "en-US"
    std::string acousticModel;  // folder holding mdef, means, ...
    std::string languageModel;  // n-gram model file
    std::string dictionary;     // pronunciation dictionary
};

// Folders searched for models, in order: the distribution's, then a local installation's.
std::vector<std::string> defaultModelRoots();

// Models found under the roots, in root order then by folder name. A model is a folder named after
// its locale ("en-us") holding an acoustic model folder of the same name, "<name>.lm.bin" (or
// ".lm") and a ".dict" dictionary; incomplete folders are skipped.
std::vector<SpeechModel> findSpeechModels(const std::vector<std::string>& roots);

// The installed model for a locale, compared without regard to case or "_" versus "-".
std::optional<SpeechModel> findSpeechModel(const std::vector<std::string>& roots,
                                           const std::string& locale);

// What to install for a locale that has no model, for error messages.
std::string missingModelDescription(const std::string& locale);

}  // namespace kv
