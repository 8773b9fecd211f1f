#pragma once

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/common/fastopt.h"
#include "tavrin/common/logging.h"

namespace tavrin {

namespace detail {
/// The YAML form of an option value: floats with 7 significant digits, doubles with 16.
YAML::Node yamlValue(bool v);
YAML::Node yamlValue(int v);
YAML::Node yamlValue(long v);
YAML::Node yamlValue(long long v);
YAML::Node yamlValue(unsigned v);
YAML::Node yamlValue(unsigned long v);
YAML::Node yamlValue(unsigned long long v);
YAML::Node yamlValue(float v);
YAML::Node yamlValue(double v);
YAML::Node yamlValue(const char* v);
YAML::Node yamlValue(const std::string& v);
YAML::Node yamlValue(const YAML::Node& v);
template <typename T>
YAML::Node yamlValue(const std::vector<T>& values) {
  YAML::Node node(YAML::NodeType::Sequence);
  for(const auto& v : values)
    node.push_back(yamlValue(v));
  return node;
}
}  // namespace detail

/// The option set of the engine and the service: a YAML tree (the authority) with a typed,
/// hash-indexed mirror that answers every read and is rebuilt lazily after changes.
/// Concurrency: any number of threads may read one object at once (get, has, hasAndNotEmpty,
/// tree, cloneTree, cloneWith, copying from it), also while its mirror is stale: the first
/// reader rebuilds it under a lock and the others wait for it. Changes (set, parse, merge,
/// assignment to it) need exclusive use: no other thread may read or change the object then.
class Options {
public:
  Options();
  Options(const Options& other);
  Options& operator=(const Options& other);

  /// Options made from key/value pairs: Options("dim", 512, "prefix", "encoder").
  template <typename K, typename V, typename... Rest,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<K>, Options> && sizeof...(Rest) % 2 == 0>>
  Options(K&& key, V&& value, Rest&&... rest) : Options() {
    set(std::forward<K>(key), std::forward<V>(value), std::forward<Rest>(rest)...);
  }

  /// A deep copy with the given pairs set on top; its mirror is built before it is returned.
  template <typename... Args>
  std::shared_ptr<Options> cloneWith(Args&&... pairs) const {
    auto copy = std::shared_ptr<Options>(new Options(*this, Unbuilt{}));
    if constexpr(sizeof...(Args) > 0)
      copy->set(std::forward<Args>(pairs)...);
    copy->rebuildIfDirty();
    return copy;
  }

  /// A deep copy of the tree: changing it never reaches these options.
  YAML::Node tree() const { return cloneTree(); }
  YAML::Node cloneTree() const { return YAML::Clone(tree_); }

  /// Sets every top-level key of the YAML document, replacing earlier values.
  void parse(const std::string& yaml);
  /// Copies in the top-level keys of a map; existing keys are replaced only with overwrite.
  void merge(const YAML::Node& node, bool overwrite = false);
  void merge(const std::shared_ptr<Options>& other);

  bool has(const char* key) const;
  bool has(const std::string& key) const { return has(key.c_str()); }
  /// True for a non-empty sequence or a scalar whose text is not empty.
  bool hasAndNotEmpty(const char* key) const;
  bool hasAndNotEmpty(const std::string& key) const { return hasAndNotEmpty(key.c_str()); }

  template <typename T>
  T get(const char* key) const {
    rebuildIfDirty();
    ABORT_IF(!mirror_.has(key), "Required option '{}' has not been set", key);
    return fastopt_helpers::As<T>::apply(mirror_[key], key);
  }
  template <typename T>
  T get(const std::string& key) const {
    return get<T>(key.c_str());
  }
  template <typename T>
  T get(const char* key, T defaultValue) const {
    rebuildIfDirty();
    if(!mirror_.has(key))
      return defaultValue;
    return fastopt_helpers::As<T>::apply(mirror_[key], key);
  }
  template <typename T>
  T get(const std::string& key, T defaultValue) const {
    return get<T>(key.c_str(), std::move(defaultValue));
  }

  template <typename V>
  void set(const std::string& key, const V& value) {
    tree_[key] = detail::yamlValue(value);
    dirty_.store(true, std::memory_order_relaxed);
  }
  template <typename V, typename K2, typename V2, typename... Rest>
  void set(const std::string& key, const V& value, K2&& key2, V2&& value2, Rest&&... rest) {
    set(key, value);
    set(std::forward<K2>(key2), std::forward<V2>(value2), std::forward<Rest>(rest)...);
  }

  /// Rebuilds the mirror from the tree when the tree changed since the last build. Safe to
  /// call from several readers at once.
  void rebuildIfDirty() const;

private:
  struct Unbuilt {};
  // A deep copy whose mirror is left stale, for callers that change it right away.
  Options(const Options& other, Unbuilt);

  // Replaces the tree by its pairs, in order, after `pairs` were applied to it.
  void assignPairs(std::vector<std::pair<std::string, YAML::Node>>&& pairs);

  YAML::Node tree_;
  mutable FastOpt mirror_;
  // Set by changes, cleared by the rebuild; readers that see it clear use the mirror unlocked.
  mutable std::atomic<bool> dirty_{false};
  mutable std::mutex rebuildMutex_;
};

/// Writes a tree with the keys of every map in byte-wise sorted order.
void emitYamlSorted(const YAML::Node& node, YAML::Emitter& out);

}  // namespace tavrin
