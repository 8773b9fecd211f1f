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
  Shape() : dims_(1, 1) {}
  Shape(std::initializer_list<int> dims) : dims_(dims.begin(), dims.end()) {}
  explicit Shape(const std::vector<int>& dims) : dims_(dims.data(), dims.data() + dims.size()) {}

  /// The number of dimensions.
  std::size_t size() const { return dims_.size(); }
  /// Keeps the first n dimensions; new ones are 1.
  void resize(std::size_t n) { dims_.resize(n, 1); }

  /// Dimension i (negative from the end); a fatal check names an index out of bounds.
  int& dim(int i) { return dims_[index(i)]; }
  const int& dim(int i) const { return dims_[index(i)]; }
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
  /// The same for two shapes, without building a list (every element-wise node asks).
  static Shape broadcast(const Shape& a, const Shape& b);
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
  /// The dimensions, held inline up to kInline of them: shapes are copied with every node and
  /// tensor, and a heap block each would cost more than the copy.
  class Dims {
  public:
    Dims(std::size_t n, int value) { resize(n, value); }
    Dims(const int* first, const int* last) { assign(first, static_cast<std::size_t>(last - first)); }
    Dims(const Dims& other) { assign(other.data(), other.size_); }
    Dims(Dims&& other) noexcept { take(other); }
    Dims& operator=(const Dims& other) {
      if(this != &other)
        assign(other.data(), other.size_);
      return *this;
    }
    Dims& operator=(Dims&& other) noexcept {
      if(this != &other) {
        release();
        take(other);
      }
      return *this;
    }
    ~Dims() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    int* data() { return heap_ ? heap_ : inline_; }
    const int* data() const { return heap_ ? heap_ : inline_; }
    int& operator[](std::size_t i) { return data()[i]; }
    const int& operator[](std::size_t i) const { return data()[i]; }
    const int* begin() const { return data(); }
    const int* end() const { return data() + size_; }
    /// Keeps the first n values; new ones are `value`.
    void resize(std::size_t n, int value);
    bool operator==(const Dims& other) const;
    bool operator!=(const Dims& other) const { return !(*this == other); }

  private:
    static constexpr std::size_t kInline = 8;
    void assign(const int* values, std::size_t n);
    void reserve(std::size_t n);
    void release() {
      delete[] heap_;
      heap_ = nullptr;
      capacity_ = kInline;
      size_ = 0;
    }
    void take(Dims& other) {
      size_ = other.size_;
      if(other.heap_) {
        heap_ = other.heap_;
        capacity_ = other.capacity_;
        other.heap_ = nullptr;
        other.capacity_ = kInline;
      } else {
        for(std::size_t i = 0; i < size_; ++i)
          inline_[i] = other.inline_[i];
      }
      other.size_ = 0;
    }

    int inline_[kInline];
    int* heap_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInline;
  };

  // Read for every dimension a node or kernel looks at: the in-bounds case stays inline, the
  // fatal check out of line.
  std::size_t index(int i) const {
    const int n = static_cast<int>(dims_.size());
    const int k = i < 0 ? n + i : i;
    if(k < 0 || k >= n)
      outOfBounds(i);
    return static_cast<std::size_t>(k);
  }
  [[noreturn]] void outOfBounds(int i) const;
  /// Ones of that rank.
  static Shape ones(std::size_t rank);
  /// Folds s into the broadcast shape `result`, which has at least s's rank.
  static void broadcastInto(Shape& result, const Shape& s);

  Dims dims_;
};

std::ostream& operator<<(std::ostream& out, const Shape& shape);

}  // namespace tavrin

template <>
struct fmt::formatter<tavrin::Shape> : fmt::ostream_formatter {};
