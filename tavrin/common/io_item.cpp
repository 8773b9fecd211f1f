/*
 * Converts the float elements of model items between 32 and 16 bits, and keeps text such as YAML
 * in items, from which it is parsed back. Both conversions choose the source type from the item's
 * type and share one element loop. Text is stored with a closing zero byte, which is where the
 * reader stops.
 */
#include "tavrin/common/io_item.h"

#include <yaml-cpp/yaml.h>

#include <cstring>

#include "tavrin/common/logging.h"

namespace tavrin {
namespace io {

template <typename From, typename To>
void Item::recastElements() {
  const std::size_t n = size() / sizeof(From);
  // Only owned bytes count, so a mapped item with empty bytes and a non-empty shape fails here.
  ABORT_IF(bytes.size() < n * sizeof(From), "Item '{}' holds {} bytes, its shape {} and type {} need {}", name,
           bytes.size(), shape, type, n * sizeof(From));
  // Element sizes may differ, hence a second buffer: three float32 values take 12 bytes, as
  // float16 only 6.
  std::vector<char> out(n * sizeof(To));
  for(std::size_t i = 0; i < n; ++i) {
    From from;
    std::memcpy(&from, bytes.data() + i * sizeof(From), sizeof(From));
    To to = static_cast<To>(from);
    std::memcpy(out.data() + i * sizeof(To), &to, sizeof(To));
  }
  bytes = std::move(out);
}

template <>
void Item::convertTo<float>() {
  if(type == ElementType::float32)
    recastElements<float, float>();
  else if(type == ElementType::float16)
    recastElements<float16, float>();
  else
    ABORT("convert from type {} not implemented", type);
}

template <>
void Item::convertTo<float16>() {
  if(type == ElementType::float32)
    recastElements<float, float16>();
  else if(type == ElementType::float16)
    recastElements<float16, float16>();
  else
    ABORT("convert from type {} not implemented", type);
}

void appendTextItem(const std::string& text, const std::string& name, std::vector<Item>& items) {
  const int length = static_cast<int>(text.size());
  Item item;
  item.name = name;
  // The zero byte counts as an element: "abc" gets shape 4.
  item.shape = Shape{length + 1};
  item.type = ElementType::int8;
  item.bytes.assign(text.begin(), text.end());
  item.bytes.push_back('\0');
  items.push_back(std::move(item));
}

void getYamlFromModel(YAML::Node& node, const std::string& name, const std::vector<Item>& items) {
  for(const auto& item : items) {
    if(item.name != name)
      continue;
    const char* data = item.data();
    const std::size_t length = data == nullptr ? 0 : item.available();
    // memchr must not be given a null pointer, even with length zero.
    const void* zero = length == 0 ? nullptr : std::memchr(data, '\0', length);
    const std::size_t textLength = zero != nullptr ? static_cast<const char*>(zero) - data : length;
    node = YAML::Load(std::string(data == nullptr ? "" : data, textLength));
    return;
  }
}

}  // namespace io
}  // namespace tavrin
