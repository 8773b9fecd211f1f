#include "tavrin/translator/nth_element.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>

#include "tavrin/common/logging.h"

namespace tavrin {

void NthElementCPU::getNBestList(const TensorPtr& scores, std::size_t N, std::vector<float>& outPathScores,
                                 std::vector<unsigned>& outKeys, bool first) {
  const Shape& shape = scores->shape();
  const int V = shape.dim(-1);
  const int beam = shape.dim(-2);
  const int rows = shape.dim(-4);
  ABORT_IF(first ? beam != 1 : static_cast<std::size_t>(beam) != N, "Input tensor has wrong beam dim??");

  const std::size_t perRow = static_cast<std::size_t>(beam) * static_cast<std::size_t>(V);
  // The search keeps N within beam * V; a selector asked for more would read past the row.
  ABORT_IF(N > perRow, "Asked for the {} best of {} candidates per row", N, perRow);
  keys_.resize(N * static_cast<std::size_t>(rows));
  scores_.resize(N * static_cast<std::size_t>(rows));
  candidates_.resize(perRow);
  std::iota(candidates_.begin(), candidates_.end(), 0);

  const float* data = scores->data<float>();
  for(int r = 0; r < rows; ++r) {
    const float* s = data + static_cast<std::size_t>(r) * perRow;
    std::partial_sort(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(N), candidates_.end(),
                      [s](int a, int b) { return s[a] > s[b]; });
    for(std::size_t n = 0; n < N; ++n) {
      const int e = candidates_[n];
      keys_[r * N + n] =
          static_cast<int>(static_cast<unsigned>(r) * static_cast<unsigned>(perRow) + static_cast<unsigned>(e));
      scores_[r * N + n] = s[e];
    }
  }
  outKeys.insert(outKeys.end(), keys_.begin(), keys_.end());
  outPathScores.insert(outPathScores.end(), scores_.begin(), scores_.end());
}

GetNBestListFn createNBestListFunction() {
  auto selector = std::make_shared<NthElementCPU>();
  return [selector](const TensorPtr& scores, std::size_t N, std::vector<float>& outPathScores,
                    std::vector<unsigned>& outKeys,
                    bool first) { selector->getNBestList(scores, N, outPathScores, outKeys, first); };
}

void cpu::fillColumn(const TensorPtr& tensor, std::size_t column, float value) {
  const std::size_t columns = static_cast<std::size_t>(tensor->shape().dim(-1));
  ABORT_IF(column >= columns, "Column {} outside a tensor of {} columns", column, columns);
  const std::size_t rows = tensor->size() / columns;
  float* data = tensor->data<float>();
  for(std::size_t k = 0; k < rows; ++k)
    data[k * columns + column] = value;
}

void suppressWordOnCpu(const NodePtr& expression, WordIndex column) {
  cpu::fillColumn(expression->val(), column, std::numeric_limits<float>::lowest());
}

void suppressWord(const NodePtr& expression, WordIndex column) {
  if(expression->val()->getDeviceId().type == DeviceType::cpu)
    suppressWordOnCpu(expression, column);
}

}  // namespace tavrin
