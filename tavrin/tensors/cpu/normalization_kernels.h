#pragma once

// Softmax, log-softmax and layer normalisation over raw float32 memory; the tensor entry points
// check element types and call these. Rows are the last dimension.

#include "tavrin/tensors/cpu/element_kernels.h"

namespace tavrin {
namespace cpu {

/// Softmax of every row of in into out (same shape; out may be in). 8, 4 or 1 lanes by the row
/// length, with the vector exponential on vectors and expf on one float. At most four dimensions;
/// rows of length 0 are left alone.
void softmaxKernel(FloatTensor out, FloatTensor in);
/// Log-softmax of every row, as softmaxKernel.
void logSoftmaxKernel(FloatTensor out, FloatTensor in);

/// out = ((in - mean) * (1 / sqrt(var + eps))) * gamma + beta per row, gamma and beta per column
/// when their last dimension exceeds 1, else their first element for every column; beta may be
/// null. Any rank.
void layerNormalizationKernel(FloatTensor out, FloatTensor in, FloatTensor gamma, const FloatTensor* beta, float eps);

}  // namespace cpu
}  // namespace tavrin
