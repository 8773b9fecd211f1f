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
void checkNoNul(const std::string& entry, const char* what) {
  if(entry.find('\0') != std::string::npos)
    ABORT("{} file path holds a NUL byte: '{}'", what, utils::replaceAll(entry, std::string(1, '\0'), "\\0"));
}

bool fileExists(const std::string& entry, const char* what) {
  checkNoNul(entry, what);
  try {
    return Pathie::Path(entry).exists();
  } catch(const Pathie::PathieError& e) {
    ABORT("{} file cannot be checked: {} ({})", what, entry, e.what());
  }
}

// Whether the directory exists; a test the system answers with an error is a fatal check too.
bool isDirectory(const Pathie::Path& dir) {
  try {
    return dir.isDirectory();
  } catch(const Pathie::PathieError& e) {
    ABORT("Model directory cannot be checked: {} ({})", dir.text(), e.what());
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

void ConfigValidator::validateOptionsParallelData() const {
  // A dump of the configuration needs no data.
  if(dumpConfigOnly_)
    return;
  auto trainSets = get<strings>("train-sets");
  ABORT_IF(trainSets.empty(), "No train sets given in config file or on command line");
  auto vocabs = get<strings>("vocabs");
  ABORT_IF(!get<bool>("tsv") && !vocabs.empty() && vocabs.size() != trainSets.size(),
           "There should be as many vocabularies as training files");
  ABORT_IF(get<bool>("tsv") && trainSets.size() != 1,
           "A single file must be provided with --train-sets (or stdin) for a tab-separated input");
  // Standard input is accepted only as the sole training input.
  if(trainSets.size() > 1)
    for(const auto& set : trainSets)
      ABORT_IF(set == "stdin" || set == "-", "Only one 'stdin' or '-' in --train-sets is allowed");
}

void ConfigValidator::validateOptionsScoring() const {
  Pathie::Path modelPath(get<std::string>("model"));
  ABORT_IF(!fileExists(modelPath.text(), "Model"), "Model file does not exist: " + modelPath.text());
  auto vocabs = get<strings>("vocabs");
  ABORT_IF(vocabs.empty(), "Scoring, but vocabularies are not given");
  for(const auto& vocab : vocabs)
    ABORT_IF(!fileExists(vocab, "Vocabulary"), "Vocabulary file does not exist: " + vocab);
}

void ConfigValidator::validateOptionsTraining() const {
  auto trainSets = get<strings>("train-sets");
  if(has("embedding-vectors")) {
    auto vectors = get<strings>("embedding-vectors");
    ABORT_IF(vectors.size() != trainSets.size() && !vectors.empty(),
             "There should be as many embedding vector files as training files");
  }

  auto model = get<std::string>("model");
  checkNoNul(model, "Model");
  ABORT_IF(!isDirectory(Pathie::Path(model).parent()), "Model directory does not exist");

  std::string validMessage = "There should be as many validation files as training files";
  if(get<bool>("tsv"))
    validMessage += ". If the training set is in the TSV format, validation sets have to also be a single TSV file";
  if(has("valid-sets")) {
    auto validSets = get<strings>("valid-sets");
    ABORT_IF(validSets.size() != trainSets.size() && !validSets.empty(), validMessage);
  }

  ABORT_IF(get<float>("lr-decay") > 1.f, "Learning rate decay factor greater than 1.0 is unusual");

  auto strategy = get<std::string>("lr-decay-strategy");
  if(strategy == "epoch+batches" || strategy == "epoch+stalled")
    ABORT_IF(get<std::vector<size_t>>("lr-decay-start").size() != 2,
             "Decay strategies 'epoch+batches' and 'epoch+stalled' require two values specified with "
             "--lr-decay-start option");
  if(strategy == "epoch" || strategy == "batches" || strategy == "stalled")
    ABORT_IF(get<std::vector<size_t>>("lr-decay-start").size() != 1,
             "Single decay strategies require only one value specified with --lr-decay-start option");

  if(has("ulr") && get<bool>("ulr"))
    ABORT_IF(get<std::string>("ulr-query-vectors").empty() || get<std::string>("ulr-keys-vectors").empty(),
             "ULR enablign requires query and keys vectors specified with --ulr-query-vectors and "
             "--ulr-keys-vectors option");

  auto bits = get<size_t>("quantize-bits");
  ABORT_IF(bits > 32, "Invalid quantization bits. Must be from 0 to 32 bits");
  ABORT_IF(bits != 0 && !get<bool>("sync-sgd"), "Model quantization only works with synchronous training (--sync-sgd)");
}

}  // namespace tavrin
