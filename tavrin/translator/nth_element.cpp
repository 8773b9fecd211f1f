#include "tavrin/translator/nth_element.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "tavrin/common/logging.h"

namespace tavrin {

namespace {

constexpr std::size_t kBlock = 32;

// Whether any of the kBlock scores from s is above the bound (a NaN is not), four at a time.
bool anyAbove(const float* s, float bound) {
  const __m128 b = _mm_set1_ps(bound);
  __m128 above = _mm_cmpgt_ps(_mm_loadu_ps(s), b);
  for(std::size_t k = 4; k < kBlock; k += 4)
    above = _mm_or_ps(above, _mm_cmpgt_ps(_mm_loadu_ps(s + k), b));
  return _mm_movemask_ps(above) != 0;
}

// The selection's order: the better score first.
struct Better {
  const float* s;
  bool operator()(int a, int b) const { return s[a] > s[b]; }
};

}  // namespace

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
  if(N == 0)
    return;
  keys_.resize(N * static_cast<std::size_t>(rows));
  scores_.resize(N * static_cast<std::size_t>(rows));
  head_.resize(N);
  std::iota(head_.begin(), head_.end(), 0);
  moved_.clear();

  const float* data = scores->data<float>();
  for(int r = 0; r < rows; ++r) {
    const float* s = data + static_cast<std::size_t>(r) * perRow;
    selectRow(s, N, perRow);
    for(std::size_t n = 0; n < N; ++n) {
      const int e = head_[n];
      keys_[r * N + n] =
          static_cast<int>(static_cast<unsigned>(r) * static_cast<unsigned>(perRow) + static_cast<unsigned>(e));
      scores_[r * N + n] = s[e];
    }
  }
  outKeys.insert(outKeys.end(), keys_.begin(), keys_.end());
  outPathScores.insert(outPathScores.end(), scores_.begin(), scores_.end());
}

// A partial sort by heap selection over the candidate order: the first N make the heap, and each
// later candidate that scores above the heap's worst replaces it (the evicted one taking its place
// in the order); the rest change nothing. So the same partial sort over just the first N and the
// candidates that enter gives the same heap, ties included, and only those need finding: the heap
// holds the N best scores seen so far, so its worst is the least of them, and a plain scan of the
// scores against it finds them.
void NthElementCPU::selectRow(const float* s, std::size_t N, std::size_t perRow) {
  heapScores_.resize(N);
  for(std::size_t n = 0; n < N; ++n) {
    heapScores_[n] = s[head_[n]];
    // A NaN in the heap makes its order depend on where it sits: select over the whole order.
    if(std::isnan(heapScores_[n]))
      return selectRowInFull(s, N, perRow);
  }
  float worst = *std::min_element(heapScores_.begin(), heapScores_.end());
  heap_.assign(head_.begin(), head_.end());
  hitPositions_.clear();
  auto consider = [&](std::size_t position, int candidate) {
    const float v = s[candidate];
    if(!(v > worst))
      return;
    heap_.push_back(candidate);
    hitPositions_.push_back(position);
    *std::min_element(heapScores_.begin(), heapScores_.end()) = v;
    worst = *std::min_element(heapScores_.begin(), heapScores_.end());
  };
  // Positions whose candidate is their own index: the scores in place, a block at a time.
  auto scan = [&](std::size_t from, std::size_t to) {
    std::size_t i = from;
    for(; i + kBlock <= to; i += kBlock)
      if(anyAbove(s + i, worst))
        for(std::size_t k = 0; k < kBlock; ++k)
          consider(i + k, static_cast<int>(i + k));
    for(; i < to; ++i)
      consider(i, static_cast<int>(i));
  };
  std::size_t from = N;
  for(const auto& m : moved_) {
    scan(from, m.first);
    consider(m.first, m.second);
    from = m.first + 1;
  }
  scan(from, perRow);

  std::partial_sort(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(N), heap_.end(), Better{s});
  std::copy(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(N), head_.begin());
  // Each entering candidate's position now holds the one it evicted.
  merged_.clear();
  auto m = moved_.begin();
  for(std::size_t h = 0; h < hitPositions_.size(); ++h) {
    const std::size_t position = hitPositions_[h];
    while(m != moved_.end() && m->first < position)
      merged_.push_back(*m++);
    if(m != moved_.end() && m->first == position)
      ++m;
    merged_.emplace_back(position, heap_[N + h]);
  }
  merged_.insert(merged_.end(), m, moved_.end());
  moved_.swap(merged_);
}

void NthElementCPU::selectRowInFull(const float* s, std::size_t N, std::size_t perRow) {
  candidates_.resize(perRow);
  std::iota(candidates_.begin(), candidates_.end(), 0);
  std::copy(head_.begin(), head_.end(), candidates_.begin());
  for(const auto& m : moved_)
    candidates_[m.first] = m.second;
  std::partial_sort(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(N), candidates_.end(),
                    Better{s});
  std::copy(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(N), head_.begin());
  moved_.clear();
  for(std::size_t i = N; i < perRow; ++i)
    if(candidates_[i] != static_cast<int>(i))
      moved_.emplace_back(i, candidates_[i]);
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
