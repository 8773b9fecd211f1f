/*
 * Replaces the full output product on the CPU by a nearest-row search in the weight matrix,
 * followed by exact dot products for the rows found. Both steps are lambda nodes, so their work
 * happens when the graph runs, and the candidate ids are an input of the scoring node, which fixes
 * their order. The faiss index and the hash of the weight node it was built from persist between
 * runs; an object fed alternating weight matrices would rebuild the index at each change.
 */
#include "tavrin/layers/lsh.h"

#include <cblas.h>
#include <faiss/IndexLSH.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/tensors/tensor.h"

namespace tavrin {

namespace {

// The index and the products read raw float32 data.
void requireFloat(const NodePtr& node, const char* what) {
  ABORT_IF(node->valueType() != ElementType::float32, "LSH index (--output-approx-knn) needs float32 {}, not {}", what,
           node->valueType());
}

}  // namespace

LSH::LSH(int k, int bits) : candidateCount_(k), hashBits_(bits) {
  ABORT_IF(k <= 0 || bits <= 0, "LSH index (--output-approx-knn) needs a positive k and bit count, not {} and {}", k,
           bits);
  ABORT_IF(bits > kMaxHashBits, "LSH index (--output-approx-knn) takes at most {} hash bits, not {}", kMaxHashBits,
           bits);
}

LSH::~LSH() = default;

NodePtr LSH::apply(NodePtr input, NodePtr W, NodePtr b) {
  return affine(search(input, W), input, W, b);
}

NodePtr LSH::search(NodePtr query, NodePtr values) {
  ABORT_IF(query->graph()->backend()->getDeviceId().type == DeviceType::gpu,
           "LSH index (--output-approx-knn) currently not implemented for GPU");
  requireFloat(query, "queries");
  requireFloat(values, "weights");
  ABORT_IF(query->shape()[-1] != values->shape()[-1], "LSH index: query width {} differs from weight width {}",
           query->shape()[-1], values->shape()[-1]);
  Shape kShape = query->shape();
  // The last axis changes from the vector width to k: queries of shape {1, 5, 512} with k = 100
  // give ids of shape {1, 5, 100}.
  kShape.set(-1, candidateCount_);
  // The lambda keeps a bare this pointer, so the LSH object has to outlive the run of the graph.
  return lambda({query, values}, kShape, ElementType::uint32, [this](NodePtr out, const std::vector<NodePtr>& in) {
    const NodePtr& queries = in[0];
    const NodePtr& weights = in[1];
    const int dim = weights->shape()[-1];
    if(!hashIndex_ || weights->hash() != indexedHash_) {
      LOG(info, "Building LSH index for vector dim {} and with hash size {} bits", dim, hashBits_);
      // The third argument asks faiss for a random projection from dim values to hashBits_ values.
      // It is left out when both are equal, and then one component yields one bit.
      hashIndex_ = std::make_shared<faiss::IndexLSH>(dim, hashBits_, dim != hashBits_, false);
      const auto rows = static_cast<faiss::Index::idx_t>(weights->shape().elements() / dim);
      const float* data = weights->val()->data<float>();
      hashIndex_->train(rows, data);
      // Faiss numbers added vectors from 0 in order, so the ids it returns are row numbers of the
      // weight matrix.
      hashIndex_->add(rows, data);
      indexedHash_ = weights->hash();
    }
    const auto rows = static_cast<std::size_t>(queries->shape().elements() / dim);
    const auto k = static_cast<std::size_t>(candidateCount_);
    std::vector<float> distances(rows * k, 0.0f);
    std::vector<faiss::Index::idx_t> ids(rows * k, 0);
    hashIndex_->search(static_cast<faiss::Index::idx_t>(rows), queries->val()->data<float>(), candidateCount_,
                       distances.data(), ids.data());
    // A missing neighbour (k beyond the rows) is -1, which becomes an id past every row.
    std::vector<std::uint32_t> labels(ids.begin(), ids.end());
    out->val()->set(labels.data(), labels.data() + labels.size());
  });
}

NodePtr LSH::affine(NodePtr idx, NodePtr input, NodePtr W, NodePtr b) {
  requireFloat(input, "queries");
  requireFloat(W, "weights");
  Shape outShape = input->shape();
  outShape.set(-1, W->shape()[-2]);
  std::vector<NodePtr> children = {idx, input, W};
  // The bias is an optional fourth child; the lambda tells its presence from the number of
  // children.
  if(b) {
    requireFloat(b, "bias");
    ABORT_IF(b->shape().elements() != W->shape()[-2], "LSH index: bias of {} values for {} weight rows",
             b->shape().elements(), W->shape()[-2]);
    children.push_back(b);
  }
  const int k = candidateCount_;
  return lambda(children, outShape, input->valueType(), [k](NodePtr out, const std::vector<NodePtr>& in) {
    const int dimIn = in[1]->shape()[-1];
    const int dimOut = out->shape()[-1];
    const int rows = out->shape().elements() / dimOut;
    float* scores = out->val()->data<float>();
    // Rows that are not candidates keep this value, so they lose to a scored row when the maximum
    // is taken.
    std::fill(scores, scores + out->shape().elements(), std::numeric_limits<float>::lowest());
    const std::uint32_t* ids = in[0]->val()->data<std::uint32_t>();
    const float* x = in[1]->val()->data<float>();
    const float* w = in[2]->val()->data<float>();
    const float* bias = in.size() > 3 ? in[3]->val()->data<float>() : nullptr;
    for(int r = 0; r < rows; ++r) {
      for(int j = 0; j < k; ++j) {
        const std::uint32_t p = ids[static_cast<std::size_t>(r) * k + j];
        // A missing neighbour arrives as 4294967295, the unsigned form of -1. Without this test it
        // would index far outside the weights, the bias and the scores.
        if(p >= static_cast<std::uint32_t>(dimOut))
          continue;  // no such row
        // one dot product per candidate: a 1x1 matrix product costs more in its set-up than in its sums
        const float dot = cblas_sdot(dimIn, x + static_cast<std::size_t>(r) * dimIn, 1,
                                     w + static_cast<std::size_t>(p) * dimIn, 1);
        scores[static_cast<std::size_t>(r) * dimOut + p] = (bias ? bias[p] : 0.0f) + dot;
      }
    }
  });
}

}  // namespace tavrin
