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

void HighwayForward(TensorPtr out, const TensorPtr in1, const TensorPtr in2, const TensorPtr t) {
  Element(functional::Sigmoid(), out, t);
  Element(functional::HighwayMix(), out, in1, in2);
}

}  // namespace cpu
}  // namespace tavrin
