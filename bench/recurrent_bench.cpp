// A GRU and an LSTM layer stepped over a batch of sequences on one thread: the gate arithmetic
// of every step in one fused node against the same step built from ordinary element-wise nodes.
// Both build the graph and run it each iteration, with the same recurrent products; the ratio
// of the two times is printed at the end.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/rnn/fused_ops.h"

namespace {

using tavrin::NodePtr;
using Graph = std::shared_ptr<tavrin::ExpressionGraph>;

constexpr int kSteps = 20;
constexpr int kBatch = 32;
constexpr int kDim = 256;

// The fixed seed gives the fused and the unfused run of a cell the same numbers.
std::vector<float> randomValues(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  std::vector<float> v(n);
  for(auto& x : v)
    x = value(rng);
  return v;
}

// The inputs are used directly as the projected input xW, so the only matrix product in a step is
// the recurrent one.
struct Layer {
  Graph graph;
  std::vector<std::vector<float>> inputs;  // per step: [batch, blocks * dim]
  std::vector<float> weights, bias;
};

// A GRU asks for 3 blocks and an LSTM for 4, each kDim wide and laid side by side on the last
// axis. Step seeds run from 10 to 29, apart from the 1 and 2 of weights and bias. It is called
// before the timed loop, so neither the random values nor the workspace reservation is measured.
Layer layer(int blocks) {
  Layer l;
  l.graph = std::make_shared<tavrin::ExpressionGraph>(/*inference=*/true);
  l.graph->setDevice({0, tavrin::DeviceType::cpu});
  l.graph->reserveWorkspaceMB(256);
  for(int t = 0; t < kSteps; ++t)
    l.inputs.push_back(randomValues(kBatch * blocks * kDim, 10 + t));
  l.weights = randomValues(kDim * blocks * kDim, 1);
  l.bias = randomValues(blocks * kDim, 2);
  return l;
}

NodePtr constant(const Graph& g, const tavrin::Shape& shape, const std::vector<float>& v) {
  return g->constant(shape, tavrin::inits::fromVector(v), tavrin::ElementType::float32);
}

// Cuts block q out of the last axis: q = 2 takes columns 512 up to, but not including, 768.
NodePtr block(NodePtr x, int q) {
  return tavrin::slice(x, -1, tavrin::Slice(q * kDim, (q + 1) * kDim));
}

// The sum for block q before its activation. The bias has a single row, which is broadcast over
// the batch.
NodePtr gate(NodePtr x, NodePtr u, NodePtr b, int q) {
  return tavrin::add(tavrin::add(block(x, q), block(u, q)), block(b, q));
}

void runGru(benchmark::State& state, bool fused) {
  Layer l = layer(3);
  for(auto _ : state) {
    auto& g = l.graph;
    // Drops the nodes of the previous iteration; otherwise every iteration would add another 20
    // steps to the same graph.
    g->clear();
    auto U = constant(g, {kDim, 3 * kDim}, l.weights);
    auto b = constant(g, {1, 3 * kDim}, l.bias);
    NodePtr s = constant(g, {kBatch, kDim}, std::vector<float>(kBatch * kDim, 0.f));
    for(int t = 0; t < kSteps; ++t) {
      auto xW = constant(g, {kBatch, 3 * kDim}, l.inputs[t]);
      // One product of [32, 256] by [256, 768] yields the recurrent part of all three blocks. Both
      // variants share this line, so they differ only in what follows it.
      auto sU = tavrin::dot(s, U);
      if(fused) {
        s = tavrin::rnn::gruOps({s, xW, sU, b}, false);
      } else {
        auto r = tavrin::sigmoid(gate(xW, sU, b, 0));
        auto z = tavrin::sigmoid(gate(xW, sU, b, 1));
        // The gate r scales the recurrent part after the product, not the state before it. That is
        // why the single sU can serve this block too.
        auto h = tavrin::tanh({tavrin::add(tavrin::add(tavrin::multiply(block(sU, 2), r), block(xW, 2)), block(b, 2))});
        // z is the share of the old state that is kept: with z = 0.75, s = 0.4 and h = 0.8 the new
        // state is 0.2 + 0.3 = 0.5.
        s = tavrin::add(tavrin::multiply(tavrin::scalarMinus(1.f, z), h), tavrin::multiply(z, s));
      }
    }
    // The loop above only builds nodes; the arithmetic of all steps runs here.
    g->forward();
    benchmark::DoNotOptimize(s->val()->data());
  }
}

void runLstm(benchmark::State& state, bool fused) {
  Layer l = layer(4);
  for(auto _ : state) {
    auto& g = l.graph;
    g->clear();
    auto U = constant(g, {kDim, 4 * kDim}, l.weights);
    auto b = constant(g, {1, 4 * kDim}, l.bias);
    NodePtr h = constant(g, {kBatch, kDim}, std::vector<float>(kBatch * kDim, 0.f));
    NodePtr c = constant(g, {kBatch, kDim}, std::vector<float>(kBatch * kDim, 0.f));
    for(int t = 0; t < kSteps; ++t) {
      auto xW = constant(g, {kBatch, 4 * kDim}, l.inputs[t]);
      auto sU = tavrin::dot(h, U);
      if(fused) {
        // The order matters: c is replaced first, so the output node reads the new cell, as the
        // unfused branch does. sU still comes from the previous h in both calls.
        c = tavrin::rnn::lstmCellOps({c, xW, sU, b});
        h = tavrin::rnn::lstmOutputOps({c, xW, sU, b});
      } else {
        auto f = tavrin::sigmoid(gate(xW, sU, b, 0));
        auto i = tavrin::sigmoid(gate(xW, sU, b, 1));
        auto cand = tavrin::tanh({gate(xW, sU, b, 2)});
        auto o = tavrin::sigmoid(gate(xW, sU, b, 3));
        // With f = 0.5, c = 0.8, i = 0.25 and cand = 0.4 the new cell is 0.4 + 0.1 = 0.5. The next
        // line must follow, since it takes the tanh of this new value.
        c = tavrin::add(tavrin::multiply(f, c), tavrin::multiply(i, cand));
        h = tavrin::multiply(o, tavrin::tanh({c}));
      }
    }
    g->forward();
    benchmark::DoNotOptimize(h->val()->data());
  }
}

}  // namespace

// The second argument becomes the name's suffix, as in "runGru/fused". printRatios looks up
// exactly these names, so a rename here must be made there too.
BENCHMARK_CAPTURE(runGru, fused, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runGru, unfused, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runLstm, fused, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runLstm, unfused, false)->Unit(benchmark::kMillisecond);

namespace {

// Keeps each run's real time per iteration, for the ratios.
class Ratios : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for(const auto& run : runs)
      if(run.run_type == Run::RT_Iteration)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  // A cell is left out when a filter dropped either variant. Both times are in milliseconds, so
  // the unit cancels: 30 against 20 prints 1.50, and above 1 the fused node is faster. `cell + 3`
  // skips the "run" prefix.
  void printRatios() const {
    for(const char* cell : {"runGru", "runLstm"}) {
      const auto fused = times_.find(std::string(cell) + "/fused");
      const auto unfused = times_.find(std::string(cell) + "/unfused");
      if(fused != times_.end() && unfused != times_.end() && fused->second > 0)
        std::printf("%s, %d steps of batch %d, width %d, one thread: unfused / fused = %.2f\n", cell + 3, kSteps,
                    kBatch, kDim, unfused->second / fused->second);
    }
  }

private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
