#pragma once

#include "tavrin/common/types.h"

namespace tavrin {

/// The largest and lowest finite values of an element type, as values of type T (the engine
/// uses float: the 32- and 64-bit integer extremes round to powers of two, float64 gives the
/// float range). A plain value.
template <typename T>
struct NumericLimits {
  T max;
  T lowest;

  /// Fatal check "Broken type {}" for float16, "Unknown type {}" for packed and other types.
  explicit NumericLimits(ElementType type) { setLimits(type); }
  void setLimits(ElementType type);
};

template <>
void NumericLimits<float>::setLimits(ElementType type);

}  // namespace tavrin
