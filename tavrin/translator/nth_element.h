#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "tavrin/data/vocab_base.h"
#include "tavrin/graph/node.h"
#include "tavrin/tensors/tensor.h"

namespace tavrin {

/// The top-k selector of the beam search: for each row of a [rows, 1, beam, V] score tensor, the
/// N best candidates over all beam positions and words as flat keys and scores. Reuses its
/// buffers between calls; one per search, not thread-safe.
class NthElementCPU {
public:
  /// Appends N keys and scores per row, best first within a row; a key is
  /// row * (beam * V) + beam position * V + word column. The beam axis must be 1 when `first`,
  /// else N.
  void getNBestList(const TensorPtr& scores, std::size_t N, std::vector<float>& outPathScores,
                    std::vector<unsigned>& outKeys, bool first);

private:
  // The selection is a heap selection over a candidate order that starts as 0, 1, 2, ... for the
  // first row and is what the previous row's selection left for the next. That order is kept
  // sparsely: the first N entries, and the later positions that differ from their own index.
  void selectRow(const float* s, std::size_t N, std::size_t perRow);
  void selectRowInFull(const float* s, std::size_t N, std::size_t perRow);

  std::vector<int> keys_;
  std::vector<float> scores_;
  std::vector<int> head_;
  std::vector<std::pair<std::size_t, int>> moved_;
  std::vector<std::pair<std::size_t, int>> merged_;
  std::vector<int> heap_;
  std::vector<std::size_t> hitPositions_;
  std::vector<float> heapScores_;
  std::vector<int> candidates_;
};

/// The selector's call form: (scores, N, out path scores, out keys, first).
using GetNBestListFn =
    std::function<void(const TensorPtr&, std::size_t, std::vector<float>&, std::vector<unsigned>&, bool)>;

/// A callable owning a new selector and forwarding every call to it.
GetNBestListFn createNBestListFunction();

/// Writes the lowest float into one column of every row of the evaluated expression, when its
/// value lies on the CPU; does nothing for other devices.
void suppressWord(const NodePtr& expression, WordIndex column);
/// The same write without the device test.
void suppressWordOnCpu(const NodePtr& expression, WordIndex column);

namespace cpu {
/// Writes the value at one column of every row of a float32 CPU tensor.
void fillColumn(const TensorPtr& tensor, std::size_t column, float value);
}  // namespace cpu

}  // namespace tavrin
