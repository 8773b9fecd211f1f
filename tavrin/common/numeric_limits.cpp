/*
 * Fills in the float limits of an element type by mapping the runtime type to a C++ type and
 * converting that type's extremes.
 */
#include "tavrin/common/numeric_limits.h"

#include <cstdint>
#include <limits>

#include "tavrin/common/logging.h"

namespace tavrin {

namespace {

template <typename V>
void limitsOf(float& max, float& lowest) {
  max = static_cast<float>(std::numeric_limits<V>::max());
  // lowest() rather than min(), which for float is the smallest positive normal value. For int8
  // the pair is 127 and -128.
  lowest = static_cast<float>(std::numeric_limits<V>::lowest());
}

}  // namespace

template <>
void NumericLimits<float>::setLimits(ElementType type) {
  switch(type) {
    case ElementType::int8:
      limitsOf<std::int8_t>(max, lowest);
      break;
    case ElementType::int16:
      limitsOf<std::int16_t>(max, lowest);
      break;
    case ElementType::int32:
      // A float has 24 significant bits, so 2147483647 becomes 2147483648, one above the real
      // maximum.
      limitsOf<std::int32_t>(max, lowest);
      break;
    case ElementType::int64:
      limitsOf<std::int64_t>(max, lowest);
      break;
    case ElementType::uint8:
      limitsOf<std::uint8_t>(max, lowest);
      break;
    case ElementType::uint16:
      limitsOf<std::uint16_t>(max, lowest);
      break;
    case ElementType::uint32:
      limitsOf<std::uint32_t>(max, lowest);
      break;
    case ElementType::uint64:
      limitsOf<std::uint64_t>(max, lowest);
      break;
    case ElementType::float32:
    case ElementType::float64:
      limitsOf<float>(max, lowest);
      break;  // the float range, by design
    case ElementType::float16:
      // The check never returns, so no break is needed and neither limit is set.
      ABORT("Broken type {}", type);
    default:
      ABORT("Unknown type {}", type);
  }
}

}  // namespace tavrin
