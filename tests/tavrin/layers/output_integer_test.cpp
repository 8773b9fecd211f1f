// The output layer's integer paths against its float path on one shortlist: a stored "ridgemul8"
// weight with shifted products and a stored activation multiplier, weights quantised on the
// fly at 8 and 16 bits, and the multiple-of-8 rule for shortlists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/io.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/layers/output.h"
#include "tavrin/tensors/backend.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/io/io_test_util.h"
#include "tests/tavrin/layers/layers_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::layersGraph;
using qn::test::presetParam;
using qn::test::randomValues;
using qn::test::valuesOf;
using tavrin::NodePtr;
using tavrin::Options;
using tavrin::data::Shortlist;
using tavrin::mlp::Output;
namespace inits = tavrin::inits;

constexpr int kRows = 5;
constexpr int kDepth = 64;    // a whole register block of depth on every processor
constexpr int kClasses = 32;  // whole groups of 8 columns

float largest(const std::vector<float>& v) {
  float m = 0;
  for(float x : v)
    m = std::max(m, std::fabs(x));
  return m;
}

// A stored 8-bit output weight as model files hold it: logically [depth x classes], the values
// stored one class after another (the transposed order the packing reads), then the multiplier.
// `rows` holds one row of depth values per class.
tavrin::io::Item ridgemulItem(const std::string& name, const std::vector<float>& rows) {
  const float mult = 127.0f / largest(rows);
  tavrin::io::Item item;
  item.name = name;
  item.shape = {kDepth, kClasses};
  item.type = tavrin::ElementType::ridgemul8;
  for(float x : rows)
    item.bytes.push_back(static_cast<char>(std::clamp(std::nearbyint(x * mult), -127.0f, 127.0f)));
  const char* m = reinterpret_cast<const char*>(&mult);
  item.bytes.insert(item.bytes.end(), m, m + sizeof mult);
  return item;
}

tavrin::io::Item floatItem(const std::string& name, const tavrin::Shape& shape, const std::vector<float>& v) {
  tavrin::io::Item item;
  item.name = name;
  item.shape = shape;
  item.bytes.resize(v.size() * sizeof(float));
  std::memcpy(item.bytes.data(), v.data(), item.bytes.size());
  return item;
}

struct IntegerCase {
  const char* name;
  // A stored "ridgemul8" weight under the untransposed name with its activation multiplier,
  // else float weights [classes x depth].
  bool storedWeight;
  bool int8, int16, shifted, alpha;
  // Relative to the largest float score: 8-bit steps scale with the weight, 16-bit ones are
  // fixed at 1/1024.
  float tolerance;
};

class OutputInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(OutputInteger, ShortlistWithinQuantisationError) {
  const IntegerCase& c = GetParam();
  const auto x = randomValues(kRows * kDepth, 31);
  // Small weights beside one large one in a class outside the shortlist: quantised, the
  // shortlisted columns stay far from the shifted kernels' 16-bit pair saturation.
  auto w = randomValues(kClasses * kDepth, 32);
  for(auto& v : w)
    v *= 0.2f;
  w[2 * kDepth] = 1.0f;
  const auto b = randomValues(kClasses, 33);
  const std::vector<std::uint32_t> ids = {0, 1, 3, 4, 6, 9, 10, 12, 15, 17, 20, 22, 25, 28, 30, 31};
  auto shortlist = std::make_shared<Shortlist>(ids);
  auto options = std::make_shared<Options>("prefix", "out", "dim", kClasses);

  // The untransposed layout [depth x classes] of the same weights.
  std::vector<float> untransposed(w.size());
  for(int cls = 0; cls < kClasses; ++cls)
    for(int k = 0; k < kDepth; ++k)
      untransposed[k * kClasses + cls] = w[cls * kDepth + k];

  auto floatGraph = layersGraph();
  if(c.storedWeight)
    presetParam(floatGraph, "out_W", {kDepth, kClasses}, untransposed);
  else
    presetParam(floatGraph, "out_Wt", {kClasses, kDepth}, w);
  presetParam(floatGraph, "out_b", {1, kClasses}, b);
  Output floatLayer(floatGraph, options);
  floatLayer.setShortlist(shortlist);
  NodePtr floatScores =
      floatLayer.applyAsLogits(floatGraph->constant({kRows, kDepth}, inits::fromVector(x))).getLogits();
  floatGraph->forward();
  const auto expected = valuesOf(floatScores);

  auto graph = layersGraph();
  graph->setParamNamespace("F0");  // as scorers name their models' parameters
  auto backend = graph->backend();
  backend->setInt8(c.int8);
  backend->setInt16(c.int16);
  backend->setShifted(c.shifted);
  backend->setPrecomputedAlpha(c.alpha);
  if(c.storedWeight) {
    qn::test::TempDir dir;
    tavrin::io::saveItems(dir / "model.bin",
                          {ridgemulItem("out_W", w), floatItem("out_W_QuantMultA", {1}, {127.0f / largest(x)}),
                           floatItem("out_b", {1, kClasses}, b)});
    graph->load(dir / "model.bin");
  } else {
    presetParam(graph, "out_Wt", {kClasses, kDepth}, w);
    presetParam(graph, "out_b", {1, kClasses}, b);
  }
  Output layer(graph, options);
  layer.setShortlist(shortlist);
  NodePtr scores = layer.applyAsLogits(graph->constant({kRows, kDepth}, inits::fromVector(x))).getLogits();
  graph->forward();
  if(c.storedWeight) {
    EXPECT_EQ(graph->get("out_W")->valueType(), tavrin::ElementType::ridgemul8);
  }
  ASSERT_EQ(scores->shape(), tavrin::Shape({kRows, 16}));
  const auto got = valuesOf(scores);
  EXPECT_LT(qn::test::maxAbsDiff(got, expected), c.tolerance * largest(expected)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Output, OutputInteger,
    ::testing::Values(IntegerCase{"ridgemul8_shifted_alpha", true, false, false, true, true, 2e-2f},
                      IntegerCase{"ridgemul8_shifted", true, false, false, true, false, 2e-2f},
                      IntegerCase{"ridgemul8_alpha", true, false, false, false, true, 2e-2f},
                      IntegerCase{"ridgemul8_plain", true, false, false, false, false, 2e-2f},
                      IntegerCase{"int8_float_weight", false, true, false, false, false, 2e-2f},
                      IntegerCase{"int8_shifted_float_weight", false, true, false, true, false, 2e-2f},
                      IntegerCase{"int16_float_weight", false, false, true, false, false, 5e-3f}),
    [](const ::testing::TestParamInfo<IntegerCase>& info) { return std::string(info.param.name); });

TEST(Output, IntegerShortlistsAreWholeGroupsOfEight) {
  for(bool eight : {true, false}) {
    auto graph = layersGraph();
    eight ? graph->backend()->setInt8(true) : graph->backend()->setInt16(true);
    presetParam(graph, "o_Wt", {kClasses, kDepth}, randomValues(kClasses * kDepth, 34));
    Output layer(graph, std::make_shared<Options>("prefix", "o", "dim", kClasses));
    layer.setShortlist(std::make_shared<Shortlist>(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    NodePtr x = graph->constant({1, kDepth}, inits::fromValue(0.5f));
    EXPECT_EQ(fatalMessage([&] { layer.applyAsLogits(x); }), "Shortlist selected vocabulary must be a multiple of 8.")
        << (eight ? "8-bit" : "16-bit");
  }
}

}  // namespace
