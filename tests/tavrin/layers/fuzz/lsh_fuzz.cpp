// Fuzz target: the LSH output shortlist's settings and sizes. The input holds k and the bit count
// (16-bit signed each, little-endian), then the weight rows (1 to 32), the width (1 to 32), the
// query rows (1 to 4) and whether there is a bias, then values for the query, weights and bias
// (each byte a value in [-8, 8), repeated when too few). Ids must be [rows x k]; each row's
// finite scores at most min(k, rows of W); anything but a fatal check is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/layers/lsh.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"

namespace {

using qn::fuzz::check;

std::vector<float> valuesFrom(const std::uint8_t* data, std::size_t size, std::size_t& at, std::size_t n) {
  std::vector<float> values(n);
  for(auto& value : values) {
    value = size == 0 ? 0.5f : static_cast<std::int8_t>(data[at % size]) / 16.0f;
    ++at;
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  if(size < 8)
    return 0;
  const int k = static_cast<std::int16_t>(data[0] | data[1] << 8);
  const int bits = static_cast<std::int16_t>(data[2] | data[3] << 8);
  const int rows = 1 + data[4] % 32, dim = 1 + data[5] % 32, queries = 1 + data[6] % 4;
  const bool withBias = data[7] & 1;
  const std::uint8_t* rest = data + 8;
  const std::size_t restSize = size - 8;
  std::size_t at = 0;
  const auto query = valuesFrom(rest, restSize, at, static_cast<std::size_t>(queries) * dim);
  const auto weight = valuesFrom(rest, restSize, at, static_cast<std::size_t>(rows) * dim);
  const auto bias = valuesFrom(rest, restSize, at, rows);
  try {
    auto graph = std::make_shared<tavrin::ExpressionGraph>(true);
    graph->setDevice({0, tavrin::DeviceType::cpu});
    graph->reserveWorkspaceMB(16);
    auto W = graph->constant({rows, dim}, tavrin::inits::fromVector(weight));
    auto b = withBias ? graph->constant({1, rows}, tavrin::inits::fromVector(bias)) : tavrin::NodePtr();
    auto x = graph->constant({queries, 1, dim}, tavrin::inits::fromVector(query));
    tavrin::LSH lsh(k, bits);
    auto ids = lsh.search(x, W);
    auto scores = lsh.affine(ids, x, W, b);
    graph->forward();
    check(ids->shape() == tavrin::Shape({queries, 1, k}));
    check(scores->shape() == tavrin::Shape({queries, 1, rows}));
    std::vector<float> got;
    scores->val()->get(got);
    for(int r = 0; r < queries; ++r) {
      int finite = 0;
      for(int p = 0; p < rows; ++p)
        finite += std::isfinite(got[r * rows + p]) && got[r * rows + p] != std::numeric_limits<float>::lowest();
      check(finite <= std::min(k, rows));
    }
  } catch(const tavrin::TavrinRuntimeException&) {
  }
  return 0;
}
