#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/any_type.h"
#include "tavrin/perfect_hash/perfect_hash.h"

namespace tavrin {

class FastOpt;

namespace fastopt_helpers {
/// Typed readers of a node: bool, int, float, std::string, size_t and vectors of int, size_t,
/// float and std::string. `key` only names the option in range-error messages.
template <typename T>
struct As {
  static T apply(const FastOpt& node, const char* key = nullptr);
};
template <>
bool As<bool>::apply(const FastOpt&, const char*);
template <>
int As<int>::apply(const FastOpt&, const char*);
template <>
float As<float>::apply(const FastOpt&, const char*);
template <>
size_t As<size_t>::apply(const FastOpt&, const char*);
template <>
std::string As<std::string>::apply(const FastOpt&, const char*);
template <>
std::vector<int> As<std::vector<int>>::apply(const FastOpt&, const char*);
template <>
std::vector<size_t> As<std::vector<size_t>>::apply(const FastOpt&, const char*);
template <>
std::vector<float> As<std::vector<float>>::apply(const FastOpt&, const char*);
template <>
std::vector<std::string> As<std::vector<std::string>>::apply(const FastOpt&, const char*);
}  // namespace fastopt_helpers

/// A read-only, typed copy of a YAML tree: scalars are typed once when built, map children are
/// found through a 64-bit key hash and a perfect hash, never by string comparison. Reads are
/// thread-safe; construction and swap need exclusive use.
class FastOpt {
public:
  /// UInt64 holds integers above the signed 64-bit range, so that large sizes stay exact.
  enum class Kind : int32_t {
    Null = 0,
    Bool = 1,
    Int64 = 2,
    Float64 = 3,
    String = 4,
    Sequence = 5,
    Map = 6,
    UInt64 = 7
  };

  /// The most nodes a tree may expand to once YAML aliases are copied out. Ordinary option
  /// files have a few hundred; a file whose aliases nest lists of aliases grows exponentially.
  static constexpr uint64_t kMaxNodes = 100000;

  /// Fatal check when `node` expands to more than kMaxNodes nodes. Stops counting at the cap,
  /// so it costs at most kMaxNodes steps however far the aliases would expand.
  static void checkExpandedSize(const YAML::Node& node);

  explicit FastOpt(const YAML::Node& node, uint64_t id = 0);
  FastOpt(const FastOpt&) = delete;
  FastOpt& operator=(const FastOpt&) = delete;

  /// Exchanges contents; each node keeps its own id.
  void swap(FastOpt& other);

  Kind kind() const { return kind_; }
  uint64_t id() const { return id_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isSequence() const { return kind_ == Kind::Sequence; }
  bool isMap() const { return kind_ == Kind::Map; }
  bool isScalar() const {
    return kind_ == Kind::Bool || kind_ == Kind::Int64 || kind_ == Kind::Float64 || kind_ == Kind::String
           || kind_ == Kind::UInt64;
  }
  uint64_t size() const { return count_; }

  /// 64-bit FNV-1a over the bytes up to the first NUL.
  static constexpr uint64_t keyHash(const char* key) {
    uint64_t h = 0xcbf29ce484222325ull;
    for(; *key; ++key)
      h = (h ^ static_cast<uint8_t>(*key)) * 0x100000001b3ull;
    return h;
  }

  /// Child by index (sequence) or key hash (map); fatal check "Unseen key {}" when missing.
  const FastOpt& operator[](uint64_t key) const;
  const FastOpt& operator[](int index) const { return (*this)[static_cast<uint64_t>(index)]; }
  const FastOpt& operator[](const char* key) const { return (*this)[keyHash(key)]; }
  const FastOpt& operator[](const std::string& key) const { return (*this)[key.c_str()]; }

  bool has(const char* key) const;
  bool has(const std::string& key) const { return has(key.c_str()); }

  template <typename T>
  T as() const {
    return fastopt_helpers::As<T>::apply(*this);
  }

  template <typename T>
  const T& value() const {
    return value_.valueAs<T>();
  }

private:
  void makeNull();
  void makeScalar(const YAML::Node& node);
  void makeSequence(const std::vector<YAML::Node>& items);
  void makeMap(const std::map<std::string, YAML::Node>& items);
  void makeMap(const std::map<uint64_t, YAML::Node>& items);

  static const std::unique_ptr<FastOpt> nullSlot;

  any_type value_;
  std::unique_ptr<PerfectHash> ph_;
  std::vector<std::unique_ptr<FastOpt>> array_;
  Kind kind_ = Kind::Null;
  uint64_t id_ = 0;
  uint64_t count_ = 0;
};

}  // namespace tavrin
