#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace tavrin {

/// Checks a parsed option tree before the engine uses it; every failed check is a fatal check.
/// Only reads the tree, which must outlive the validator.
class ConfigValidator {
public:
  explicit ConfigValidator(const YAML::Node& config);
  virtual ~ConfigValidator();

  /// The translation-mode validation: translation checks, model extensions, devices.
  void validateOptions() const;
  void validateOptionsTranslation() const;
  void validateModelExtension() const;
  void validateDevices() const;
  /// Checks of the training and scoring modes; nothing here runs them.
  void validateOptionsParallelData() const;
  void validateOptionsScoring() const;
  void validateOptionsTraining() const;

private:
  // Values that do not convert are fatal checks naming the option (a file's "models: x.bin"
  // is a text, not a list).
  template <typename T>
  T get(const char* key) const {
    try {
      return config_[key].as<T>();
    } catch(const YAML::BadConversion& e) {
      badValue(key, typeName(static_cast<T*>(nullptr)), e.msg.c_str());
    }
  }
  [[noreturn]] void badValue(const char* key, const char* type, const char* error) const;
  static const char* typeName(bool*) { return "bool"; }
  static const char* typeName(size_t*) { return "size_t"; }
  static const char* typeName(float*) { return "float"; }
  static const char* typeName(std::string*) { return "text"; }
  static const char* typeName(std::vector<std::string>*) { return "a list of texts"; }
  static const char* typeName(std::vector<size_t>*) { return "a list of size_t"; }
  bool has(const char* key) const { return config_[key].IsDefined(); }

  const YAML::Node& config_;
  bool dumpConfigOnly_;
};

}  // namespace tavrin
