#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/shape.h"
#include "tavrin/common/types.h"

namespace YAML {
class Node;
}

namespace tavrin {
namespace io {

/// One named, typed, shaped byte block of a model file.
struct Item {
  std::vector<char> bytes;    // the data when the item owns it
  const char* ptr = nullptr;  // the data when it lives in memory owned elsewhere
  bool mapped = false;        // true when the data is at ptr
  // When set, keeps the memory at ptr alive and unchanged: graphs may then read it in place.
  std::shared_ptr<const void> owner;
  std::string name;
  Shape shape;
  ElementType type = ElementType::float32;
  // Ridgemul weights laid out by the binary reader for this processor's products; such an
  // item must never be written back to a file.
  bool prepared = false;

  const char* data() const { return mapped ? ptr : bytes.data(); }
  /// The byte size that the shape and type imply (ridgemul data ends with a 4-byte multiplier).
  std::size_t size() const { return static_cast<std::size_t>(requiredBytes(shape, type)); }
  /// Bytes actually available at data().
  std::size_t available() const { return mapped ? size() : bytes.size(); }

  /// Replaces the owned bytes with the elements as float or float16; `type` stays as it was.
  /// Fatal check for stored types other than float32 and float16, or too few bytes.
  template <typename T>
  void convertTo();

private:
  template <typename From, typename To>
  void recastElements();
};

/// Appends an int8 item of the text's bytes and a zero byte.
void appendTextItem(const std::string& text, const std::string& name, std::vector<Item>& items);

/// Parses the first item of that name as YAML into the node; without one the node is unchanged.
/// The text ends at the item's first zero byte or at the end of its bytes, whichever comes first.
void getYamlFromModel(YAML::Node& node, const std::string& name, const std::vector<Item>& items);

}  // namespace io
}  // namespace tavrin
