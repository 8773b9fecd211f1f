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

/// Adds the gradient with respect to the softmax input into grad: (adj - sum(val * adj)) * val
/// per row, val being the softmax output and adj the gradient reaching it. All float32 and of one
/// size; grad is never cleared.
inline void SoftmaxGrad(TensorPtr grad, TensorPtr adj, TensorPtr val) {
  for(const TensorPtr* t : {&grad, &adj, &val})
    matchOrAbort(ElementType::float32, (*t)->type());
  softmaxGradKernel({grad->data<float>(), &grad->shape()}, {adj->data<float>(), &adj->shape()},
                    {val->data<float>(), &val->shape()});
}

/// Adds the gradient with respect to the log-softmax input into grad: adj - exp(val) * sum(adj)
/// per row, val being the log-softmax output. As SoftmaxGrad.
inline void LogSoftmaxGrad(TensorPtr grad, TensorPtr adj, TensorPtr val) {
  for(const TensorPtr* t : {&grad, &adj, &val})
    matchOrAbort(ElementType::float32, (*t)->type());
  logSoftmaxGradKernel({grad->data<float>(), &grad->shape()}, {adj->data<float>(), &adj->shape()},
                       {val->data<float>(), &val->shape()});
}

/// Adds the gradients of LayerNormalization into gradX, gradGamma and, when there is a beta,
/// gradBeta (which must then be present), from the output's adjoint, the input and gamma. y, the
/// forward output, is not needed: each row's normalised values are recomputed from its mean and
/// deviation, which stays finite where gamma is 0. All float32.
inline void LayerNormalizationGrad(TensorPtr gradX, TensorPtr gradGamma, TensorPtr gradBeta, TensorPtr adj, TensorPtr y,
                                   TensorPtr x, TensorPtr gamma, TensorPtr beta, float eps) {
  (void)y;
  for(const TensorPtr* t : {&gradX, &gradGamma, &adj, &x, &gamma})
    matchOrAbort(ElementType::float32, (*t)->type());
  FloatTensor betaView{nullptr, nullptr}, gradBetaView{nullptr, nullptr};
  if(beta) {
    matchOrAbort(ElementType::float32, beta->type());
    betaView = {beta->data<float>(), &beta->shape()};
  }
  if(gradBeta) {
    matchOrAbort(ElementType::float32, gradBeta->type());
    gradBetaView = {gradBeta->data<float>(), &gradBeta->shape()};
  }
  layerNormalizationGradKernel({gradX->data<float>(), &gradX->shape()}, {gradGamma->data<float>(), &gradGamma->shape()},
                               gradBeta ? &gradBetaView : nullptr, {adj->data<float>(), &adj->shape()},
                               {x->data<float>(), &x->shape()}, {gamma->data<float>(), &gamma->shape()},
                               beta ? &betaView : nullptr, eps);
}

}  // namespace cpu
}  // namespace tavrin
