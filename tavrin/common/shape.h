#pragma once

#include <fmt/ostream.h>

#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

namespace tavrin {

/// A tensor shape: signed 32-bit dimensions, outermost first. Negative indexes count from the
/// end. Element counts are signed 32-bit products. A value type, copied freely.
class Shape {
public:
  /// One dimension of 1.
  Shape() : dims_{1} {}
  Shape(std::initializer_list<int> dims) : dims_(dims) {}
  explicit Shape(std::vector<int> dims) : dims_(std::move(dims)) {}

  /// The number of dimensions.
  std::size_t size() const { return dims_.size(); }
  /// Keeps the first n dimensions; new ones are 1.
  void resize(std::size_t n) { dims_.resize(n, 1); }

  /// Dimension i (negative from the end); a fatal check names an index out of bounds.
  int& dim(int i);
  const int& dim(int i) const;
  int& operator[](int i) { return dim(i); }
  const int& operator[](int i) const { return dim(i); }
  void set(int i, int value) { dim(i) = value; }
  int lastDim() const { return dim(-1); }

  /// The wrapped signed 32-bit product of the dimensions; 1 without dimensions.
  int elements() const;
  int rowCount() const { return elements() / lastDim(); }
  /// Row-major stride of an axis, in elements.
  int stride(int axis) const;
  /// The coordinates of a flat element index.
  void dims(int index, std::vector<int>& out) const;

  /// "shape=2x3 size=6".
  std::string toString() const;

  /// The common broadcast shape; a fatal check names two shapes that do not broadcast.
  static Shape broadcast(const std::vector<Shape>& shapes);
  /// The same over graph nodes or tensors, each of which gives its shape().
  template <typename T>
  static Shape broadcast(const std::vector<T>& things) {
    std::vector<Shape> shapes;
    shapes.reserve(things.size());
    for(const auto& thing : things)
      shapes.push_back(thing->shape());
    return broadcast(shapes);
  }

  bool operator==(const Shape& other) const { return dims_ == other.dims_; }
  bool operator!=(const Shape& other) const { return dims_ != other.dims_; }

private:
  std::size_t index(int i) const;

  std::vector<int> dims_;
};

std::ostream& operator<<(std::ostream& out, const Shape& shape);

}  // namespace tavrin

template <>
struct fmt::formatter<tavrin::Shape> : fmt::ostream_formatter {};
