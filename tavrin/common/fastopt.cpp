/*
 * Converts a parsed YAML tree into FastOpt nodes and reads those nodes back as C++ types. The
 * constructor picks a make function by YAML node type, and sequences and maps recurse through the
 * constructor for their children. A scalar gets its kind once, at build time, so a later read only
 * converts from that kind to the requested type. Map children lie in an array addressed by a
 * perfect hash, and a lookup compares the stored id before trusting a slot. The constructor does
 * not call checkExpandedSize, so the node limit holds only where a caller runs that check first.
 */
#include "tavrin/common/fastopt.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "tavrin/common/logging.h"

namespace tavrin {

// An empty pointer with static lifetime. The lookups bind a reference either to a real slot or to
// this one, which avoids copying a unique_ptr, something the language forbids.
const std::unique_ptr<FastOpt> FastOpt::nullSlot;

// Keeps its own stack of pending nodes instead of recursing, so deep nesting does not use up the
// call stack.
void FastOpt::checkExpandedSize(const YAML::Node& node) {
  // Walks the tree as a copy would, alias by alias; the budget bounds the walk.
  std::vector<YAML::Node> pending{node};
  uint64_t count = 0;
  while(!pending.empty()) {
    YAML::Node current = std::move(pending.back());
    pending.pop_back();
    // Counts before testing: a tree of exactly 100000 nodes passes and the next node popped is
    // fatal.
    ABORT_IF(++count > kMaxNodes, "Option tree has more than {} nodes once its aliases are expanded", kMaxNodes);
    if(current.IsSequence()) {
      for(const auto& item : current)
        pending.push_back(item);
    } else if(current.IsMap()) {
      // Keys count as nodes too: {a: 1, b: 2} adds up to 5, the map itself plus two keys and two
      // values.
      for(const auto& pair : current) {
        pending.push_back(pair.first);
        pending.push_back(pair.second);
      }
    }
  }
}

// The id is what the parent finds this node by: the index in a sequence, the key hash in a map, 0
// by default for a root. An undefined node is built like a null one.
FastOpt::FastOpt(const YAML::Node& node, uint64_t id) : id_(id) {
  switch(node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      makeNull();
      break;
    case YAML::NodeType::Scalar:
      makeScalar(node);
      break;
    case YAML::NodeType::Sequence: {
      std::vector<YAML::Node> items;
      items.reserve(node.size());
      for(const auto& item : node)
        items.push_back(item);
      makeSequence(items);
      break;
    }
    case YAML::NodeType::Map: {
      std::map<std::string, YAML::Node> items;
      // When two keys convert to the same string, the later value wins. A key that is itself a
      // list or map makes as<std::string>() throw.
      for(const auto& pair : node)
        items[pair.first.as<std::string>()] = pair.second;
      makeMap(items);
      break;
    }
  }
}

// id_ stays behind because the parent's lookup compares it with the key; a node that took over
// another id would no longer be found in its slot.
void FastOpt::swap(FastOpt& other) {
  std::swap(value_, other.value_);
  std::swap(ph_, other.ph_);
  std::swap(array_, other.array_);
  std::swap(kind_, other.kind_);
  std::swap(count_, other.count_);
}

// Like the other make functions, expects a freshly constructed node: children or a hash left from
// earlier contents are fatal.
void FastOpt::makeNull() {
  count_ = 0;
  kind_ = Kind::Null;
  ABORT_IF(ph_, "ph_ should be undefined");
  ABORT_IF(!array_.empty(), "array_ should be empty");
}

void FastOpt::makeScalar(const YAML::Node& node) {
  count_ = 0;
  const std::string& text = node.Scalar();
  bool b;
  int64_t i;
  uint64_t u;
  double d;
  // One-letter y/n/t/f stay text: a flag value is never a single letter.
  bool oneLetterFlag = text.size() == 1 && std::string("nyNYtfTF").find(text[0]) != std::string::npos;
  // The order of attempts decides the kind, from narrowest to widest: "yes" becomes Bool, "12"
  // Int64, "18446744073709551615" UInt64, "1.5" Float64 and "abc" String. Trying double earlier
  // would turn every integer into a rounded Float64.
  if(!oneLetterFlag && YAML::convert<bool>::decode(node, b)) {
    value_ = b;
    kind_ = Kind::Bool;
  } else if(YAML::convert<int64_t>::decode(node, i)) {
    value_ = i;
    kind_ = Kind::Int64;
  } else if(!text.empty() && text[0] != '-' && YAML::convert<uint64_t>::decode(node, u)) {
    // Reached by integers from 2^63 to 2^64-1. Text with a minus sign is kept out because unsigned
    // parsing can wrap it: "-9223372036854775809" is too low for int64_t and goes on to double
    // instead.
    value_ = u;
    kind_ = Kind::UInt64;
  } else if(YAML::convert<double>::decode(node, d)) {
    value_ = d;
    kind_ = Kind::Float64;
  } else {
    value_ = text;
    kind_ = Kind::String;
  }
  ABORT_IF(ph_, "ph_ should be undefined");
  ABORT_IF(!array_.empty(), "array_ should be empty");
}

// Each child's id is its index, and count_ equals array_.size(), so operator[] can test the range
// on the array alone.
void FastOpt::makeSequence(const std::vector<YAML::Node>& items) {
  count_ = items.size();
  ABORT_IF(!array_.empty(), "array_ is not empty??");
  array_.reserve(items.size());
  for(size_t i = 0; i < items.size(); ++i)
    array_.push_back(std::make_unique<FastOpt>(items[i], i));
  kind_ = Kind::Sequence;
  ABORT_IF(ph_, "ph_ should be undefined");
}

// Key names are dropped here and only their hashes are kept, which is why the "Unseen key" message
// prints a number.
void FastOpt::makeMap(const std::map<std::string, YAML::Node>& items) {
  std::map<uint64_t, YAML::Node> byHash;
  for(const auto& [key, value] : items)
    byHash[keyHash(key.c_str())] = value;
  makeMap(byHash);
}

void FastOpt::makeMap(const std::map<uint64_t, YAML::Node>& items) {
  ABORT_IF(ph_, "ph_ is already defined??");
  std::vector<uint64_t> keys;
  keys.reserve(items.size());
  for(const auto& item : items)
    keys.push_back(item.first);
  ph_ = std::make_unique<PerfectHash>(keys);
  ABORT_IF(!array_.empty(), "array_ is not empty??");
  // Sized by the hash, not by the number of keys; a slot that no key maps to stays null. count_
  // holds the real number of children.
  array_.resize(ph_->size());
  count_ = items.size();
  for(const auto& [key, value] : items)
    array_[ph_->slotOf(key)] = std::make_unique<FastOpt>(value, key);
  kind_ = Kind::Map;
}

// For a sequence the key is an index. A negative int wraps to a huge unsigned value, so -1 fails
// the range test and is reported as unseen.
const FastOpt& FastOpt::operator[](uint64_t key) const {
  if(kind_ == Kind::Sequence) {
    const auto& slot = key < array_.size() ? array_[key] : nullSlot;
    ABORT_IF(!slot, "Unseen key {}", key);
    return *slot;
  }
  if(kind_ == Kind::Map) {
    const auto& slot = ph_ ? array_[ph_->slotOf(key)] : nullSlot;
    // The perfect hash also yields a slot for a key it was not built from, and that slot may hold
    // another child. Comparing the id tells the two apart.
    ABORT_IF(!slot || slot->id_ != key, "Unseen key {}", key);
    return *slot;
  }
  ABORT("Not a sequence or map node");
}

// Answers false for anything but a map instead of aborting, and leaves before using the hash when
// the map is empty.
bool FastOpt::has(const char* key) const {
  uint64_t h = keyHash(key);
  if(kind_ != Kind::Map || count_ == 0)
    return false;
  const auto& slot = ph_ ? array_[ph_->slotOf(h)] : nullSlot;
  return slot && slot->id_ == h;
}

namespace fastopt_helpers {

namespace {

// Has no general body, so a message for a type without a specialization fails to link. std::string
// needs none, since converting to text never reports an error.
template <typename T>
const char* typeName();
template <>
const char* typeName<bool>() {
  return "bool";
}
template <>
const char* typeName<int>() {
  return "int";
}
template <>
const char* typeName<size_t>() {
  return "size_t";
}
template <>
const char* typeName<float>() {
  return "float";
}

// Out-of-range numbers are refused: a negative size would otherwise wrap to 2^64-1.
template <typename T, typename V>
[[noreturn]] void outOfRange(V value, const char* key) {
  if(key)
    ABORT("Option '{}' has value {}, which is out of range for {}", key, value, typeName<T>());
  ABORT("Value {} is out of range for {}", value, typeName<T>());
}

// Any nonzero value reads as true. A float may round a large integer, while int refuses anything
// outside its range, such as 2147483648.
template <typename T>
T fromInt64(int64_t v, const char* key) {
  if constexpr(std::is_same_v<T, bool>) {
    return v != 0;
  } else if constexpr(std::is_same_v<T, float>) {
    return static_cast<float>(v);
  } else if constexpr(std::is_same_v<T, std::string>) {
    return std::to_string(v);
  } else if constexpr(std::is_same_v<T, size_t>) {
    if(v < 0)
      outOfRange<T>(v, key);
    return static_cast<size_t>(v);
  } else {
    if(v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
      outOfRange<T>(v, key);
    return static_cast<int>(v);
  }
}

// size_t gets the value exactly; a detour through double would round 2^64-1 up to 2^64.
template <typename T>
T fromUInt64(uint64_t v, const char* key) {
  if constexpr(std::is_same_v<T, bool>) {
    return v != 0;
  } else if constexpr(std::is_same_v<T, float>) {
    return static_cast<float>(v);
  } else if constexpr(std::is_same_v<T, std::string>) {
    return std::to_string(v);
  } else if constexpr(std::is_same_v<T, size_t>) {
    return static_cast<size_t>(v);
  } else {
    outOfRange<T>(v, key);  // every such value is above the int range
  }
}

// A read that cannot work names the option when the reader knows it; the base text follows.
[[noreturn]] void notScalar(const FastOpt& node, const char* key) {
  if(key) {
    // Only null, sequence and map nodes get here from scalar(), so the last alternative means a
    // map.
    const char* what = node.isNull()       ? "has no value"
                       : node.isSequence() ? "holds a list, not a single value"
                                           : "holds a map, not a single value";
    ABORT("Option '{}' {}: Node is not a scalar node", key, what);
  }
  ABORT("Node is not a scalar node");
}

template <typename T>
[[noreturn]] void notReadable(const std::string& text, const char* key) {
  if(key)
    ABORT("Option '{}' has value '{}', which cannot be read as {}: Not implemented", key, text, typeName<T>());
  ABORT("Not implemented");
}

// Fractions are cut toward zero for the integer types: 1.9 reads as 1. For bool, NaN counts as
// true because it differs from 0.
template <typename T>
T fromFloat64(double v, const char* key) {
  if constexpr(std::is_same_v<T, bool>) {
    return v != 0.0;
  } else if constexpr(std::is_same_v<T, float>) {
    // Infinity and NaN pass through unchanged; a finite value such as 1e39 does not fit and is
    // refused.
    if(std::isfinite(v) && std::fabs(v) > FLT_MAX)
      outOfRange<T>(v, key);
    return static_cast<float>(v);
  } else if constexpr(std::is_same_v<T, std::string>) {
    return std::to_string(v);  // printf's "%f"
  } else if constexpr(std::is_same_v<T, size_t>) {
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    // -0.5 is accepted and becomes 0. The upper bound is 2^64 itself because double cannot
    // represent 2^64-1.
    if(!(v > -1.0 && v < 18446744073709551616.0))
      outOfRange<T>(v, key);
    return static_cast<size_t>(v);
  } else {
    // The bounds lie one outside the int range, since truncation brings 2147483647.9 back to
    // 2147483647.
    if(!(v > -2147483649.0 && v < 2147483648.0))
      outOfRange<T>(v, key);
    return static_cast<int>(v);
  }
}

// Text comes from the typed value, not from the YAML spelling: "yes" read as a string gives "1",
// and "1.50" gives "1.500000".
template <typename T>
T scalar(const FastOpt& node, const char* key) {
  switch(node.kind()) {
    case FastOpt::Kind::Bool:
      if constexpr(std::is_same_v<T, std::string>)
        return node.value<bool>() ? "1" : "0";
      else
        return static_cast<T>(node.value<bool>() ? 1 : 0);
    case FastOpt::Kind::Int64:
      return fromInt64<T>(node.value<int64_t>(), key);
    case FastOpt::Kind::UInt64:
      return fromUInt64<T>(node.value<uint64_t>(), key);
    case FastOpt::Kind::Float64:
      return fromFloat64<T>(node.value<double>(), key);
    case FastOpt::Kind::String:
      if constexpr(std::is_same_v<T, std::string>)
        return node.value<std::string>();
      else
        notReadable<T>(node.value<std::string>(), key);
    default:
      notScalar(node, key);
  }
}

// A single scalar is not wrapped into a list, and a null node is fatal too; an empty sequence
// gives an empty vector. Errors in an element name the option, not the index.
template <typename T>
std::vector<T> list(const FastOpt& node, const char* key) {
  if(!node.isSequence()) {
    if(key)
      ABORT("Option '{}' is not a list: Node is not a sequence node", key);
    ABORT("Node is not a sequence node");
  }
  std::vector<T> out;
  out.reserve(node.size());
  for(uint64_t i = 0; i < node.size(); ++i)
    out.push_back(scalar<T>(node[i], key));
  return out;
}

}  // namespace

// These specializations are the complete set of readers. As<T> for another type compiles but does
// not link, because the general apply has no definition.
template <>
bool As<bool>::apply(const FastOpt& node, const char* key) {
  return scalar<bool>(node, key);
}
template <>
int As<int>::apply(const FastOpt& node, const char* key) {
  return scalar<int>(node, key);
}
template <>
float As<float>::apply(const FastOpt& node, const char* key) {
  return scalar<float>(node, key);
}
template <>
size_t As<size_t>::apply(const FastOpt& node, const char* key) {
  return scalar<size_t>(node, key);
}
template <>
std::string As<std::string>::apply(const FastOpt& node, const char* key) {
  return scalar<std::string>(node, key);
}
template <>
std::vector<int> As<std::vector<int>>::apply(const FastOpt& node, const char* key) {
  return list<int>(node, key);
}
template <>
std::vector<size_t> As<std::vector<size_t>>::apply(const FastOpt& node, const char* key) {
  return list<size_t>(node, key);
}
template <>
std::vector<float> As<std::vector<float>>::apply(const FastOpt& node, const char* key) {
  return list<float>(node, key);
}
template <>
std::vector<std::string> As<std::vector<std::string>>::apply(const FastOpt& node, const char* key) {
  return list<std::string>(node, key);
}

}  // namespace fastopt_helpers

}  // namespace tavrin
