#pragma once

#include "tavrin/common/shape.h"
#include "tavrin/functional/array.h"

#include <cstdint>

namespace tavrin {

/// The largest rank the element-wise kernels view a tensor with.
constexpr int CONST_SHAPE_DIMS = 4;

namespace functional {

/// A rank-N shape with row-major strides and broadcast strides (0 where a dimension is 1), built
/// from a runtime shape right-aligned into the N slots. The kernels step their indices by the
/// broadcast strides, which is what repeats a dimension of size 1. A value type.
template <int N>
struct ConstantShape {
  Array<int, N> dims;
  Array<int, N> strides;
  Array<int, N> broadcastStrides;
  std::int64_t elementCount = 1;
  std::int64_t offset = 0;

  ConstantShape() {
    dims.fill(1);
    strides.fill(1);
    broadcastStrides.fill(0);
  }

  /// Right-aligns shape into N slots; a fatal check names a rank above N.
  explicit ConstantShape(const tavrin::Shape& shape) : ConstantShape(shape, 1) {}
  /// The same for the shape seen as vectors of `lanes` floats (the last dimension divided by
  /// lanes, as adaptShape), without a copy of the shape.
  ConstantShape(const tavrin::Shape& shape, int lanes);

  /// Element number i to storage index; each coordinate wraps within its dimension.
  int storageIndex(int i) const {
    int index = static_cast<int>(offset);
    for(int k = N - 1; k >= 0; --k) {
      index += (i % dims[k]) * strides[k];
      i /= dims[k];
    }
    return index;
  }

  /// The index of coordinates (c0, ..., cN-1) through the broadcast strides, offset not added.
  int broadcastIndex(const Array<int, N>& coords) const {
    int index = 0;
    for(int k = 0; k < N; ++k)
      index += coords[k] * broadcastStrides[k];
    return index;
  }
  int broadcastIndex(int c0, int c1, int c2, int c3) const {
    static_assert(N == 4, "four coordinates need a rank-4 shape");
    return c0 * broadcastStrides[0] + c1 * broadcastStrides[1] + c2 * broadcastStrides[2] + c3 * broadcastStrides[3];
  }

  /// The coordinates of element number i, dimension 0 outermost.
  Array<int, N> coordinates(int i) const {
    Array<int, N> c;
    for(int k = N - 1; k >= 0; --k) {
      c[k] = i % dims[k];
      i /= dims[k];
    }
    return c;
  }

  bool sameDims(const ConstantShape& other) const {
    for(int k = 0; k < N; ++k)
      if(dims[k] != other.dims[k])
        return false;
    return true;
  }
};

/// The view shape of the element-wise kernels.
using Shape = ConstantShape<CONST_SHAPE_DIMS>;

/// The shape of a float tensor seen as a tensor of `lanes`-float vectors: the last dimension
/// divided by lanes. A fatal check names a last dimension that is not a multiple of it.
tavrin::Shape adaptShape(const tavrin::Shape& shape, int lanes);

extern template struct ConstantShape<4>;

}  // namespace functional
}  // namespace tavrin
