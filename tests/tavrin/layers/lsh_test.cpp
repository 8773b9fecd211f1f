// The LSH output shortlist: candidate rows scored exactly, every other score the lowest float.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/layers/lsh.h"
#include "tavrin/layers/output.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/layers/layers_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::layersGraph;
using qn::test::valuesOf;
using tavrin::NodePtr;
using tavrin::inits::fromVector;

// The most negative finite float, not min(), which is the smallest positive normal value. It is
// compared exactly, as a marker for columns that were not scored.
constexpr float kLowest = std::numeric_limits<float>::lowest();

// The rows of a Hadamard matrix of width dim (orthogonal, with distinct sign patterns), row i
// scaled by 1 + i; query r points along row r mod V.
struct Orthogonal {
  // Declared before the vectors so that they are initialised first. The rows are orthogonal and
  // distinct when dim is a power of two and rows does not exceed it.
  int rows, dim;
  std::vector<float> weight, bias, queries;
  Orthogonal(int v, int d, int queryRows) : rows(v), dim(d), weight(v * d), bias(v), queries(queryRows * d) {
    // The sign is the parity of the bits i and j share: sign(3, 1) has one common bit and is -1,
    // sign(3, 3) has two and is +1.
    auto sign = [](int i, int j) { return __builtin_popcount(i & j) % 2 ? -1.0f : 1.0f; };
    for(int i = 0; i < v; ++i) {
      for(int j = 0; j < d; ++j)
        weight[i * d + j] = (1.0f + i) * sign(i, j);
      bias[i] = 0.25f * i;
    }
    // A query has the signs of its own row, and differs from any other row in half the columns, so
    // the nearest row by sign pattern is unambiguous. Its product with row p is 0 unless p equals
    // r % v, where it is 2 * (1 + p) * d; for p = 1 and d = 16 that is 64.
    for(int r = 0; r < queryRows; ++r)
      for(int j = 0; j < d; ++j)
        queries[r * d + j] = 2.0f * sign(r % v, j);
  }
};

TEST(LSH, FiniteScoresExactlyAtTheCandidates) {
  struct Case {
    int k, bits;
    bool bias;
  };
  // bits equal to the width hash without rotation; other counts rotate first. k 20 asks for more
  // rows than there are: every row becomes a candidate and nothing is read past them.
  const std::vector<Case> cases = {{3, 16, true}, {3, 16, false}, {5, 64, true}, {20, 16, true}};
  for(const auto& c : cases) {
    Orthogonal data(16, 16, 4);
    auto graph = layersGraph();
    NodePtr W = graph->constant({data.rows, data.dim}, fromVector(data.weight));
    NodePtr b = graph->constant({1, data.rows}, fromVector(data.bias));
    // Four queries in a [2 x 2] batch, so that both leading dimensions must survive into the ids
    // and the scores; below they are read flat as r = 0 to 3.
    NodePtr x = graph->constant({2, 2, data.dim}, fromVector(data.queries));
    tavrin::LSH lsh(c.k, c.bits);
    NodePtr ids = lsh.search(x, W);
    NodePtr scores = lsh.affine(ids, x, W, c.bias ? b : NodePtr());
    graph->forward();
    EXPECT_EQ(ids->valueType(), tavrin::ElementType::uint32);
    EXPECT_EQ(ids->shape(), tavrin::Shape({2, 2, c.k}));
    EXPECT_EQ(scores->shape(), tavrin::Shape({2, 2, data.rows}));
    std::vector<std::uint32_t> candidates;
    ids->val()->get(candidates);
    const auto got = valuesOf(scores);
    for(int r = 0; r < 4; ++r) {
      std::vector<bool> isCandidate(data.rows, false);
      for(int j = 0; j < c.k; ++j) {
        const std::uint32_t p = candidates[r * c.k + j];
        // With k 20 and 16 rows, some slots cannot name a further row. An id past the last row is
        // skipped here, before it could index the vector out of range.
        if(p < std::uint32_t(data.rows))
          isCandidate[p] = true;
      }
      EXPECT_TRUE(isCandidate[r]) << "the nearest row is found; k " << c.k << " row " << r;
      int finite = 0;
      for(int p = 0; p < data.rows; ++p) {
        const float s = got[r * data.rows + p];
        if(!isCandidate[p]) {
          EXPECT_EQ(s, kLowest) << "k " << c.k << " row " << r << " col " << p;
          continue;
        }
        ++finite;
        // The null bias node passed to affine must add nothing, so the expected sum then starts
        // from zero.
        float expected = c.bias ? data.bias[p] : 0.0f;
        for(int d = 0; d < data.dim; ++d)
          expected += data.queries[r * data.dim + d] * data.weight[p * data.dim + d];
        EXPECT_FLOAT_EQ(s, expected) << "k " << c.k << " row " << r << " col " << p;
      }
      // Also shows that the candidates are distinct: a repeated id would leave fewer than min(k,
      // rows) finite columns. For k 3 that is 3, for k 20 it is 16.
      EXPECT_EQ(finite, std::min(c.k, data.rows)) << "k " << c.k;
    }
  }
}

TEST(LSH, RefusesWhatItCannotRead) {
  auto graph = layersGraph();
  NodePtr W = graph->constant({4, 8}, tavrin::inits::fromValue(1.0f));
  NodePtr x = graph->constant({1, 8}, tavrin::inits::fromValue(1.0f));
  // An index node is uint32, so putting it where the weights belong triggers the type check in
  // both search and affine.
  NodePtr idx = graph->indices({0, 1, 2, 3, 0, 1, 2, 3});
  tavrin::LSH lsh(2, 8);
  EXPECT_EQ(fatalMessage([&] { lsh.search(x, idx); }),
            "LSH index (--output-approx-knn) needs float32 weights, not uint32");
  EXPECT_EQ(fatalMessage([&] { lsh.affine(idx, x, idx, NodePtr()); }),
            "LSH index (--output-approx-knn) needs float32 weights, not uint32");
  // The query's last dimension, 4, has to equal the weight's, 8; otherwise the two could not be
  // hashed or multiplied together.
  EXPECT_EQ(fatalMessage([&] {
              lsh.search(graph->constant({1, 4}, tavrin::inits::fromValue(1.0f)), W);
            }),
            "LSH index: query width 4 differs from weight width 8");
  EXPECT_EQ(fatalMessage([&] { tavrin::LSH(0, 8); }),
            "LSH index (--output-approx-knn) needs a positive k and bit count, not 0 and 8");
  // A bit count in the millions is refused before the index asks for its projection.
  EXPECT_EQ(fatalMessage([&] { tavrin::LSH(8, 1000000); }),
            "LSH index (--output-approx-knn) takes at most 8192 hash bits, not 1000000");
  // The limit itself is accepted. This construction stands outside fatalMessage, so a refusal
  // would not be turned into a string to compare.
  tavrin::LSH widest(8, tavrin::LSH::kMaxHashBits);
}

// The output layer's first group goes through the search when "output-approx-knn" is set.
TEST(LSH, OutputLayerScoresTheCandidates) {
  Orthogonal data(16, 16, 3);
  auto graph = layersGraph();
  // The name is the layer's prefix plus "_Wt". It must be set before the first apply, so that the
  // layer finds this weight instead of creating its own.
  qn::test::presetParam(graph, "o_Wt", {data.rows, data.dim}, data.weight);
  NodePtr x = graph->constant({3, data.dim}, fromVector(data.queries));
  // The list is read as k, then the number of hash bits: 2 candidates from 16 bits.
  tavrin::mlp::Output layer(graph, std::make_shared<tavrin::Options>("prefix", "o", "dim", data.rows,
                                                                     "output-approx-knn", std::vector<int>{2, 16}));
  NodePtr scores = layer.applyAsLogits(x).getLogits();
  graph->forward();
  const auto got = valuesOf(scores);
  for(int r = 0; r < 3; ++r) {
    int finite = 0;
    for(int p = 0; p < data.rows; ++p)
      finite += got[r * data.rows + p] != kLowest;
    EXPECT_EQ(finite, 2) << r;
    // Query r against its own row, with no bias term: for r = 2 this is 2 * 3 * 16 = 96. No bias
    // was preset, so the one the layer makes must contribute zero.
    EXPECT_FLOAT_EQ(got[r * data.rows + r], 2.0f * (1 + r) * data.dim);
  }

  auto short1 = layersGraph();
  // Construction succeeds with the short list; the refusal comes from applyAsLogits, where the
  // option is read.
  tavrin::mlp::Output bad(
      short1, std::make_shared<tavrin::Options>("prefix", "o", "dim", 4, "output-approx-knn", std::vector<int>{2}));
  EXPECT_EQ(fatalMessage([&] {
              bad.applyAsLogits(short1->constant({1, 4}, tavrin::inits::fromValue(1.0f)));
            }),
            "Option 'output-approx-knn' needs k and a number of hash bits, got 1 value(s)");
}

}  // namespace
