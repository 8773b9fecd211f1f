#include "tavrin/common/options.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <set>
#include <unordered_map>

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
namespace {
// The YAML spellings of the special values, which the mirror reads back as numbers ("inf" and
// "nan" would be text).
template <typename F>
bool special(F v, std::string& text) {
  if(std::isnan(v))
    text = ".nan";
  else if(std::isinf(v))
    text = v > 0 ? ".inf" : "-.inf";
  else
    return false;
  return true;
}
}  // namespace

// yaml-cpp writes max_digits10 (0.0001f becomes 9.99999975e-05); options keep the short form.
YAML::Node yamlValue(float v) {
  std::string text;
  return YAML::Node(special(v, text) ? text : fmt::format("{:.7g}", v));
}
YAML::Node yamlValue(double v) {
  std::string text;
  return YAML::Node(special(v, text) ? text : fmt::format("{:.16g}", v));
}
YAML::Node yamlValue(const char* v) {
  return YAML::Node(std::string(v));
}
YAML::Node yamlValue(const std::string& v) {
  return YAML::Node(v);
}
YAML::Node yamlValue(const YAML::Node& v) {
  FastOpt::checkExpandedSize(v);
  return YAML::Clone(v);
}
}  // namespace detail

Options::Options() : mirror_(tree_) {}

Options::Options(const Options& other) : tree_(other.cloneTree()), mirror_(tree_) {}

Options::Options(const Options& other, Unbuilt) : tree_(other.cloneTree()), mirror_(YAML::Node()) {
  dirty_.store(true, std::memory_order_relaxed);
}

Options& Options::operator=(const Options& other) {
  if(this != &other) {
    tree_ = other.cloneTree();
    dirty_.store(true, std::memory_order_relaxed);
  }
  return *this;
}

namespace {

// The top-level pairs of a tree with an index of their keys, so that a document of n keys is
// applied in linear time (yaml-cpp finds a map key by comparing it with every key).
struct Pairs {
  std::vector<std::pair<std::string, YAML::Node>> items;
  std::unordered_map<std::string, std::size_t> index;

  explicit Pairs(const YAML::Node& tree) {
    if(!tree.IsMap())
      return;
    items.reserve(tree.size());
    for(const auto& pair : tree)
      put(pair.first.as<std::string>(), pair.second);
  }
  bool has(const std::string& key) const { return index.count(key) > 0; }
  // Replaces the value of a known key in place; appends a new key.
  void put(const std::string& key, const YAML::Node& value) {
    auto [it, added] = index.emplace(key, items.size());
    if(added)
      items.emplace_back(key, value);
    else
      items[it->second].second = value;
  }
};

}  // namespace

void Options::assignPairs(std::vector<std::pair<std::string, YAML::Node>>&& pairs) {
  YAML::Node fresh(YAML::NodeType::Map);
  for(auto& [key, value] : pairs)
    fresh.force_insert(key, value);
  tree_ = fresh;
  dirty_.store(true, std::memory_order_relaxed);
}

void Options::parse(const std::string& yaml) {
  YAML::Node document = YAML::Load(yaml);
  FastOpt::checkExpandedSize(document);
  if(!document.IsMap()) {
    // A sequence fails in yaml-cpp's own way at its first element; null and scalar documents
    // have no pairs.
    for(const auto& pair : document)
      tree_[pair.first.as<std::string>()] = YAML::Clone(pair.second);
    dirty_.store(true, std::memory_order_relaxed);
    return;
  }
  Pairs pairs(tree_);
  try {
    for(const auto& pair : document)
      pairs.put(pair.first.as<std::string>(), YAML::Clone(pair.second));
  } catch(...) {
    assignPairs(std::move(pairs.items));  // the pairs before the bad key stay set
    throw;
  }
  assignPairs(std::move(pairs.items));
}

void Options::merge(const YAML::Node& node, bool overwrite) {
  FastOpt::checkExpandedSize(node);
  if(!node.IsMap()) {
    for(const auto& pair : node) {
      std::string key = pair.first.as<std::string>();
      if(overwrite || !tree_[key].IsDefined())
        tree_[key] = YAML::Clone(pair.second);
    }
    dirty_.store(true, std::memory_order_relaxed);
    return;
  }
  Pairs pairs(tree_);
  try {
    for(const auto& pair : node) {
      std::string key = pair.first.as<std::string>();
      if(overwrite || !pairs.has(key))
        pairs.put(key, YAML::Clone(pair.second));
    }
  } catch(...) {
    assignPairs(std::move(pairs.items));
    throw;
  }
  assignPairs(std::move(pairs.items));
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
  if(!dirty_.load(std::memory_order_acquire))
    return;
  std::lock_guard<std::mutex> lock(rebuildMutex_);
  if(!dirty_.load(std::memory_order_relaxed))
    return;  // another reader rebuilt it meanwhile
  FastOpt fresh(tree_);
  mirror_.swap(fresh);
  dirty_.store(false, std::memory_order_release);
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
