// The 8-bit shifted affine chain with stored activation multipliers over a
// prepacked weight, against the float affine node, both built and evaluated
// through the graph; beside them the raw shifted ridgemul product and
// cblas_sgemm on the same shapes. One thread. Prints every time, then each
// speed-up beside its peer: the chain over the float node, the kernel over
// sgemm.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ridgemul/reference.h"
#include "ridgemul/ridgemul.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/tensors/cpu/integer.h"

namespace {

namespace integer = tavrin::cpu::integer;
using tavrin::ElementType;

// The sizes of one product, rows x depth times depth x cols. The name, such as 4x256x1024, ends
// each benchmark's name and is the key by which the final table finds its times.
struct Shape {
  int rows, depth, cols;
  std::string name() const { return std::to_string(rows) + "x" + std::to_string(depth) + "x" + std::to_string(cols); }
};

// Gives 4 x 2 x 3 = 24 shapes. main calls it once to register and once to print, so the table
// follows the order of registration.
std::vector<Shape> shapes() {
  std::vector<Shape> all;
  for(int rows : {1, 4, 32, 128})
    for(int depth : {256, 512})
      for(int cols : {256, 1024, 2048})
        all.push_back({rows, depth, cols});
  return all;
}

// The inputs of one shape in both forms, float and 8-bit, with room for the result c. qA and qB
// are the multipliers that turn floats of a and w into integers.
struct Operands {
  std::vector<float> a, w, bias, c;
  std::vector<std::uint8_t> a8;
  std::vector<std::int8_t> packed;
  float qA = 0, qB = 0;
};

std::unique_ptr<Operands> makeOperands(const Shape& s) {
  // The fixed seed gives the same operands for a shape on each run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  auto o = std::make_unique<Operands>();
  // The cast comes before the multiplication so that the product is computed in std::size_t, not
  // int.
  o->a.resize(std::size_t(s.rows) * s.depth);
  o->w.resize(std::size_t(s.depth) * s.cols);
  o->bias.resize(s.cols);
  o->c.resize(std::size_t(s.rows) * s.cols);
  for(auto* v : {&o->a, &o->w, &o->bias})
    for(float& x : *v)
      x = value(rng);
  // Scales so that the largest magnitude lands on 127, the limit of a signed byte. If that
  // magnitude were 0.5, the multiplier would be 254 and a value of 0.1 would become 25.4, rounded
  // to 25.
  o->qA = 127.f / ridgemul::largestMagnitude(o->a.data(), o->a.data() + o->a.size());
  o->qB = 127.f / ridgemul::largestMagnitude(o->w.data(), o->w.data() + o->w.size());
  o->a8.resize(o->a.size());
  ridgemul::quantizeOffset8(o->a.data(), o->a8.data(), o->qA, std::uint32_t(o->a.size()));
  // The packing routine takes the weight transposed, so each column of w becomes a contiguous run
  // of depth bytes. With depth 256 and 1024 columns, row 2, column 3 moves from index 2051 to
  // index 770.
  std::vector<std::int8_t> transposed(o->w.size());
  for(int k = 0; k < s.depth; ++k)
    for(int c = 0; c < s.cols; ++c)
      transposed[std::size_t(c) * s.depth + k] =
          ridgemul::reference::quantize8Value(o->w[std::size_t(k) * s.cols + c], o->qB);
  o->packed.resize(o->w.size());
  ridgemul::packQuantizedTransposed8(transposed.data(), o->packed.data(), s.depth, s.cols);
  return o;
}

// A graph holding the operands as parameters: the activations (standing for the
// output of an earlier node), the weight as float32 or as the model reader
// prepares it, the bias and alpha.
std::shared_ptr<tavrin::ExpressionGraph> makeGraph(const Shape& s, const Operands& o, bool prepared) {
  auto graph = std::make_shared<tavrin::ExpressionGraph>(true);
  graph->setDevice({0, tavrin::DeviceType::cpu});
  graph->reserveWorkspaceMB(64);
  graph->setParamNamespace("F0");
  graph->param("x", {s.rows, s.depth}, tavrin::inits::fromVector(o.a), ElementType::float32);
  graph->param("b", {1, s.cols}, tavrin::inits::fromVector(o.bias), ElementType::float32);
  // The 8-bit settings go on the backend before any affine node is built on this graph; the float
  // graph is left without them.
  if(prepared) {
    graph->backend()->setInt8(true);
    graph->backend()->setShifted(true);
    graph->backend()->setPrecomputedAlpha(true);
    // The initializer keeps only this pointer, so the operands must outlive the graph's use of it.
    // main holds them until it returns.
    const Operands* ops = &o;
    graph->param("W", {s.depth, s.cols}, tavrin::inits::fromLambda([ops](tavrin::TensorPtr t) {
                   // The weight's memory holds the packed bytes and, directly behind them, its
                   // multiplier as a 4-byte float. For 256 x 256 that is 65536 bytes, with qB at
                   // offset 65536.
                   std::memcpy(t->data(), ops->packed.data(), ops->packed.size());
                   std::memcpy(t->data<char>() + ops->packed.size(), &ops->qB, sizeof(float));
                 }),
                 ElementType::ridgemul8);
    // The activation multiplier is stored as a one-element parameter whose name is the weight's
    // name plus a suffix, so renaming W means renaming this one too.
    graph->param("W_QuantMultA", {1}, tavrin::inits::fromValue(o.qA), ElementType::float32);
  } else {
    graph->param("W", {s.depth, s.cols}, tavrin::inits::fromVector(o.w), ElementType::float32);
  }
  // Evaluates the graph once with only the parameters in it, before the timed loop begins.
  graph->forward();
  return graph;
}

// One graph build and evaluation of affine(x, W, b), as a decoder step runs it.
void graphAffine(benchmark::State& state, const Shape& s, const Operands& o, bool prepared) {
  // Built before the loop over state, so making the graph and filling its parameters is not timed.
  auto graph = makeGraph(s, o, prepared);
  for(auto _ : state) {
    // Looking up the parameters, building the node and clearing the graph are all timed, since the
    // cost around the product is part of what is compared.
    auto y = tavrin::affine(graph->get("x"), graph->get("W"), graph->get("b"));
    graph->forward();
    benchmark::DoNotOptimize(y->val()->data());
    // Without this, each iteration would add its nodes to those of the iterations before.
    graph->clear();
  }
}

// Collects each run's time so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> times;
  // Keeps only real iteration runs, not aggregates such as means. The time is per iteration in the
  // benchmark's own unit, which is microseconds for each one registered here.
  void ReportRuns(const std::vector<Run>& runs) override {
    for(const Run& run : runs)
      if(!run.error_occurred && run.run_type == Run::RT_Iteration)
        times[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Holds sgemm to one thread, so that it is compared with the 8-bit kernel on equal terms.
  openblas_set_num_threads(1);
  // A processor without support is not an error: the program says so and exits with 0.
  if(ridgemul::registerElements8() == 0) {
    std::printf("This processor has no 8-bit products: nothing to measure\n");
    return 0;
  }
  // Owns the operands until the end of main. The lambdas hold raw pointers that stay valid while
  // this vector grows, because only the unique_ptrs move.
  std::vector<std::unique_ptr<Operands>> keep;
  for(const Shape& s : shapes()) {
    keep.push_back(makeOperands(s));
    const Operands* o = keep.back().get();
    benchmark::RegisterBenchmark(("chain/" + s.name()).c_str(), [s, o](benchmark::State& state) {
      graphAffine(state, s, *o, true);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("float_node/" + s.name()).c_str(), [s, o](benchmark::State& state) {
      graphAffine(state, s, *o, false);
    })->Unit(benchmark::kMicrosecond);
    // The same object as o, but not const, because the two raw products write their result into c.
    Operands* raw = keep.back().get();
    benchmark::RegisterBenchmark(("ridgemul/" + s.name()).c_str(), [s, raw](benchmark::State& state) {
      // An integer product is qA * qB times too large, and this factor undoes it. With both
      // multipliers at 127, 0.5 becomes 64, and 64 * 64 / 16129 gives 0.254 for the true 0.25.
      const ridgemul::OutputScaleBias record{1.0f / (raw->qA * raw->qB), raw->bias.data(), raw->c.data()};
      for(auto _ : state) {
        ridgemul::multiplyOffset8(raw->a8.data(), raw->packed.data(), s.rows, s.depth, s.cols, record);
        benchmark::ClobberMemory();
      }
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("sgemm/" + s.name()).c_str(), [s, raw](benchmark::State& state) {
      for(auto _ : state) {
        // The zero beta makes each call overwrite c, so iterations do not accumulate. No bias is
        // added here, while the 8-bit call is given one.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.rows, s.cols, s.depth, 1.0f, raw->a.data(), s.depth,
                    raw->w.data(), s.cols, 0.0f, raw->c.data(), s.cols);
        benchmark::ClobberMemory();
      }
    })->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if(benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-14s %10s %10s %8s %10s %10s %8s %9s\n", "shape", "chain us", "float us", "speed-up", "kernel us",
              "sgemm us", "speed-up", "kept");
  for(const Shape& s : shapes()) {
    // Returns 0 for a benchmark that has no stored time, for example when a filter left it out.
    auto time = [&](const char* what) {
      auto it = reporter.times.find(std::string(what) + "/" + s.name());
      return it == reporter.times.end() ? 0.0 : it->second;
    };
    const double chain = time("chain"), node = time("float_node"), kernel = time("ridgemul"), sgemm = time("sgemm");
    // Both ratios and the last column need all four times, so a shape with one missing gets no
    // row.
    if(chain == 0 || node == 0 || kernel == 0 || sgemm == 0)
      continue;
    // With 50 us for the chain and 100 for the float node, the graph speed-up is 2. With 30 us for
    // the kernel and 90 for sgemm, the kernel's is 3, and the last column shows that 67% of it is
    // kept.
    const double graphSpeedUp = node / chain, kernelSpeedUp = sgemm / kernel;
    std::printf("%-14s %10.1f %10.1f %7.2fx %10.1f %10.1f %7.2fx %8.0f%%\n", s.name().c_str(), chain, node,
                graphSpeedUp, kernel, sgemm, kernelSpeedUp, 100.0 * graphSpeedUp / kernelSpeedUp);
  }
  return 0;
}
