#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tavrin {
class Options;
}

/// The settings a model load takes from the persistent settings.
struct EngineSettings {
  std::uint64_t cpu_threads = 1;
  std::uint64_t workspace = 128;
  bool cacheTranslations = true;
};

/// The engine options of a model directory: its "config.ridgemul8bitalpha.yml" with the thread
/// count, workspace, batch size, soft alignments and quiet logging set from here. Raises the
/// engine's runtime error for an invalid configuration and for model files that are not regular
/// files inside the directory. Thread-safe.
std::shared_ptr<tavrin::Options> makeEngineOptions(const std::string& modelDir, const EngineSettings& settings);

/// What keeps a model directory from loading, found without loading it: empty when its
/// configuration file exists and parses and every file it names (models, vocabularies, shortlist,
/// quality and sentence-splitting files) is a regular file inside the directory; otherwise the
/// reason, naming the file. Needs the engine's fatal checks to throw, as the application has them.
/// Thread-safe.
std::string modelDirectoryProblem(const std::string& modelDir);

/// The number of runs of bytes that are not ASCII white space. Thread-safe.
int countWords(std::string text);
