// The LSH output shortlist against the exact output product on the micro model's output layer
// (tied embeddings, 256 rows of width 64): time per batch of decoder-like states, and the recall
// of the exact top-k among the LSH candidates (counter "recall").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tavrin/common/io.h"
#include "tavrin/common/options.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/layers/output.h"

namespace {

constexpr int kRows = 64;

struct OutputWeights {
  tavrin::Shape shape;
  std::vector<float> weight, bias;
};

const OutputWeights& microOutput() {
  static const OutputWeights weights = [] {
    OutputWeights w;
    for(const auto& item : tavrin::io::loadItems(std::string(QN_BENCH_MICRO_DIR) + "/model.npz")) {
      const auto* data = reinterpret_cast<const float*>(item.data());
      if(item.name == "Wemb") {
        w.shape = item.shape;
        w.weight.assign(data, data + item.shape.elements());
      } else if(item.name == "decoder_ff_logit_out_b") {
        w.bias.assign(data, data + item.shape.elements());
      }
    }
    return w;
  }();
  return weights;
}

// Queries near the output rows (a row plus noise), as trained decoder states point at a word.
std::vector<float> queries(const OutputWeights& w) {
  std::mt19937 gen(35);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  std::uniform_int_distribution<int> row(0, w.shape[0] - 1);
  const int dim = w.shape[1];
  std::vector<float> q(kRows * dim);
  for(int r = 0; r < kRows; ++r) {
    const int p = row(gen);
    for(int d = 0; d < dim; ++d)
      q[r * dim + d] = w.weight[p * dim + d] + noise(gen);
  }
  return q;
}

std::vector<float> scores(const std::vector<int>& knn, const std::vector<float>& q) {
  const auto& w = microOutput();
  auto graph = std::make_shared<tavrin::ExpressionGraph>(true);
  graph->setDevice({0, tavrin::DeviceType::cpu});
  graph->reserveWorkspaceMB(16);
  graph->param("o_Wt", w.shape, tavrin::inits::fromVector(w.weight));
  graph->param("o_b", {1, w.shape[0]}, tavrin::inits::fromVector(w.bias));
  auto options = std::make_shared<tavrin::Options>("prefix", "o", "dim", w.shape[0]);
  if(!knn.empty())
    options->set("output-approx-knn", knn);
  tavrin::mlp::Output layer(graph, options);
  auto x = graph->constant({kRows, w.shape[1]}, tavrin::inits::fromVector(q));
  auto out = layer.applyAsLogits(x).getLogits();
  graph->forward();
  std::vector<float> v;
  out->val()->get(v);
  return v;
}

std::set<int> topK(const float* row, int n, int k) {
  std::vector<int> order(n);
  for(int i = 0; i < n; ++i)
    order[i] = i;
  std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int a, int b) { return row[a] > row[b]; });
  return std::set<int>(order.begin(), order.begin() + k);
}

// Exact output scores over the whole vocabulary; arg: k of the top-k compared.
void BM_ExactOutput(benchmark::State& state) {
  const auto q = queries(microOutput());
  for(auto _ : state)
    benchmark::DoNotOptimize(scores({}, q));
}

// LSH candidates: args k and hash bits.
void BM_LshOutput(benchmark::State& state) {
  const auto& w = microOutput();
  const int k = static_cast<int>(state.range(0));
  const int bits = static_cast<int>(state.range(1));
  const auto q = queries(w);
  const auto exact = scores({}, q);
  std::vector<float> approx;
  for(auto _ : state) {
    approx = scores({k, bits}, q);
    benchmark::DoNotOptimize(approx.data());
  }
  const int vocab = w.shape[0];
  std::size_t found = 0;
  for(int r = 0; r < kRows; ++r) {
    const auto truth = topK(exact.data() + r * vocab, vocab, k);
    for(int p : truth)
      found += approx[r * vocab + p] != std::numeric_limits<float>::lowest();
  }
  state.counters["recall"] = static_cast<double>(found) / (static_cast<double>(kRows) * k);
}

BENCHMARK(BM_ExactOutput)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LshOutput)->Args({8, 64})->Args({8, 256})->Args({32, 256})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
