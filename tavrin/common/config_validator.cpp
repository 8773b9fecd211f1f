#include "tavrin/common/config_validator.h"

#include <string>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/common/utils.h"
#include "tavrin/pathie/path.h"

namespace tavrin {

namespace {

using strings = std::vector<std::string>;

bool endsWith(const std::string& text, const char* suffix) {
  std::string s(suffix);
  return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

// Digits, optionally separated by spaces: the language of "[0-9]+( *[0-9]+)*", checked in one
// pass. (The regular expression takes exponential time and overflows the stack on long values.)
bool isDeviceList(const std::string& text) {
  if(text.empty() || !isdigit(static_cast<unsigned char>(text.front()))
     || !isdigit(static_cast<unsigned char>(text.back())))
    return false;
  for(char c : text)
    if(c != ' ' && !isdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

}  // namespace

ConfigValidator::ConfigValidator(const YAML::Node& config) : config_(config), dumpConfigOnly_(false) {
  if(has("dump-config")) {
    std::string dump = get<std::string>("dump-config");
    dumpConfigOnly_ = !dump.empty() && dump != "false";
  }
}

ConfigValidator::~ConfigValidator() = default;

void ConfigValidator::validateOptions() const {
  validateOptionsTranslation();
  validateModelExtension();
  validateDevices();
}

void ConfigValidator::validateOptionsTranslation() const {
  auto models = get<strings>("models");
  auto configs = get<strings>("config");
  ABORT_IF(models.empty() && configs.empty(), "You need to provide at least one model file or a config file");
  if(get<bool>("model-mmap"))
    ABORT_IF(get<size_t>("cpu-threads") == 0, "Model MMAP is CPU-only, please use --cpu-threads");
  for(const auto& model : models)
    ABORT_IF(!Pathie::Path(model).exists(), "Model file does not exist: " + model);
  auto vocabs = get<strings>("vocabs");
  ABORT_IF(vocabs.empty(), "Translating, but vocabularies are not given");
  for(const auto& vocab : vocabs)
    ABORT_IF(!Pathie::Path(vocab).exists(), "Vocabulary file does not exist: " + vocab);
}

void ConfigValidator::validateModelExtension() const {
  for(const auto& model : get<strings>("models"))
    ABORT_IF(!endsWith(model, ".npz") && !endsWith(model, ".bin"),
             "Unknown model format for file '{}'. Supported file extensions: .npz, .bin", model);
}

void ConfigValidator::validateDevices() const {
  std::string devices = utils::join(get<strings>("devices"), " ");
  utils::trim(devices);
  ABORT_IF(!isDeviceList(devices), "the argument '{}' for option '--devices' is invalid. {}", devices,
           "Supported formats: '0 1 2 3'");
}

}  // namespace tavrin
