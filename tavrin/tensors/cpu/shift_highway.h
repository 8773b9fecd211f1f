#pragma once

// CPU kernels of the shift and highway nodes. They run on the caller's thread and allocate
// nothing.

#include "tavrin/common/shape.h"
#include "tavrin/tensors/tensor.h"

namespace tavrin {
namespace cpu {

/// out[k] = in[k - d] where 0 <= k - d < n, else padValue; d = sum of shift[i] * stride(i) of
/// in's shape, n the element count (one flat move). float32 only; in and out of equal size.
void Shift(TensorPtr out, TensorPtr in, Shape shift, float padValue);

/// out = sigmoid(t) * in1 + (1 - sigmoid(t)) * in2, in two element-wise passes; the inputs
/// broadcast to out's shape. out must not share memory with the inputs.
void HighwayForward(TensorPtr out, const TensorPtr in1, const TensorPtr in2, const TensorPtr t);

}  // namespace cpu
}  // namespace tavrin
