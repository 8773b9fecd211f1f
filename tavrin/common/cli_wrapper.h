#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavrin/common/any_type.h"

namespace CLI {
class App;
class Error;
class Option;
}  // namespace CLI

namespace tavrin {
namespace cli {

/// One declared option: its library option, current value, declaration index and source.
struct OptionRecord {
  CLI::Option* option = nullptr;
  std::shared_ptr<any_type> value;
  uint64_t index = 0;
  int32_t source = 0;  // 0: the declared default; 2: set from the command line
  // The library in use has no implicit values, so the wrapper keeps them.
  bool hasImplicit = false;
  std::string implicit;
};

/// An alias: one value of a trigger option standing for a preset of other options' values.
struct AliasRecord {
  std::string triggerKey;
  std::string triggerValue;
  YAML::Node optionValues;
};

/// Declares options: registers each with the command-line library and writes its key with its
/// default into the caller's YAML tree, which must outlive the wrapper. Not thread-safe.
class CLIWrapper {
public:
  CLIWrapper(YAML::Node& config, const std::string& description = "", const std::string& defaultGroup = "",
             const std::string& footer = "");
  virtual ~CLIWrapper();

  /// Declares an option without a default (the tree holds the type's zero value).
  template <typename T>
  CLI::Option* add(const std::string& names, const std::string& help);
  /// Declares an option with a default.
  template <typename T>
  CLI::Option* add(const std::string& names, const std::string& help, T defaultValue);

  /// Sets the value an option takes when given without one.
  void setImplicit(const std::string& key, const std::string& value);

  /// Makes `title` (the default group when empty) current; returns the previous title.
  std::string selectGroup(const std::string& title);
  const std::string& currentGroupTitle() const { return currentGroup_; }

  /// Registers an alias of a declared option; `fill` writes the preset once, now.
  void alias(const std::string& key, const std::string& value, const std::function<void(YAML::Node&)>& fill);
  const std::vector<AliasRecord>& aliases() const { return aliases_; }

  /// The record of a declared option, or null.
  const OptionRecord* record(const std::string& key) const;

  /// "Error: <what>" and a hint to the help option: the library's failure message.
  static std::string failureMessage(const CLI::App* app, const CLI::Error& error);
  /// The first long name of an option's names without its dashes ("workspace" for "--workspace,-w").
  static std::string optionKey(const std::string& names);

private:
  template <typename T>
  CLI::Option* declare(const std::string& names, const std::string& help, const T& value, bool hasDefault);

  std::unordered_map<std::string, OptionRecord> options_;
  uint64_t optionCounter_ = 0;
  std::vector<AliasRecord> aliases_;
  std::shared_ptr<CLI::App> app_;
  std::string defaultGroup_;
  std::string currentGroup_;
  YAML::Node& config_;
  CLI::Option* versionOption_ = nullptr;
};

template <typename T>
CLI::Option* CLIWrapper::add(const std::string& names, const std::string& help) {
  return declare<T>(names, help, T{}, false);
}

template <typename T>
CLI::Option* CLIWrapper::add(const std::string& names, const std::string& help, T defaultValue) {
  static_assert(!std::is_same_v<T, std::vector<float>>, "a list of float has no form with a default");
  return declare<T>(names, help, defaultValue, true);
}

}  // namespace cli
}  // namespace tavrin
