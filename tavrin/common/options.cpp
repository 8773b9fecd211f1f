#include "tavrin/common/options.h"

#include <fmt/format.h>

#include <set>

#include "tavrin/common/logging.h"

namespace tavrin {

namespace detail {
YAML::Node yamlValue(bool v) {
  return YAML::Node(v);
}
YAML::Node yamlValue(int v) {
  return YAML::Node(v);
}
YAML::Node yamlValue(long v) {
  return YAML::Node(v);
}
YAML::Node yamlValue(long long v) {
  return YAML::Node(v);
}
YAML::Node yamlValue(unsigned v) {
  return YAML::Node(v);
}
YAML::Node yamlValue(unsigned long v) {
  return YAML::Node(v);
}
YAML::Node yamlValue(unsigned long long v) {
  return YAML::Node(v);
}
// yaml-cpp writes max_digits10 (0.0001f becomes 9.99999975e-05); options keep the short form.
YAML::Node yamlValue(float v) {
  return YAML::Node(fmt::format("{:.7g}", v));
}
YAML::Node yamlValue(double v) {
  return YAML::Node(fmt::format("{:.16g}", v));
}
YAML::Node yamlValue(const char* v) {
  return YAML::Node(std::string(v));
}
YAML::Node yamlValue(const std::string& v) {
  return YAML::Node(v);
}
YAML::Node yamlValue(const YAML::Node& v) {
  return YAML::Clone(v);
}
}  // namespace detail

Options::Options() : mirror_(tree_) {}

Options::Options(const Options& other) : tree_(YAML::Clone(other.tree_)), mirror_(tree_) {}

Options& Options::operator=(const Options& other) {
  if(this != &other) {
    tree_ = YAML::Clone(other.tree_);
    dirty_ = true;
  }
  return *this;
}

void Options::parse(const std::string& yaml) {
  YAML::Node document = YAML::Load(yaml);
  for(const auto& pair : document)
    tree_[pair.first.as<std::string>()] = YAML::Clone(pair.second);
  dirty_ = true;
}

void Options::merge(const YAML::Node& node, bool overwrite) {
  for(const auto& pair : node) {
    std::string key = pair.first.as<std::string>();
    if(overwrite || !tree_[key].IsDefined())
      tree_[key] = YAML::Clone(pair.second);
  }
  dirty_ = true;
}

void Options::merge(const std::shared_ptr<Options>& other) {
  merge(other->tree_, false);
}

bool Options::has(const char* key) const {
  rebuildIfDirty();
  return mirror_.has(key);
}

bool Options::hasAndNotEmpty(const char* key) const {
  rebuildIfDirty();
  if(!mirror_.has(key))
    return false;
  const FastOpt& node = mirror_[key];
  if(node.isSequence())
    return node.size() > 0;
  if(node.isScalar())
    return !fastopt_helpers::As<std::string>::apply(node).empty();
  ABORT("Wrong node type");
}

void Options::rebuildIfDirty() const {
  if(!dirty_)
    return;
  FastOpt fresh(tree_);
  mirror_.swap(fresh);
  dirty_ = false;
}

void emitYamlSorted(const YAML::Node& node, YAML::Emitter& out) {
  if(!node.IsDefined() || node.IsNull() || node.IsScalar()) {
    out << node;
  } else if(node.IsSequence()) {
    out << YAML::BeginSeq;
    for(const auto& item : node)
      emitYamlSorted(item, out);
    out << YAML::EndSeq;
  } else {
    std::set<std::string> keys;
    for(const auto& pair : node)
      keys.insert(pair.first.as<std::string>());
    out << YAML::BeginMap;
    for(const auto& key : keys) {
      out << YAML::Key << key << YAML::Value;
      emitYamlSorted(node[key], out);
    }
    out << YAML::EndMap;
  }
}

}  // namespace tavrin
