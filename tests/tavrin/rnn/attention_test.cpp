#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tavrin/graph/expression_operators.h"
#include "tavrin/models/states.h"
#include "tavrin/rnn/attention.h"
#include "tavrin/rnn/cells.h"
#include "tavrin/rnn/constructors.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/rnn/rnn_test_util.h"

namespace {

using tavrin::NodePtr;
using tavrin::Options;
using tavrin::Shape;
using tavrin::rnn::State;

std::vector<std::string> paramNames(const std::shared_ptr<tavrin::ExpressionGraph>& graph) {
  std::vector<std::string> names;
  for(const auto& p : graph->params()->getParams())
    names.push_back(p->name());
  return names;
}

std::shared_ptr<tavrin::EncoderState> encoderState(const std::shared_ptr<tavrin::ExpressionGraph>& graph, int T, int B,
                                                   int E, const std::vector<float>& mask, unsigned seed) {
  NodePtr context = qn::test::constantOf(graph, {T, B, E}, qn::test::randomValues(T * B * E, seed));
  NodePtr m = mask.empty() ? NodePtr() : qn::test::constantOf(graph, {T, B, 1}, mask);
  return std::make_shared<tavrin::EncoderState>(context, m, nullptr);
}

// Model files store the attention's weights under these names; the normalisation scheme picks
// the extra ones.
TEST(GlobalAttention, ParameterNamesPerNormalisation) {
  struct Case {
    bool layerNorm, corlath;
    std::vector<std::string> names;
  };
  const std::vector<std::string> base = {"d_W_comb_att", "d_Wc_att", "d_U_att", "d_b_att"};
  auto with = [&](std::vector<std::string> extra) {
    auto names = base;
    names.insert(names.end(), extra.begin(), extra.end());
    return names;
  };
  const Case cases[] = {
      {false, false, base},
      {false, true, base},
      {true, false, with({"d_att_gamma1", "d_att_gamma2"})},
      {true, true, with({"d_Wc_att_lns", "d_Wc_att_lnb", "d_W_comb_att_lns", "d_W_comb_att_lnb"})},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.layerNorm) + std::to_string(c.corlath));
    auto graph = qn::test::modelGraph();
    auto enc = encoderState(graph, 3, 2, 4, {}, 1);
    auto factory = tavrin::Accumulator<tavrin::rnn::AttentionFactory>("prefix", std::string("d"))("dimState", 5)(
                       "layer-normalization", c.layerNorm)("corlath-normalization", c.corlath)
                       .setState(enc);
    auto att = factory.construct(graph);
    EXPECT_EQ(paramNames(graph), c.names);
    EXPECT_EQ(att->dimOutput(), 4);
    EXPECT_EQ(graph->get("d_W_comb_att")->shape(), Shape({5, 4}));
    EXPECT_EQ(graph->get("d_U_att")->shape(), Shape({4, 1}));
  }
  auto graph = qn::test::modelGraph();
  tavrin::Accumulator<tavrin::rnn::AttentionFactory> unset("prefix", std::string("d"), "dimState", 5);
  EXPECT_EQ(qn::test::fatalMessage([&] { unset.construct(graph); }), "EncoderState not set");
}

// Weights and context against plain loops: e[t] = sum_k v[k] tanh((C Wc + b)[t, k] + (s W)[k]),
// softmax over the real positions; padded positions get practically 0.
TEST(GlobalAttention, WeightsAndContextMatchLoops) {
  const int T = 3, B = 2, E = 4, S = 5, beam = 2;
  const std::vector<float> mask = {1.f, 1.f, 1.f, 1.f, 1.f, 0.f};  // [T, B]: sentence 1 has 2 words
  for(bool masked : {true, false}) {
    SCOPED_TRACE(masked ? "masked" : "no mask");
    auto graph = qn::test::modelGraph();
    const auto Wa = qn::test::randomValues(S * E, 2);
    const auto Ua = qn::test::randomValues(E * E, 3);
    const auto va = qn::test::randomValues(E, 4);
    const auto ba = qn::test::randomValues(E, 5);
    graph->param("d_W_comb_att", {S, E}, tavrin::inits::fromVector(Wa));
    graph->param("d_Wc_att", {E, E}, tavrin::inits::fromVector(Ua));
    graph->param("d_U_att", {E, 1}, tavrin::inits::fromVector(va));
    graph->param("d_b_att", {1, E}, tavrin::inits::fromVector(ba));
    auto enc = encoderState(graph, T, B, E, masked ? mask : std::vector<float>{}, 6);
    tavrin::rnn::GlobalAttention att(graph, std::make_shared<Options>("prefix", std::string("d"), "dimState", S), enc);
    const auto sv = qn::test::randomValues(beam * B * S, 7);
    NodePtr context = att.apply(State{qn::test::constantOf(graph, {beam, 1, B, S}, sv), {}});
    NodePtr second = att.apply(State{qn::test::constantOf(graph, {beam, 1, B, S}, sv), {}});
    ASSERT_EQ(att.getAlignments().size(), 2u);
    NodePtr weights = att.getAlignments()[0];
    NodePtr joined = att.getContext();
    graph->forward();
    ASSERT_EQ(weights->shape(), Shape({beam, T, B, 1}));
    ASSERT_EQ(context->shape(), Shape({beam, 1, B, E}));
    EXPECT_EQ(joined->shape(), Shape({beam, 2, B, E}));
    (void)second;

    std::vector<float> C;
    enc->getContext()->val()->get(C);
    const auto w = qn::test::valuesOf(weights);
    const auto ctx = qn::test::valuesOf(context);
    for(int r = 0; r < beam; ++r)
      for(int b = 0; b < B; ++b) {
        std::vector<double> e(T);
        double sum = 0, maxE = -1e300;
        for(int t = 0; t < T; ++t) {
          e[t] = 0;
          for(int k = 0; k < E; ++k) {
            double mc = ba[k], ms = 0;
            for(int j = 0; j < E; ++j)
              mc += C[(t * B + b) * E + j] * Ua[j * E + k];
            for(int j = 0; j < S; ++j)
              ms += sv[(r * B + b) * S + j] * Wa[j * E + k];
            e[t] += va[k] * std::tanh(mc + ms);
          }
          if(!masked || mask[t * B + b] != 0)
            maxE = std::max(maxE, e[t]);
        }
        for(int t = 0; t < T; ++t)
          sum += (!masked || mask[t * B + b] != 0) ? std::exp(e[t] - maxE) : 0.0;
        double total = 0;
        for(int t = 0; t < T; ++t) {
          const double expected = (!masked || mask[t * B + b] != 0) ? std::exp(e[t] - maxE) / sum : 0.0;
          const float got = w[(r * T + t) * B + b];
          EXPECT_NEAR(got, expected, 1e-5) << r << " " << t << " " << b;
          if(masked && mask[t * B + b] == 0) {
            EXPECT_LT(got, 1e-30f);
          }
          total += got;
        }
        EXPECT_NEAR(total, 1.0, 1e-5);
        for(int k = 0; k < E; ++k) {
          double c = 0;
          for(int t = 0; t < T; ++t)
            c += C[(t * B + b) * E + k] * w[(r * T + t) * B + b];
          EXPECT_NEAR(ctx[(r * B + b) * E + k], c, 1e-5);
        }
      }
    att.clear();
    EXPECT_TRUE(att.getAlignments().empty());
  }
}

// A decoder stack [cell, attention, cell]: the first cell reads the stack's width, the second
// the attention's; one step runs through all three.
TEST(GlobalAttention, InADecoderStack) {
  const int T = 3, B = 2, E = 6, S = 4;
  auto graph = qn::test::modelGraph();
  auto enc = encoderState(graph, T, B, E, {1.f, 1.f, 1.f, 1.f, 1.f, 0.f}, 8);
  tavrin::Accumulator<tavrin::rnn::CellFactory> cell1("prefix", std::string("decoder_cell1"));
  tavrin::Accumulator<tavrin::rnn::CellFactory> cell2("prefix", std::string("decoder_cell2"));
  auto attention = tavrin::Accumulator<tavrin::rnn::AttentionFactory>("prefix", std::string("decoder")).setState(enc);
  tavrin::Accumulator<tavrin::rnn::StackedCellFactory> stack("type", std::string("gru"), "dimInput", 512, "dimState",
                                                             S);
  auto stacked = std::dynamic_pointer_cast<tavrin::rnn::StackedCell>(
      stack.push_back(cell1).push_back(attention).push_back(cell2).construct(graph));
  ASSERT_NE(stacked, nullptr);
  EXPECT_EQ(stacked->at(0)->getOptions()->get<int>("dimInput"), 512);
  EXPECT_EQ(stacked->at(2)->getOptions()->get<int>("dimInput"), E);
  EXPECT_EQ(graph->get("decoder_cell2_W")->shape(), Shape({E, 2 * S}));
  EXPECT_EQ(graph->get("decoder_W_comb_att")->shape(), Shape({S, E}));

  NodePtr x = graph->constant({1, B, 512}, tavrin::inits::fromValue(0.01f));
  NodePtr s0 = graph->constant({1, B, S}, tavrin::inits::fromValue(0.f));
  State out = stacked->applyState(stacked->applyInput({x}), State{s0, {}});
  graph->forward();
  EXPECT_EQ(out.output->shape(), Shape({1, B, S}));
  auto att = stacked->at(1)->as<tavrin::rnn::GlobalAttention>();
  ASSERT_EQ(att->getAlignments().size(), 1u);
  // A state of three axes counts as one beam row.
  EXPECT_EQ(att->getAlignments()[0]->shape(), Shape({1, T, B, 1}));
  EXPECT_EQ(att->getContext()->shape(), Shape({1, 1, B, E}));
  stacked->clear();
  EXPECT_TRUE(att->getAlignments().empty());
}

}  // namespace
