#pragma once

#include <yaml-cpp/yaml.h>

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

private:
  template <typename T>
  T get(const char* key) const {
    return config_[key].as<T>();
  }
  bool has(const char* key) const { return config_[key].IsDefined(); }

  const YAML::Node& config_;
  bool dumpConfigOnly_;
};

}  // namespace tavrin
