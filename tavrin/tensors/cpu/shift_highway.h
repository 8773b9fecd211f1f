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

/// grad[k] += adj[k + d] where 0 <= k + d < n, d formed from adj's strides as in Shift: each input
/// position gets the gradient of the output position it was moved to; positions moved out of
/// range get none. float32 only; grad and adj of equal size.
void ShiftGrad(TensorPtr grad, TensorPtr adj, Shape shift);

/// out = sigmoid(t) * in1 + (1 - sigmoid(t)) * in2, in two element-wise passes; the inputs
/// broadcast to out's shape. out must not share memory with the inputs.
void HighwayForward(TensorPtr out, const TensorPtr in1, const TensorPtr in2, const TensorPtr t);

/// Adds the highway gradients: grad1 += s * adj, grad2 += (1 - s) * adj and
/// gradT += s * (1 - s) * (in1 - in2) * adj with s = sigmoid(t), in three element-wise passes.
/// The gradients are read and written in place; all tensors of one shape.
void HighwayBackward(TensorPtr grad1, TensorPtr grad2, TensorPtr gradT, const TensorPtr in1, const TensorPtr in2,
                     const TensorPtr t, const TensorPtr adj);

}  // namespace cpu
}  // namespace tavrin
