#pragma once

// The entry points of the element-wise kernels over tensors: overwrite (Element), accumulate
// (Add, ZeroAndAdd) and aggregate with a fold (Aggregate). The functors are those of
// tavrin/functional/functors.h; each combination used is instantiated in element.cpp. All run
// on the calling thread, take their handles by value and keep nothing.

#include "tavrin/common/logging.h"
#include "tavrin/common/types.h"
#include "tavrin/functional/functors.h"
#include "tavrin/tensors/cpu/element_kernels.h"
#include "tavrin/tensors/tensor.h"

namespace tavrin {
namespace cpu {

/// The float32 memory and shape of a tensor, for the kernels.
inline FloatTensor floatTensor(const TensorPtr& t) {
  return {t->data<float>(), &t->shape()};
}

/// Fatal check "Unsupported type for element-wise operation: {}" unless t holds float32.
inline void checkFloat32Input(const TensorPtr& t) {
  ABORT_IF(t->type() != ElementType::float32, "Unsupported type for element-wise operation: {}", t->type());
}

/// out = f(inputs...) element by element, with 8, 4 or 1 lanes by the last dimensions; inputs
/// broadcast along dimensions of size 1. Fatal check "Unsupported type for element-wise
/// operation: {}" unless out and every input hold float32, and on an input whose dimensions are
/// neither the output's nor 1; at most four dimensions.
template <typename F, typename... Tensors>
void Element(const F& functor, TensorPtr out, Tensors... inputs) {
  ABORT_IF(out->type() != ElementType::float32, "Unsupported type for element-wise operation: {}", out->type());
  // The kernels read every input as float32.
  (checkFloat32Input(inputs), ...);
  const functional::Array<FloatTensor, 1 + sizeof...(Tensors)> tensors{{floatTensor(out), floatTensor(inputs)...}};
  elementKernel(functor, tensors);
}

/// out = agg(out, scale * (fold of f over the broadcast positions that fall onto each element,
/// from init)). One float at a time; fatal check on shapes that do not broadcast and on tensors
/// that do not hold float32.
template <typename F, typename Agg, typename... Tensors>
void Aggregate(const F& functor, float init, const Agg& agg, float scale, TensorPtr out, Tensors... inputs) {
  ABORT_IF(out->type() != ElementType::float32, "Unsupported type for element-wise operation: {}", out->type());
  (checkFloat32Input(inputs), ...);
  const functional::Array<FloatTensor, sizeof...(Tensors)> tensors{{floatTensor(inputs)...}};
  aggregateKernel(functor, init, agg, scale, floatTensor(out), tensors);
}

/// Adds scale times the sum of f over the inputs' broadcast axes to out.
template <typename F, typename... Tensors>
void Add(const F& functor, float scale, TensorPtr out, Tensors... inputs) {
  Aggregate(functor, 0.f, functional::AggPlus{}, scale, std::move(out), std::move(inputs)...);
}
template <typename F, typename... Tensors>
void Add(const F& functor, TensorPtr out, Tensors... inputs) {
  Add(functor, 1.f, std::move(out), std::move(inputs)...);
}

/// Sets out to 0, then Add.
template <typename F, typename... Tensors>
void ZeroAndAdd(const F& functor, float scale, TensorPtr out, Tensors... inputs) {
  out->set(0.f);
  Add(functor, scale, std::move(out), std::move(inputs)...);
}
template <typename F, typename... Tensors>
void ZeroAndAdd(const F& functor, TensorPtr out, Tensors... inputs) {
  ZeroAndAdd(functor, 1.f, std::move(out), std::move(inputs)...);
}

/// The gradient of the product reduction of x onto adj's shape added into gx (x's shape): adj
/// times the product of the other elements of its result, zeros included. float32 only.
inline void ReduceProdGrad(TensorPtr gx, TensorPtr adj, TensorPtr x) {
  for(const TensorPtr* t : {&gx, &adj, &x})
    checkFloat32Input(*t);
  prodReduceGradKernel(floatTensor(gx), floatTensor(adj), floatTensor(x));
}

/// The gradient of the minimum (max false) or maximum reduction of x into y added into gx: the
/// whole adj goes to the one element the forward returned (the first of equal maxima, the last of
/// equal minima). float32 only.
inline void ReduceMinMaxGrad(TensorPtr gx, TensorPtr adj, TensorPtr x, TensorPtr y, bool max) {
  for(const TensorPtr* t : {&gx, &adj, &x, &y})
    checkFloat32Input(*t);
  minMaxReduceGradKernel(floatTensor(gx), floatTensor(adj), floatTensor(x), floatTensor(y), max);
}

/// Adds into gx the gradient of the reduction opCode (0 sum, 1 mean, 2 rms, 3 meanSqr, 4 min,
/// 5 max, 6 prod, 7 logSumExp) of x into y over an axis of reducedDim elements, adj being y's
/// gradient. rms and meanSqr carry the 1/n of their mean. Fatal check "Unexpected reduction
/// op-code {}" on any other code.
inline void ReduceGrad(int opCode, TensorPtr gx, TensorPtr adj, TensorPtr x, TensorPtr y, int reducedDim) {
  namespace f = functional;
  const float s = 1.f / static_cast<float>(reducedDim);
  switch(opCode) {
    case 0:
      Add(f::Identity(), 1.f, gx, adj);
      break;
    case 1:
      Add(f::Identity(), s, gx, adj);
      break;
    case 2:
      Add(f::RmsGrad(), s, gx, adj, x, y);
      break;
    case 3:
      Add(f::MeanSqrGrad(), s, gx, adj, x);
      break;
    case 4:
      ReduceMinMaxGrad(gx, adj, x, y, false);
      break;
    case 5:
      ReduceMinMaxGrad(gx, adj, x, y, true);
      break;
    case 6:
      ReduceProdGrad(gx, adj, x);
      break;
    case 7:
      Add(f::LogSumExpGrad(), 1.f, gx, adj, x, y);
      break;
    default:
      ABORT("Unexpected reduction op-code {}", opCode);
  }
}

}  // namespace cpu
}  // namespace tavrin
