#pragma once

#include <cstddef>
#include <memory>

#include "tavrin/graph/node.h"

namespace faiss {
struct IndexLSH;
}

namespace tavrin {

/// Approximate output shortlist: the k weight rows nearest to each query row, found through a
/// locality-sensitive-hashing index of the weight matrix, and scores for those rows only (the
/// lowest float elsewhere). The index is built on the first search and rebuilt when the weight
/// node changes. CPU only; one object per output layer, used by that graph's thread.
class LSH {
public:
  /// The most hash bits an index takes: its projection holds a float per bit and weight column,
  /// so a bit count in the millions asks for gigabytes.
  static constexpr int kMaxHashBits = 8192;

  /// k candidates per query row, over an index of `bits` hash bits (1 to kMaxHashBits).
  LSH(int k, int bits);
  ~LSH();

  /// The scores of input [... x dim] against W [V x dim] (plus b of V values, when given):
  /// [... x V], finite only at each row's candidates.
  NodePtr apply(NodePtr input, NodePtr W, NodePtr b);
  /// The candidate row ids of every query row: uint32 [... x k].
  NodePtr search(NodePtr query, NodePtr values);
  /// The scores of the candidate rows named by idx; the lowest float elsewhere.
  NodePtr affine(NodePtr idx, NodePtr input, NodePtr W, NodePtr b);

private:
  std::shared_ptr<faiss::IndexLSH> hashIndex_;
  std::size_t indexedHash_ = 0;
  int candidateCount_;
  int hashBits_;
};

}  // namespace tavrin
