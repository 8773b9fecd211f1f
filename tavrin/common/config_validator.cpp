#include "tavrin/common/config_validator.h"

#include <string>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/common/utils.h"
#include "tavrin/pathie/path.h"

namespace tavrin {

namespace {

using strings = std::vector<std::string>;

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

// Whether a configured file exists. A path the system call would see cut short (a NUL byte),
// and a test the system answers with an error (a file in place of a directory, a name too
// long), are fatal checks naming the entry, not errors of the path library.
bool fileExists(const std::string& entry, const char* what) {
  if(entry.find('\0') != std::string::npos)
    ABORT("{} file path holds a NUL byte: '{}'", what, utils::replaceAll(entry, std::string(1, '\0'), "\\0"));
  try {
    return Pathie::Path(entry).exists();
  } catch(const Pathie::PathieError& e) {
    ABORT("{} file cannot be checked: {} ({})", what, entry, e.what());
  }
}

}  // namespace

void ConfigValidator::badValue(const char* key, const char* type, const char* error) const {
  const YAML::Node& value = config_[key];
  if(!value.IsDefined())
    ABORT("Option '{}' has not been set: {}", key, error);
  std::string text;
  if(value.IsScalar()) {
    text = value.Scalar();
  } else {
    YAML::Emitter out;
    out << YAML::Flow << value;
    text = out.c_str();
  }
  ABORT("Option '{}' has value '{}', which cannot be read as {}: {}", key, text, type, error);
}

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
    ABORT_IF(!fileExists(model, "Model"), "Model file does not exist: " + model);
  auto vocabs = get<strings>("vocabs");
  ABORT_IF(vocabs.empty(), "Translating, but vocabularies are not given");
  for(const auto& vocab : vocabs)
    ABORT_IF(!fileExists(vocab, "Vocabulary"), "Vocabulary file does not exist: " + vocab);
}

void ConfigValidator::validateModelExtension() const {
  for(const auto& model : get<strings>("models"))
    ABORT_IF(!utils::endsWith(model, ".npz") && !utils::endsWith(model, ".bin"),
             "Unknown model format for file '{}'. Supported file extensions: .npz, .bin", model);
}

void ConfigValidator::validateDevices() const {
  std::string devices = utils::join(get<strings>("devices"), " ");
  utils::trim(devices);
  ABORT_IF(!isDeviceList(devices), "the argument '{}' for option '--devices' is invalid. {}", devices,
           "Supported formats: '0 1 2 3'");
}

}  // namespace tavrin
