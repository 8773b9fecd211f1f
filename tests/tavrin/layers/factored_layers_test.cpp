// Layers over a factored vocabulary: embeddings summed over lemma and factor rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/layers/embedding.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/layers/layers_test_util.h"

namespace {

using qn::test::layersGraph;
using qn::test::presetParam;
using qn::test::randomValues;
using qn::test::valuesOf;
using tavrin::Options;
using tavrin::Word;

const std::string kExample = std::string(QN_FACTORED_FIXTURES) + "/example.fsv";

// Six factor units (</s>, hi, <unk>, |ca, |ci, |wbn): "dimVocab" gives way to the unit count, and a
// word's row is the sum of its units' rows; an index the vocabulary does not hold embeds as zeros.
TEST(FactoredEmbedding, RowIsLemmaPlusFactorRows) {
  constexpr int kUnits = 6, kDim = 3;
  auto graph = layersGraph();
  const auto table = randomValues(kUnits * kDim, 35);
  presetParam(graph, "emb", {kUnits, kDim}, table);
  tavrin::Embedding layer(
      graph, std::make_shared<Options>("prefix", "emb", "dimVocab", 999, "dimEmb", kDim, "vocab", kExample));
  EXPECT_EQ(layer.embeddingMatrix()->shape(), tavrin::Shape({kUnits, kDim}));

  const std::vector<std::vector<int>> units = {{1, 3}, {1, 4}, {0}, {}, {2}};
  const tavrin::Words words = {Word::fromWordIndex(7), Word::fromWordIndex(9), Word::fromWordIndex(5),
                               Word::fromWordIndex(3), Word::fromWordIndex(17)};
  auto out = layer.apply(words, {static_cast<int>(words.size()), 1, kDim});
  graph->forward();
  EXPECT_EQ(out->shape(), tavrin::Shape({5, 1, kDim}));
  const auto got = valuesOf(out);
  for(std::size_t w = 0; w < words.size(); ++w)
    for(int d = 0; d < kDim; ++d) {
      float expected = 0;
      for(int u : units[w])
        expected += table[u * kDim + d];
      EXPECT_FLOAT_EQ(got[w * kDim + d], expected) << "word " << w << " dim " << d;
    }
  EXPECT_EQ(qn::test::fatalMessage([&] {
              layer.applyIndices({7}, {1, 1, kDim});
            }),
            "Embedding: applyIndices must not be used with a factored vocabulary");
}

}  // namespace
