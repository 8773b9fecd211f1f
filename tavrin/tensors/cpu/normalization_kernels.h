#pragma once

// Softmax, log-softmax and layer normalisation over raw float32 memory; the tensor entry points
// check element types and call these. Rows are the last dimension.

#include "tavrin/tensors/cpu/element_kernels.h"

namespace tavrin {
namespace cpu {

/// Softmax of every row of in into out (same shape; out may be in), at every width as one float
/// at a time gives it: expf's bits on every element and the sum in order, so that columns
/// appended with an exponential of 0 change nothing before them. At most four dimensions; rows
/// of length 0 are left alone.
void softmaxKernel(FloatTensor out, FloatTensor in);
/// Log-softmax of every row: rows whose length 8 or 4 divides run on that many lanes with the
/// vector exponential, the others as softmaxKernel.
void logSoftmaxKernel(FloatTensor out, FloatTensor in);
/// The log-softmax of `rows` contiguous rows of `cols` floats, as logSoftmaxKernel gives it.
void logSoftmaxRowsKernel(float* out, const float* in, int rows, int cols);

/// out = ((in - mean) * (1 / sqrt(var + eps))) * gamma + beta per row, gamma and beta per column
/// when their last dimension exceeds 1, else their first element for every column; beta may be
/// null. Any rank.
void layerNormalizationKernel(FloatTensor out, FloatTensor in, FloatTensor gamma, const FloatTensor* beta, float eps);

/// grad += (adj - sum(adj * val)) * val per row, val being the softmax output: the gradient of
/// the softmax input. adj and val have grad's element count; any rank.
void softmaxGradKernel(FloatTensor grad, FloatTensor adj, FloatTensor val);
/// grad += adj - exp(val) * sum(adj) per row, val being the log-softmax output.
void logSoftmaxGradKernel(FloatTensor grad, FloatTensor adj, FloatTensor val);

/// Adds the gradients of layer normalisation into gradX, gradGamma and (with a beta) gradBeta,
/// from the input x, gamma and the output's adjoint; the normalised values come from each row's
/// mean and deviation. gamma and beta broadcast as in the forward; beta may be null.
void layerNormalizationGradKernel(FloatTensor gradX, FloatTensor gradGamma, const FloatTensor* gradBeta,
                                  FloatTensor adj, FloatTensor x, FloatTensor gamma, const FloatTensor* beta,
                                  float eps);

}  // namespace cpu
}  // namespace tavrin
