/*
 * Computes a label-smoothed cross-entropy loss for each row of scores, and adds its gradient to an
 * existing buffer. Both entry points first validate the labels, then reduce each row to its
 * maximum m and the sum z of exp(x - m), from which the loss and the softmax follow.
 */
#include "tavrin/tensors/cpu/cross_entropy.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tavrin/common/logging.h"
#include "tavrin/common/types.h"

namespace tavrin {
namespace cpu {

namespace {

// Zero rows means nothing to do, and both callers then return early; labels may still be null.
struct Rows {
  int rows = 0;
  int cols = 0;
  const std::uint32_t* labels = nullptr;
};

// Labels come from the data: each is checked against the row length before any score is read.
Rows checkedRows(const TensorPtr& logits, const TensorPtr& labels) {
  matchOrAbort<std::uint32_t>(labels->type());
  Rows r;
  r.cols = logits->shape().dim(-1);
  // Returns before the division by the row length below.
  if(r.cols <= 0)
    return r;
  r.rows = logits->shape().elements() / r.cols;
  ABORT_IF(static_cast<int>(labels->size()) < r.rows, "Cross-entropy needs {} labels, has {}", r.rows, labels->size());
  r.labels = labels->data<std::uint32_t>();
  for(int i = 0; i < r.rows; ++i)
    ABORT_IF(r.labels[i] >= static_cast<std::uint32_t>(r.cols), "Label {} is out of range for rows of {}", r.labels[i],
             r.cols);
  return r;
}

// The row maximum (the first of equal ones; NaN never replaces it) and sum of exp(x - max).
void maxAndSum(const float* x, int cols, float& m, float& z) {
  // Subtracting the maximum keeps exp from overflowing: scores 1000 and 1000 give m = 1000 and z =
  // 2, while exp(1000) exceeds a float.
  m = x[0];
  for(int j = 1; j < cols; ++j)
    if(x[j] > m)
      m = x[j];
  z = 0.f;
  for(int j = 0; j < cols; ++j)
    z += std::exp(x[j] - m);
}

}  // namespace

void CrossEntropyPick(TensorPtr out, TensorPtr logits, TensorPtr labels, float alpha) {
  const Rows r = checkedRows(logits, labels);
  if(r.rows == 0)
    return;
  ABORT_IF(static_cast<int>(out->size()) < r.rows, "Cross-entropy output {} is smaller than its {} rows", out->shape(),
           r.rows);
  const float* scores = logits->data<float>();
  float* result = out->data<float>();
  const float n = static_cast<float>(r.cols);
  for(int i = 0; i < r.rows; ++i) {
    const float* x = scores + static_cast<std::ptrdiff_t>(i) * r.cols;
    float m, z;
    maxAndSum(x, r.cols, m, z);
    float shifted = 0.f;
    for(int j = 0; j < r.cols; ++j)
      shifted += x[j] - m;
    const float mean = shifted / n;
    const float l = std::log(z);
    // The log of the full sum is l + m, so m is added back here.
    const float picked = l - x[r.labels[i]] + m;
    // No m here: the mean was taken over shifted scores, so it cancels.
    const float smooth = l - mean;
    result[i] = (1.f - alpha) * picked + alpha * smooth;
  }
}

void CrossEntropyPickBackward(TensorPtr grad, TensorPtr adj, TensorPtr logits, TensorPtr labels, float alpha) {
  const Rows r = checkedRows(logits, labels);
  if(r.rows == 0)
    return;
  ABORT_IF(grad->size() != logits->size(), "Cross-entropy gradient {} does not match the scores {}", grad->shape(),
           logits->shape());
  ABORT_IF(static_cast<int>(adj->size()) < r.rows, "Cross-entropy adjoint {} is smaller than its {} rows", adj->shape(),
           r.rows);
  const float* scores = logits->data<float>();
  const float* a = adj->data<float>();
  float* g = grad->data<float>();
  const float u = 1.f / static_cast<float>(r.cols);
  for(int i = 0; i < r.rows; ++i) {
    const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(i) * r.cols;
    const float* x = scores + base;
    float m, z;
    maxAndSum(x, r.cols, m, z);
    for(int k = 0; k < r.cols; ++k) {
      const float p = std::exp(x[k] - m) / z;
      const float delta = static_cast<std::uint32_t>(k) == r.labels[i] ? 1.f : 0.f;
      // With two equal scores and alpha 0.1, p and u are 0.5: the label gets -0.5 + 0.05 = -0.45,
      // the other 0.5 - 0.05 = 0.45.
      const float gk = (p - delta) + (delta - u) * alpha;
      // Accumulates, so grad must hold initialised values on entry.
      g[base + k] = gk * a[i] + g[base + k];
    }
  }
}

}  // namespace cpu
}  // namespace tavrin
