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

}  // namespace cpu
}  // namespace tavrin
