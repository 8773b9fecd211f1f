/*
 * Moves a float tensor by one flat offset, carries gradients back along the same move, and blends
 * two tensors through a sigmoid gate. Shift and ShiftGrad derive the offset from strides in the
 * same way, so the backward pass finds the place each value went to. The highway kernels leave the
 * loops to Element and pass it functors. The forward one keeps the gate in out between its two
 * passes, so their order is fixed.
 */
#include "tavrin/tensors/cpu/shift_highway.h"

#include <cstdint>

#include "tavrin/common/logging.h"
#include "tavrin/functional/functors.h"
#include "tavrin/tensors/cpu/element.h"

namespace tavrin {
namespace cpu {

void Shift(TensorPtr out, TensorPtr in, Shape shift, float padValue) {
  matchOrAbort<float>(in->type());
  matchOrAbort<float>(out->type());
  ABORT_IF(shift.size() > in->shape().size(), "Shift {} has more entries than {} has axes", shift, in->shape());
  ABORT_IF(out->size() != in->size(), "Shift output {} and input {} differ in size", out->shape(), in->shape());
  std::int64_t offset = 0;
  // With row-major strides 3 and 1 for a shape [2, 3], a shift of {1, 0} gives offset 3 and moves
  // whole rows, while {0, 1} gives 1 and carries the last value of row 0 to the start of row 1.
  // Axes past the end of shift add nothing.
  for(int i = 0; i < static_cast<int>(shift.size()); ++i)
    offset += static_cast<std::int64_t>(shift[i]) * in->shape().stride(i);
  const std::int64_t n = static_cast<std::int64_t>(in->size());
  const float* src = in->data<float>();
  float* dst = out->data<float>();
  for(std::int64_t k = 0; k < n; ++k) {
    const std::int64_t from = k - offset;
    dst[k] = from >= 0 && from < n ? src[from] : padValue;
  }
}

void ShiftGrad(TensorPtr grad, TensorPtr adj, Shape shift) {
  matchOrAbort<float>(adj->type());
  matchOrAbort<float>(grad->type());
  ABORT_IF(shift.size() > adj->shape().size(), "Shift {} has more entries than {} has axes", shift, adj->shape());
  ABORT_IF(grad->size() != adj->size(), "Shift gradient {} and adjoint {} differ in size", grad->shape(), adj->shape());
  std::int64_t offset = 0;
  for(int i = 0; i < static_cast<int>(shift.size()); ++i)
    offset += static_cast<std::int64_t>(shift[i]) * adj->shape().stride(i);
  const std::int64_t n = static_cast<std::int64_t>(grad->size());
  const float* src = adj->data<float>();
  float* dst = grad->data<float>();
  // Input k went to output k + d: it gets that position's gradient, if it stayed in range.
  for(std::int64_t k = 0; k < n; ++k) {
    const std::int64_t to = k + offset;
    if(to >= 0 && to < n)
      dst[k] += src[to];
  }
}

void HighwayForward(TensorPtr out, const TensorPtr in1, const TensorPtr in2, const TensorPtr t) {
  Element(functional::Sigmoid(), out, t);
  // Reads the gate that the first pass left in out and replaces it with the blend.
  Element(functional::HighwayMix(), out, in1, in2);
}

void HighwayBackward(TensorPtr grad1, TensorPtr grad2, TensorPtr gradT, const TensorPtr in1, const TensorPtr in2,
                     const TensorPtr t, const TensorPtr adj) {
  Element(functional::HighwayGradIn1(), grad1, t, adj);
  Element(functional::HighwayGradIn2(), grad2, t, adj);
  Element(functional::HighwayGradGate(), gradT, t, in1, in2, adj);
}

}  // namespace cpu
}  // namespace tavrin
