#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>

#include "tavrin/common/cli_wrapper.h"

namespace tavrin {

namespace cli {
enum struct mode : int32_t { training = 0, translation = 1, scoring = 2, embedding = 4 };
}  // namespace cli

/// Declares the engine's options of one mode into a YAML tree of defaults. Built, read and
/// destroyed on one thread.
class ConfigParser {
public:
  explicit ConfigParser(cli::mode mode);

  /// The tree of declared options with their defaults.
  YAML::Node& getConfig() { return config_; }
  cli::mode getMode() const { return mode_; }
  cli::CLIWrapper& wrapper() { return cli_; }

  /// Declares one more option in a named group; chainable.
  template <typename T>
  ConfigParser& addGroupedOption(const std::string& names, const std::string& group, const std::string& help) {
    std::string previous = cli_.selectGroup(group);
    cli_.add<T>(names, help);
    cli_.selectGroup(previous);
    return *this;
  }
  template <typename T>
  ConfigParser& addGroupedOption(const std::string& names, const std::string& group, const std::string& help,
                                 T defaultValue) {
    std::string previous = cli_.selectGroup(group);
    cli_.add<T>(names, help, defaultValue);
    cli_.selectGroup(previous);
    return *this;
  }

private:
  void addGeneralOptions(cli::CLIWrapper& cli);
  void addServerOptions(cli::CLIWrapper& cli);
  void addModelOptions(cli::CLIWrapper& cli);
  void addTrainingOptions(cli::CLIWrapper& cli);
  void addValidationOptions(cli::CLIWrapper& cli);
  void addTranslationOptions(cli::CLIWrapper& cli);
  void addScoringOptions(cli::CLIWrapper& cli);
  void addEmbeddingOptions(cli::CLIWrapper& cli);

  void addDeviceOptions(cli::CLIWrapper& cli);
  void addBatchingOptions(cli::CLIWrapper& cli);
  void addInputLengthOptions(cli::CLIWrapper& cli);
  void addTsvOptions(cli::CLIWrapper& cli);
  void addUlrOptions(cli::CLIWrapper& cli);
  void addGemmPrecisionOptions(cli::CLIWrapper& cli);
  void addQuantizationOptions(cli::CLIWrapper& cli);

  void addAliases(cli::CLIWrapper& cli);
  void addTrainingAliases(cli::CLIWrapper& cli);

  YAML::Node config_;  // declared first: the wrapper holds a reference to it
  cli::CLIWrapper cli_;
  cli::mode mode_;
};

}  // namespace tavrin
