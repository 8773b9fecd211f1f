// The LSH output shortlist beside the exact output product and a lexical shortlist on the micro
// model's output layer (tied embeddings, 256 rows of width 64): time per batch of decoder-like
// states, and the recall of the exact top-k among the LSH candidates (counter "recall").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tavrin/common/io.h"
#include "tavrin/common/options.h"
#include "tavrin/data/shortlist.h"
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

// One output layer over the micro output weights in its own graph, kept for the whole run: the
// LSH index is built by the first evaluation and reused by every later one (the weight parameter
// stays), as a decoder reuses it across batches.
class OutputGraph {
public:
  OutputGraph(const std::vector<int>& knn, std::shared_ptr<tavrin::data::Shortlist> shortlist)
      : shortlist_(std::move(shortlist)) {
    const auto& w = microOutput();
    graph_ = std::make_shared<tavrin::ExpressionGraph>(true);
    graph_->setDevice({0, tavrin::DeviceType::cpu});
    graph_->reserveWorkspaceMB(16);
    graph_->param("o_Wt", w.shape, tavrin::inits::fromVector(w.weight));
    graph_->param("o_b", {1, w.shape[0]}, tavrin::inits::fromVector(w.bias));
    auto options = std::make_shared<tavrin::Options>("prefix", "o", "dim", w.shape[0]);
    if(!knn.empty())
      options->set("output-approx-knn", knn);
    layer_ = std::make_unique<tavrin::mlp::Output>(graph_, options);
  }

  // Starts a batch as a decoder does: the graph cleared, the shortlist set (its columns are
  // selected by the next step and kept for the batch).
  void newBatch() {
    graph_->clear();
    layer_->clear();
    if(shortlist_)
      layer_->setShortlist(shortlist_);
    first_ = true;
  }

  // One decoder step: the scores of the queries, [rows x vocabulary] ([rows x shortlist] with a
  // shortlist), added to the batch's graph and evaluated.
  std::vector<float> step(const std::vector<float>& q) {
    auto x = graph_->constant({kRows, microOutput().shape[1]}, tavrin::inits::fromVector(q));
    auto out = layer_->applyAsLogits(x).getLogits();
    if(first_)
      graph_->forward();
    else
      graph_->forwardPending();
    first_ = false;
    std::vector<float> v;
    out->val()->get(v);
    return v;
  }

private:
  std::shared_ptr<tavrin::data::Shortlist> shortlist_;
  std::shared_ptr<tavrin::ExpressionGraph> graph_;
  std::unique_ptr<tavrin::mlp::Output> layer_;
  bool first_ = true;
};

// Steps per batch: each graph is cleared (untimed) after this many steps.
constexpr int kStepsPerBatch = 32;

// A lexical shortlist of the size the micro model's per-sentence shortlists have (112 to 200
// columns, median 144): the 100 most frequent ids and 44 more spread over the rest. Only its
// size matters for the speed; its recall of synthetic queries would mean nothing.
std::shared_ptr<tavrin::data::Shortlist> lexicalShortlist(int vocab) {
  std::vector<tavrin::WordIndex> ids;
  for(int i = 0; i < 100; ++i)
    ids.push_back(static_cast<tavrin::WordIndex>(i));
  for(int i = 0; i < 44; ++i)
    ids.push_back(static_cast<tavrin::WordIndex>(100 + i * (vocab - 100) / 44));
  return std::make_shared<tavrin::data::Shortlist>(ids);
}

std::set<int> topK(const float* row, int n, int k) {
  std::vector<int> order(n);
  for(int i = 0; i < n; ++i)
    order[i] = i;
  std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int a, int b) { return row[a] > row[b]; });
  return std::set<int>(order.begin(), order.begin() + k);
}

double microseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since).count();
}

// The exact output, the lexical shortlist's and the LSH output (args: k candidates, hash bits),
// one decoder step of each per iteration in turn, so that their figures come from the same moments
// of the same run (the iteration time is the LSH output's). Each graph starts a new batch every
// kStepsPerBatch steps, untimed; the lexical shortlist's columns are selected once per batch (in
// its first step, timed) and the LSH index is built once for the whole run, before the loop.
// Counters: the mean time per step of each ("exact_us", "lexical_us", "lsh_us"), the index's one
// build ("index_build_us") and the share of each row's exact top-k among the LSH candidates
// ("recall").
void BM_OutputLayers(benchmark::State& state) {
  const auto& w = microOutput();
  const int k = static_cast<int>(state.range(0));
  const int bits = static_cast<int>(state.range(1));
  const int vocab = w.shape[0];
  const auto q = queries(w);
  OutputGraph exactGraph({}, nullptr), lexicalGraph({}, lexicalShortlist(vocab)), lshGraph({k, bits}, nullptr);
  exactGraph.newBatch();
  const auto exact = exactGraph.step(q);
  lshGraph.newBatch();
  const auto buildStart = std::chrono::steady_clock::now();
  auto approx = lshGraph.step(q);
  const double indexBuild = microseconds(buildStart);
  lexicalGraph.newBatch();
  double exactTime = 0, lexicalTime = 0, lshTime = 0;
  int steps = 1;
  for(auto _ : state) {
    if(steps++ % kStepsPerBatch == 0) {
      exactGraph.newBatch();
      lexicalGraph.newBatch();
      lshGraph.newBatch();
    }
    auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(exactGraph.step(q).data());
    exactTime += microseconds(t);
    t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(lexicalGraph.step(q).data());
    lexicalTime += microseconds(t);
    t = std::chrono::steady_clock::now();
    approx = lshGraph.step(q);
    benchmark::DoNotOptimize(approx.data());
    const double lsh = microseconds(t);
    lshTime += lsh;
    state.SetIterationTime(lsh / 1e6);
  }
  std::size_t found = 0;
  for(int r = 0; r < kRows; ++r) {
    const auto truth = topK(exact.data() + r * vocab, vocab, k);
    for(int p : truth)
      found += approx[r * vocab + p] != std::numeric_limits<float>::lowest();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["exact_us"] = exactTime / n;
  state.counters["lexical_us"] = lexicalTime / n;
  state.counters["lsh_us"] = lshTime / n;
  state.counters["index_build_us"] = indexBuild;
  state.counters["recall"] = static_cast<double>(found) / (static_cast<double>(kRows) * k);
}

BENCHMARK(BM_OutputLayers)
    ->Args({8, 64})
    ->Args({8, 256})
    ->Args({32, 256})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
