// Layers over a factored vocabulary: embeddings summed over lemma and factor rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/data/factored_vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/layers/embedding.h"
#include "tavrin/layers/logits.h"
#include "tavrin/layers/output.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/layers/layers_test_util.h"

namespace {

using qn::test::layersGraph;
using qn::test::presetParam;
using qn::test::randomValues;
using qn::test::valuesOf;
using tavrin::NodePtr;
using tavrin::Options;
using tavrin::Word;

// The build has to define QN_FACTORED_FIXTURES as a string naming the directory that holds
// example.fsv.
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

  // The units expected for each word below, in the same order: word 7 is hi with |ca (rows 1 and
  // 3), word 9 is hi with |ci (rows 1 and 4), word 5 is </s>, word 3 is not in the vocabulary and
  // word 17 is <unk>.
  const std::vector<std::vector<int>> units = {{1, 3}, {1, 4}, {0}, {}, {2}};
  const tavrin::Words words = {Word::fromWordIndex(7), Word::fromWordIndex(9), Word::fromWordIndex(5),
                               Word::fromWordIndex(3), Word::fromWordIndex(17)};
  auto out = layer.apply(words, {static_cast<int>(words.size()), 1, kDim});
  graph->forward();
  EXPECT_EQ(out->shape(), tavrin::Shape({5, 1, kDim}));
  const auto got = valuesOf(out);
  for(std::size_t w = 0; w < words.size(); ++w)
    for(int d = 0; d < kDim; ++d) {
      // For word 7 and dimension 0 this adds table[3] and table[9]. Word 3 has no units, so its
      // sum stays at zero.
      float expected = 0;
      for(int u : units[w])
        expected += table[u * kDim + d];
      EXPECT_FLOAT_EQ(got[w * kDim + d], expected) << "word " << w << " dim " << d;
    }
  // Plain indices are refused even for 7, a word index that apply accepts: one index cannot stand
  // for several rows of the table.
  EXPECT_EQ(qn::test::fatalMessage([&] {
              layer.applyIndices({7}, {1, 1, kDim});
            }),
            "Embedding: applyIndices must not be used with a factored vocabulary");
}

// The example's output: a [6 x D] weight gives three score blocks, one per factor group, each the
// projection onto its rows of the weight.
TEST(FactoredOutput, OneScoreBlockPerGroupAndLemmaMaxima) {
  constexpr int kUnits = 6, kDim = 4, kRows = 2;
  auto graph = layersGraph();
  const auto weight = randomValues(kUnits * kDim, 7);
  const auto bias = randomValues(kUnits, 8);
  const auto input = randomValues(kRows * kDim, 9);
  // The weight has one row per unit and one column per input value, so a group's scores need only
  // its own rows. The layer's "dim" of 999 gives way to the six units, as the preset shapes show.
  presetParam(graph, "out_Wt", {kUnits, kDim}, weight);
  presetParam(graph, "out_b", {1, kUnits}, bias);
  NodePtr x = graph->constant({kRows, kDim}, tavrin::inits::fromVector(input));
  tavrin::mlp::Output layer(graph, std::make_shared<Options>("prefix", "out", "dim", 999, "vocab", kExample));
  const tavrin::Logits logits = layer.applyAsLogits(x);
  ASSERT_EQ(logits.getNumFactorGroups(), 3u);
  // Both score nodes are requested before forward() because the request adds operations to the
  // graph, and those are computed only by a later pass.
  NodePtr normalised = logits.getFactoredLogits(1);
  NodePtr lemmas = logits.getFactoredLogits(0);
  graph->forward();

  // Scores of unit u in row r.
  auto score = [&](int r, int u) {
    float s = bias[u];
    for(int d = 0; d < kDim; ++d)
      s += input[r * kDim + d] * weight[u * kDim + d];
    return s;
  };
  // Ranges of units, the end not included: three lemmas, then the two casing factors, then the
  // single |wbn.
  const std::vector<std::pair<int, int>> blocks = {{0, 3}, {3, 5}, {5, 6}};
  for(std::size_t g = 0; g < blocks.size(); ++g) {
    std::vector<float> got;
    // This reads a group's raw scores, before the normalisation and the raising checked further
    // down.
    logits.getFactoredLogitsTensor(g)->get(got);
    const int width = blocks[g].second - blocks[g].first;
    ASSERT_EQ(got.size(), std::size_t(kRows * width)) << g;
    for(int r = 0; r < kRows; ++r)
      for(int j = 0; j < width; ++j)
        EXPECT_NEAR(got[r * width + j], score(r, blocks[g].first + j), 1e-5) << g;
  }
  // Factor scores relative to the row's best; only hi (lemma 1) carries the casing group, so only
  // its column is raised by that group's best score (no lemma carries the third group).
  const auto rel = valuesOf(normalised);
  const auto raised = valuesOf(lemmas);
  for(int r = 0; r < kRows; ++r) {
    // If the casing units score 2 and 5, the best is 5: the relative scores become -3 and 0, and 5
    // is added to the lemma hi. A lemma's value thus already includes the best it can gain from
    // its factors.
    const float best = std::max(score(r, 3), score(r, 4));
    EXPECT_NEAR(rel[r * 2 + 0], score(r, 3) - best, 1e-5);
    EXPECT_NEAR(rel[r * 2 + 1], score(r, 4) - best, 1e-5);
    EXPECT_NEAR(raised[r * 3 + 0], score(r, 0), 1e-5);
    EXPECT_NEAR(raised[r * 3 + 1], score(r, 1) + best, 1e-5);
    EXPECT_NEAR(raised[r * 3 + 2], score(r, 2), 1e-5);
  }
  // Several groups have no single score matrix, so the plain accessor is refused and callers go
  // through the per-group ones.
  EXPECT_EQ(qn::test::fatalMessage([&] { logits.getLogits(); }),
            "getLogits() no longer supported for actual factored vocab");

  // Labels split per group: a label without the casing factor is masked out there.
  const auto labels = logits.factorizeWords({Word::fromWordIndex(9), Word::fromWordIndex(5)});
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0].indices, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(labels[1].indices, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(labels[1].masks, (std::vector<float>{1, 0}));
  EXPECT_EQ(labels[2].masks, (std::vector<float>{0, 0}));
}

// The parameters each lemma conditioning mode creates (beyond weight and bias), for the example's
// three lemmas and groups of two and one units; and two inference applies of one input agree.
TEST(FactoredOutput, LemmaConditioningParametersAndDeterminism) {
  using Params = std::map<std::string, tavrin::Shape>;
  // The parameters for one factor group n: three square attention matrices, a feed-forward part
  // that widens to twice the input and comes back, and a scale and bias for the normalisation
  // after each.
  auto gate = [](int n, int dim) {
    const std::string q = "out_factor" + std::to_string(n);
    return Params{{q + "_Wq", {dim, dim}},         {q + "_Wk", {dim, dim}},         {q + "_Wv", {dim, dim}},
                  {q + "_att_ln_scale", {1, dim}}, {q + "_att_ln_bias", {1, dim}},  {q + "_ffn_W1", {dim, 2 * dim}},
                  {q + "_ffn_b1", {1, 2 * dim}},   {q + "_ffn_W2", {2 * dim, dim}}, {q + "_ffn_b2", {1, dim}},
                  {q + "_ffn_ln_scale", {1, dim}}, {q + "_ffn_ln_bias", {1, dim}}};
  };
  // Taking the first map by value lets it be extended and returned without touching the caller's.
  // insert would keep the first of two equal names, but the group number in the names prevents any
  // clash.
  auto join = [](Params a, const Params& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  struct Case {
    int mode, dim;
    Params params;
  };
  // A positive mode gives the lemma embedding's width with the lowest bit left out, so 4 and 5
  // share shapes, as do 8 and 9. A projection out_lemmaWt appears only when that width differs
  // from the input's. Mode -1 has a table of units by lemmas for each factor group, -2 and -3 have
  // one gate per group, and 0 and -4 add nothing. Group 0, the lemmas, is never conditioned.
  const std::vector<Case> cases = {
      {0, 8, {}},
      {-4, 8, {}},
      {4, 8, {{"out_lemmaEt", {4, 3}}, {"out_lemmaWt", {8, 4}}}},
      {5, 8, {{"out_lemmaEt", {4, 3}}, {"out_lemmaWt", {8, 4}}}},
      {8, 8, {{"out_lemmaEt", {8, 3}}}},
      {9, 8, {{"out_lemmaEt", {8, 3}}}},
      {-1, 8, {{"out_lemmaBt_1", {2, 3}}, {"out_lemmaBt_2", {1, 3}}}},
      {-2, 16, join(gate(1, 16), gate(2, 16))},
      {-3, 8, join(gate(1, 8), gate(2, 8))},
  };
  for(const auto& c : cases) {
    auto graph = layersGraph();
    NodePtr x = graph->constant({3, c.dim}, tavrin::inits::fromVector(randomValues(3 * c.dim, 11)));
    tavrin::mlp::Output layer(
        graph, std::make_shared<Options>("prefix", "out", "dim", 1, "vocab", kExample, "lemma-dim-emb", c.mode));
    // Both applications use one layer and one input. The second must find the existing parameters
    // instead of adding any, and must give exactly the same scores.
    const tavrin::Logits first = layer.applyAsLogits(x);
    const tavrin::Logits second = layer.applyAsLogits(x);
    graph->forward();
    Params made;
    // Collecting just the expected names that exist makes a missing or misshapen parameter show up
    // in the comparison of the two maps. It cannot reveal extra ones, hence the separate count
    // below.
    for(const auto& [name, shape] : c.params) {
      NodePtr p = graph->get(name);
      if(p)
        made.emplace(name, p->shape());
    }
    EXPECT_EQ(made, c.params) << "mode " << c.mode;
    std::size_t count = 0;
    for(const auto& [name, node] : graph->params()->getMap())
      count += name != "out_Wt" && name != "out_b";
    EXPECT_EQ(count, c.params.size()) << "mode " << c.mode;
    for(std::size_t g = 0; g < 3; ++g) {
      std::vector<float> a, b;
      first.getFactoredLogitsTensor(g)->get(a);
      second.getFactoredLogitsTensor(g)->get(b);
      EXPECT_EQ(a, b) << "mode " << c.mode << " group " << g;
    }
  }

  // The gated mode splits the input over 8 heads, and 12 does not divide evenly. The cases above
  // use widths 16 and 8 for that reason.
  auto graph = layersGraph();
  NodePtr x = graph->constant({1, 12}, tavrin::inits::fromValue(1.0f));
  tavrin::mlp::Output gated(
      graph, std::make_shared<Options>("prefix", "out", "dim", 1, "vocab", kExample, "lemma-dim-emb", -2));
  // The layer has been built without complaint; the input width becomes known only when it is
  // applied.
  EXPECT_EQ(qn::test::fatalMessage([&] { gated.applyAsLogits(x); }),
            "inputDim (12) must be multiple of number of heads (8)");
}

// Scores of every group under the lemma bias and the lemma re-embedding, with all parameters set,
// against a plain computation: group 0 from the input, later groups from the conditioned input.
TEST(FactoredOutput, LemmaConditionedScoresMatchAPlainComputation) {
  constexpr int kUnits = 6, kLemmas = 3, kRows = 3;
  const std::vector<std::pair<int, int>> blocks = {{0, 3}, {3, 5}, {5, 6}};
  struct Case {
    int mode, dim;  // "lemma-dim-emb" and the input width
  };
  // The pairs cover the lemma bias, a re-embedding as wide as the input, one that needs a
  // projection, a hard choice with a projection, and a hard choice without one, since mode 9 has
  // embedding width 8.
  const std::vector<Case> cases = {{-1, 4}, {4, 4}, {4, 6}, {5, 6}, {9, 8}};
  for(const auto& c : cases) {
    // Clearing the lowest bit gives the embedding width: 5 becomes 4 and 9 becomes 8. For mode -1
    // the result means nothing, and d is used only where the mode is positive.
    const int D = c.dim, d = c.mode & ~1;
    // The sign has to be tested as well, because -1 also has its lowest bit set and would
    // otherwise count as a hard choice.
    const bool hard = c.mode > 0 && (c.mode & 1);
    const auto weight = randomValues(kUnits * D, 21);
    const auto bias = randomValues(kUnits, 22);
    // Wide inputs, so that the lemma probabilities are far from uniform.
    auto input = randomValues(kRows * D, 23);
    for(auto& v : input)
      v *= 3.0f;
    auto graph = layersGraph();
    presetParam(graph, "out_Wt", {kUnits, D}, weight);
    presetParam(graph, "out_b", {1, kUnits}, bias);
    std::vector<float> lemmaEmb, toHidden;
    std::vector<std::vector<float>> lemmaBias(blocks.size());
    if(c.mode > 0) {
      lemmaEmb = randomValues(d * kLemmas, 24);
      presetParam(graph, "out_lemmaEt", {d, kLemmas}, lemmaEmb);
      // With equal widths the layer makes no projection, so none is preset and the plain
      // computation below adds the embedding directly.
      if(D != d) {
        toHidden = randomValues(D * d, 25);
        presetParam(graph, "out_lemmaWt", {D, d}, toHidden);
      }
    } else {
      for(std::size_t g = 1; g < blocks.size(); ++g) {
        const int units = blocks[g].second - blocks[g].first;
        // The seed changes with the group, so using one group's table for another would change the
        // scores.
        lemmaBias[g] = randomValues(units * kLemmas, 30 + g);
        presetParam(graph, "out_lemmaBt_" + std::to_string(g), {units, kLemmas}, lemmaBias[g]);
      }
    }
    NodePtr x = graph->constant({kRows, D}, tavrin::inits::fromVector(input));
    tavrin::mlp::Output layer(
        graph, std::make_shared<Options>("prefix", "out", "dim", 1, "vocab", kExample, "lemma-dim-emb", c.mode));
    const tavrin::Logits logits = layer.applyAsLogits(x);
    graph->forward();

    for(int r = 0; r < kRows; ++r) {
      // The input vector is a parameter because the same weights and bias serve both the original
      // row and the conditioned one. Sums are kept in double to leave rounding mostly to the layer
      // under test.
      auto score = [&](const std::vector<float>& h, int u) {
        double s = bias[u];
        for(int k = 0; k < D; ++k)
          s += h[k] * weight[u * D + k];
        return s;
      };
      const std::vector<float> row(input.begin() + r * D, input.begin() + (r + 1) * D);
      std::vector<double> probs(kLemmas);
      double total = 0;
      // The inner assignment stores the exponential while the outer one adds it to the total, so
      // dividing by the total afterwards gives the softmax over the three lemmas.
      for(int l = 0; l < kLemmas; ++l)
        total += probs[l] = std::exp(score(row, l));
      for(auto& p : probs)
        p /= total;
      // An odd positive mode replaces the probabilities by the best lemma alone: {0.2, 0.7, 0.1}
      // becomes {0, 1, 0}.
      if(hard) {
        const auto best = std::max_element(probs.begin(), probs.end()) - probs.begin();
        for(int l = 0; l < kLemmas; ++l)
          probs[l] = l == best;
      }
      std::vector<float> conditioned = row;
      if(c.mode > 0) {
        // The expected lemma embedding: each of its d values is the average over the lemmas
        // weighted by their probabilities. In the hard case it is simply the best lemma's column
        // of the table.
        std::vector<double> e(d, 0.0);
        for(int k = 0; k < d; ++k)
          for(int l = 0; l < kLemmas; ++l)
            e[k] += probs[l] * lemmaEmb[k * kLemmas + l];
        // The embedding, projected to the input's width where needed, is added to the original row
        // rather than replacing it. Row j of toHidden holds the d weights that produce input value
        // j.
        for(int j = 0; j < D; ++j) {
          double f = 0;
          if(D == d)
            f = e[j];
          else
            for(int k = 0; k < d; ++k)
              f += e[k] * toHidden[j * d + k];
          conditioned[j] += static_cast<float>(f);
        }
      }
      for(std::size_t g = 0; g < blocks.size(); ++g) {
        const int width = blocks[g].second - blocks[g].first;
        std::vector<float> got;
        logits.getFactoredLogitsTensor(g)->get(got);
        ASSERT_EQ(got.size(), std::size_t(kRows * width));
        for(int j = 0; j < width; ++j) {
          // The lemma scores must come from the unconditioned row, since the conditioning is
          // itself derived from them. Under mode -1 the conditioned row equals the original, and
          // the difference lies in the bias added next.
          double expected = score(g == 0 ? row : conditioned, blocks[g].first + j);
          // Each unit's score is raised by its average lemma bias. Row j of the table holds one
          // entry per lemma, so unit 1 reads elements 3 to 5.
          if(c.mode == -1 && g > 0)
            for(int l = 0; l < kLemmas; ++l)
              expected += probs[l] * lemmaBias[g][j * kLemmas + l];
          EXPECT_NEAR(got[r * width + j], expected, 1e-4)
              << "mode " << c.mode << " width " << D << " group " << g << " row " << r << " unit " << j;
        }
      }
    }
  }
}

}  // namespace
