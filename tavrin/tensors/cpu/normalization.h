#pragma once

// Softmax, log-softmax and layer normalisation of tensors over their last dimension.

#include "tavrin/common/types.h"
#include "tavrin/tensors/cpu/normalization_kernels.h"
#include "tavrin/tensors/tensor.h"

namespace tavrin {
namespace cpu {

/// The softmax of every row of in into out (same shape; out may be in). Fatal check "Requested
/// type ({}) and underlying type ({}) do not match" unless both hold float32 (out first).
inline void Softmax(TensorPtr out, TensorPtr in) {
  matchOrAbort(ElementType::float32, out->type());
  matchOrAbort(ElementType::float32, in->type());
  softmaxKernel({out->data<float>(), &out->shape()}, {in->data<float>(), &in->shape()});
}

/// The log-softmax of every row, as Softmax.
inline void LogSoftmax(TensorPtr out, TensorPtr in) {
  matchOrAbort(ElementType::float32, out->type());
  matchOrAbort(ElementType::float32, in->type());
  logSoftmaxKernel({out->data<float>(), &out->shape()}, {in->data<float>(), &in->shape()});
}

/// Normalises every row of in to zero mean and unit variance (plus eps), then scales by gamma
/// and shifts by beta (a null handle: no shift); gamma and beta act per column when their last
/// dimension exceeds 1. All float32.
inline void LayerNormalization(TensorPtr out, TensorPtr in, TensorPtr gamma, TensorPtr beta, float eps) {
  for(const TensorPtr* t : {&out, &in, &gamma})
    matchOrAbort(ElementType::float32, (*t)->type());
  FloatTensor betaView{nullptr, nullptr};
  if(beta) {
    matchOrAbort(ElementType::float32, beta->type());
    betaView = {beta->data<float>(), &beta->shape()};
  }
  layerNormalizationKernel({out->data<float>(), &out->shape()}, {in->data<float>(), &in->shape()},
                           {gamma->data<float>(), &gamma->shape()}, beta ? &betaView : nullptr, eps);
}

}  // namespace cpu
}  // namespace tavrin
