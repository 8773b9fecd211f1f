/*
 * Converts runtime shapes to the fixed-rank form the kernels index with, optionally counting the
 * last dimension in vectors instead of floats.
 */
#include "tavrin/functional/shape.h"

#include "tavrin/common/logging.h"

namespace tavrin {
namespace functional {

namespace {
int adaptedLastDim(const tavrin::Shape& shape, int lanes) {
  const int last = shape.dim(-1);
  ABORT_IF(last % lanes != 0, "Last dim ({}) is not a multiple of {} while converting to Tensor<float32x{}>", last,
           lanes, lanes);
  return last / lanes;
}
}  // namespace

template <int N>
ConstantShape<N>::ConstantShape(const tavrin::Shape& shape, int lanes) {
  const int rank = static_cast<int>(shape.size());
  ABORT_IF(rank > N, "Recompile with CONST_SHAPE_DIMS >= {}", rank);
  // Missing outer dimensions become 1: {5, 7} is stored as {1, 1, 5, 7}.
  for(int k = 0; k < N; ++k)
    dims[k] = k < N - rank ? 1 : shape.dim(k - (N - rank));
  // Has to precede the stride loop, so that strides and elementCount count vectors.
  if(lanes != 1)
    dims[N - 1] = adaptedLastDim(shape, lanes);
  // Row-major strides, innermost first; a dimension of 1 gets broadcast stride 0.
  int stride = 1;
  // Dims {2, 1, 3, 4} give strides {12, 12, 4, 1} and broadcast strides {12, 0, 4, 1}.
  for(int k = N - 1; k >= 0; --k) {
    strides[k] = stride;
    broadcastStrides[k] = dims[k] == 1 ? 0 : stride;
    stride *= dims[k];
  }
  elementCount = 1;
  for(int k = 0; k < N; ++k)
    elementCount *= dims[k];
}

template struct ConstantShape<4>;

tavrin::Shape adaptShape(const tavrin::Shape& shape, int lanes) {
  tavrin::Shape adapted = shape;
  adapted.set(-1, adaptedLastDim(shape, lanes));
  return adapted;
}

}  // namespace functional
}  // namespace tavrin
