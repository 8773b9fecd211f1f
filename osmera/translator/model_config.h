#pragma once

#include <memory>
#include <string>

namespace tavrin {
class Options;
}

namespace tavrin::osmera {

/// Reads a model's YAML configuration file as bytes and parses it with parseModelConfig; a file
/// that cannot be opened reads as an empty text. Thread-safe: shares nothing.
std::shared_ptr<Options> readModelConfigFile(const std::string& path);

/// The option set of a model: the engine's translation defaults, the service's own options, the
/// configuration's keys (unknown ones kept), path values made absolute against the directory of
/// `path` (left as written when it is empty), validated. Fatal checks on invalid settings.
std::shared_ptr<Options> parseModelConfig(const std::string& config, const std::string& path);

}  // namespace tavrin::osmera
