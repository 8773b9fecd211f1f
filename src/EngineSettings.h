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

/// The number of runs of bytes that are not ASCII white space. Thread-safe.
int countWords(std::string text);
