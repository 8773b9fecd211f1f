#pragma once

// The element-wise and aggregate kernels over raw float32 memory. The entry points of
// element.h check the tensors and call these; they are instantiated, for every functor of
// tavrin/functional/functors.h, in the AVX units of this directory.

#include "tavrin/common/shape.h"
#include "tavrin/functional/array.h"

#include <cstddef>

namespace tavrin {
namespace cpu {

/// A float32 tensor as the kernels see it: its memory and its shape (at most four dimensions).
struct FloatTensor {
  float* data;
  const tavrin::Shape* shape;
};

/// Overwrites every element of tensors[0] with f of the other tensors' elements (and of its own
/// current element when f reads the output). Chooses 8, 4 or 1 lanes by the last dimensions;
/// inputs broadcast along their dimensions of size 1. Runs on the calling thread.
template <typename F, std::size_t K>
void elementKernel(const F& f, const functional::Array<FloatTensor, K>& tensors);

/// For every element of out: out = agg(out, scale * R), R the fold with agg, from init, of f over
/// every position of the broadcast shape that falls onto that element. One float at a time, in
/// the specified fold order. Fatal check on shapes that do not broadcast; tensors without
/// elements are left as they are.
template <typename F, typename Agg, std::size_t K>
void aggregateKernel(const F& f, float init, const Agg& agg, float scale, FloatTensor out,
                     const functional::Array<FloatTensor, K>& inputs);

/// The gradient of the product reduction of x onto adj's shape: every element of gx gains adj
/// times the product of the other elements folded into the same result. Fatal check on shapes
/// that do not match.
void prodReduceGradKernel(FloatTensor gx, FloatTensor adj, FloatTensor x);

/// The gradient of the minimum or maximum reduction of x into y: of the elements folded into one
/// result, the one the forward returns (the first equal to it for the maximum, the last for the
/// minimum) gains the whole adj; the others gain nothing.
void minMaxReduceGradKernel(FloatTensor gx, FloatTensor adj, FloatTensor x, FloatTensor y, bool max);

}  // namespace cpu
}  // namespace tavrin
