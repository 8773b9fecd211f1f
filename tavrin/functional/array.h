#pragma once

#include <cstddef>

namespace tavrin {
namespace functional {

/// A fixed-size array that element-wise kernels pass by value (views, indices, ratios). A plain
/// aggregate: copying it copies the elements.
template <typename T, std::size_t N>
struct Array {
  T data_[N];

  static constexpr std::size_t size() { return N; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + N; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + N; }

  /// Every element set to value.
  void fill(const T& value) {
    for(std::size_t i = 0; i < N; ++i)
      data_[i] = value;
  }
};

}  // namespace functional
}  // namespace tavrin
