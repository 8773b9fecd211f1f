// Fuzz target: a model's YAML configuration, read as the service reads it beside a model file.
// A fatal check or an exception of the YAML reader (which the application reports as the model's
// error) is the answer to a bad configuration; anything else that stops the run is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include <yaml-cpp/exceptions.h>

#include "osmera/translator/model_config.h"
#include "tavrin/common/options.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  const std::string config(reinterpret_cast<const char*>(data), size);
  try {
    auto options = tavrin::osmera::parseModelConfig(config, "models/en-de/config.yml");
    // What the service reads of every configuration.
    options->get<std::size_t>("max-length-break");
    options->get<std::string>("ssplit-mode");
  } catch(const tavrin::TavrinRuntimeException&) {
  } catch(const YAML::Exception&) {
  }
  return 0;
}
