// Top-k selection along the last axis.

#include <algorithm>
#include <numeric>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/tensors/tensor_operators.h"

namespace tavrin {
namespace cpu {

// Writes each row's k best elements, best first: positions to outInd and values to outVal, both
// packed k per row. With k = 2 and descending set, the row {3, 9, 5} gives positions 1, 2 and
// values 9, 5. Which of several equal values comes first is not fixed, since partial_sort is not
// stable.
void TopK(TensorPtr outVal, TensorPtr outInd, std::shared_ptr<Allocator> /*allocator*/, const TensorPtr in, int k,
          int axis, bool descending) {
  ABORT_IF(axis + 1 != static_cast<int>(in->shape().size()), "Currently only works for last axis");
  ABORT_IF(in->type() != ElementType::float32, "Input should have type {}", ElementType::float32);
  ABORT_IF(outInd->type() != ElementType::uint32, "Output should be have type {}", ElementType::uint32);
  const int cols = in->shape()[axis];
  ABORT_IF(k > cols, "Cannot select more than {} elements for axis {}", cols, axis);
  ABORT_IF(k < 0, "Cannot select {} elements", k);
  // Has to come before the division below, which a zero-length axis would turn into a division by
  // zero.
  if(cols == 0 || k == 0)
    return;
  const int rows = in->shape().elements() / cols;

  // One scratch array for every row; each row starts from the order the previous one left.
  std::vector<std::uint32_t> idxs(static_cast<std::size_t>(cols));
  // Needed just once: partial_sort only permutes idxs, so it still holds every column exactly once
  // when the next row begins.
  std::iota(idxs.begin(), idxs.end(), 0u);
  const float* inData = in->data<float>();
  float* values = outVal->data<float>();
  std::uint32_t* positions = outInd->data<std::uint32_t>();
  for(int r = 0; r < rows; ++r) {
    const float* row = inData + static_cast<std::size_t>(r) * cols;
    if(descending)
      std::partial_sort(idxs.begin(), idxs.begin() + k, idxs.end(),
                        [row](std::uint32_t a, std::uint32_t b) { return row[a] > row[b]; });
    else
      std::partial_sort(idxs.begin(), idxs.begin() + k, idxs.end(),
                        [row](std::uint32_t a, std::uint32_t b) { return row[a] < row[b]; });
    for(int j = 0; j < k; ++j) {
      positions[static_cast<std::size_t>(r) * k + j] = idxs[static_cast<std::size_t>(j)];
      values[static_cast<std::size_t>(r) * k + j] = row[idxs[static_cast<std::size_t>(j)]];
    }
  }
}

}  // namespace cpu
}  // namespace tavrin
