#include "tavrin/common/config_parser.h"

namespace tavrin {

// Aliases are registered for help and reference; nothing expands them when a configuration is
// read, so a trigger set to true changes no other option.
void ConfigParser::addAliases(cli::CLIWrapper& cli) {
  const bool training = mode_ == cli::mode::training;
  cli.alias("fp16", "true", [training](YAML::Node& config) {
    if(training) {
      config["precision"] = std::vector<std::string>{"float16", "float32", "float32"};
      config["cost-scaling"] = std::vector<std::string>{"7", "2000", "2", "0.05", "10", "1"};
    } else {
      config["precision"] = std::vector<std::string>{"float16"};
    }
  });
  if(training)
    return;  // the training presets belong to the training options, which this build leaves out
  const std::pair<const char*, const char*> gemmShortcuts[] = {{"int16", "int16"},
                                                               {"optimize", "int16"},
                                                               {"int8", "int8"},
                                                               {"int8Alpha", "int8Alpha"},
                                                               {"int8shift", "int8shift"},
                                                               {"int8shiftAlpha", "int8shiftAlpha"},
                                                               {"int8shiftAll", "int8shiftAll"},
                                                               {"int8shiftAlphaAll", "int8shiftAlphaAll"}};
  for(const auto& [key, precision] : gemmShortcuts) {
    std::string value = precision;
    cli.alias(key, "true", [value](YAML::Node& config) { config["gemm-precision"] = value; });
  }
}

}  // namespace tavrin
