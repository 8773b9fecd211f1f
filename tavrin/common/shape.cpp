#include "tavrin/common/shape.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <stdexcept>

#include "tavrin/common/logging.h"

namespace tavrin {

void Shape::Dims::reserve(std::size_t n) {
  if(n <= capacity_)
    return;
  int* grown = new int[n];
  std::copy(data(), data() + size_, grown);
  delete[] heap_;
  heap_ = grown;
  capacity_ = n;
}

void Shape::Dims::assign(const int* values, std::size_t n) {
  if(n > capacity_) {
    int* grown = new int[n];
    delete[] heap_;
    heap_ = grown;
    capacity_ = n;
  }
  std::copy(values, values + n, data());
  size_ = n;
}

void Shape::Dims::resize(std::size_t n, int value) {
  reserve(n);
  for(std::size_t i = size_; i < n; ++i)
    data()[i] = value;
  size_ = n;
}

bool Shape::Dims::operator==(const Dims& other) const {
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

void Shape::outOfBounds(int i) const {
  const int n = static_cast<int>(dims_.size());
  ABORT_IF(i < 0, "Negative index {} is out of bounds, shape {} has {} dimension", i, toString(), n);
  ABORT("Index {} is out of bounds, shape {} has {} dimension", i, toString(), n);
}

int Shape::elements() const {
  // Unsigned arithmetic wraps where a signed product would be undefined.
  std::uint32_t product = 1;
  for(int d : dims_)
    product *= static_cast<std::uint32_t>(d);
  return static_cast<int>(product);
}

int Shape::stride(int axis) const {
  const int n = static_cast<int>(dims_.size());
  const int a = axis < 0 ? n + axis : axis;
  if(a < 0 || a >= n)
    throw std::out_of_range(fmt::format("Axis {} out of range for shape {}", axis, toString()));
  // The wrapped product of the dimensions behind the axis.
  std::uint32_t s = 1;
  for(int k = n - 1; k > a; --k)
    s *= static_cast<std::uint32_t>(dims_[k]);
  return static_cast<int>(s);
}

void Shape::dims(int index, std::vector<int>& out) const {
  out.resize(dims_.size());
  for(std::size_t j = 0; j < dims_.size(); ++j) {
    const int s = stride(static_cast<int>(j));
    // A zero dimension has no coordinates; keep such shapes away from a division by zero.
    out[j] = (s == 0 || dims_[j] == 0) ? 0 : (index / s) % dims_[j];
  }
}

std::string Shape::toString() const {
  if(dims_.empty())
    return "shape=() size=1";
  std::string text = "shape=" + std::to_string(dims_[0]);
  for(std::size_t i = 1; i < dims_.size(); ++i)
    text += "x" + std::to_string(dims_[i]);
  // The true count, not the index type's wrapped one: a message about a shape too large must
  // say how large.
  std::uint64_t size = 1;
  bool overflow = false;
  for(int d : dims_) {
    if(d < 0)
      return text + " size=" + std::to_string(elements());  // no count to tell
    overflow = overflow || __builtin_mul_overflow(size, static_cast<std::uint64_t>(d), &size);
  }
  return text + " size=" + (overflow ? std::string("over 18446744073709551615") : std::to_string(size));
}

Shape Shape::ones(std::size_t rank) {
  Shape result;
  result.dims_.resize(rank, 1);
  return result;
}

void Shape::broadcastInto(Shape& result, const Shape& s) {
  for(int axis = -1; axis >= -static_cast<int>(s.size()); --axis) {
    const int x = result.dim(axis);
    const int y = s.dim(axis);
    ABORT_IF(x != y && x != 1 && y != 1, "Shapes {} and {} cannot be broadcasted", result, s);
    // A 1 yields to the other extent, also to 0: an empty axis stays empty instead of reading
    // element 0 of an empty tensor.
    result.set(axis, x == 1 ? y : x);
  }
}

Shape Shape::broadcast(const std::vector<Shape>& shapes) {
  std::size_t rank = 0;
  for(const auto& s : shapes)
    rank = std::max(rank, s.size());
  Shape result = ones(rank);
  for(const auto& s : shapes)
    broadcastInto(result, s);
  return result;
}

Shape Shape::broadcast(const Shape& a, const Shape& b) {
  Shape result = ones(std::max(a.size(), b.size()));
  broadcastInto(result, a);
  broadcastInto(result, b);
  return result;
}

std::ostream& operator<<(std::ostream& out, const Shape& shape) {
  return out << shape.toString();
}

}  // namespace tavrin
