// The engine's float product entry against a direct cblas_sgemm call on the same operands, on
// transformer shapes, one thread. Prints every time, then each pair with the wrapper's overhead.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tavrin/tensors/cpu/backend.h"
#include "tavrin/tensors/tensor_allocator.h"
#include "tavrin/tensors/tensor_operators.h"

namespace {

struct Dims {
  int rows, depth, cols;
  std::string name() const { return std::to_string(rows) + "x" + std::to_string(depth) + "x" + std::to_string(cols); }
};

// Transformer layers' products, and attention's one-row products of a decoder step (a query of one
// head against 40 source positions, and the weighted sum back).
const Dims kShapes[] = {{1, 512, 512},  {8, 512, 512},   {32, 512, 512},   {256, 512, 512}, {1, 512, 2048},
                        {8, 512, 2048}, {32, 512, 2048}, {256, 512, 2048}, {1, 64, 40},     {1, 40, 64}};

struct Operands {
  tavrin::TensorPtr a, b, c;
};

// Collects each run's time (with repetitions, the median) for the table at the end.
class PairReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for(const Run& run : runs) {
      if(run.error_occurred)
        continue;
      const std::string name = run.run_name.str();
      if(run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[name] = run.GetAdjustedRealTime();
      else if(run.run_type == Run::RT_Iteration)
        times[name] = run.GetAdjustedRealTime();
      if(medians_.count(name))
        times[name] = medians_[name];
    }
    ConsoleReporter::ReportRuns(runs);
  }

private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  auto backend = std::make_shared<tavrin::cpu::Backend>(tavrin::DeviceId{0, tavrin::DeviceType::cpu}, 1);
  tavrin::TensorAllocator tensors(backend);
  tensors.reserveExact(64 * 1024 * 1024);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  std::vector<Operands> keep;
  keep.reserve(std::size(kShapes));
  for(const Dims& s : kShapes) {
    Operands ops;
    tensors.allocate(ops.a, {s.rows, s.depth});
    tensors.allocate(ops.b, {s.depth, s.cols});
    tensors.allocate(ops.c, {s.rows, s.cols});
    for(auto* t : {&ops.a, &ops.b})
      for(std::size_t i = 0; i < (*t)->size(); ++i)
        (*t)->data<float>()[i] = value(rng);
    keep.push_back(ops);
  }
  for(std::size_t i = 0; i < std::size(kShapes); ++i) {
    const Dims s = kShapes[i];
    const Operands ops = keep[i];
    // The two calls of a shape run back to back, so that the pair sees the same machine state.
    benchmark::RegisterBenchmark(("cblas_sgemm/" + s.name()).c_str(), [s, ops](benchmark::State& state) {
      for(auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.rows, s.cols, s.depth, 1.f, ops.a->data<float>(),
                    s.depth, ops.b->data<float>(), s.cols, 0.f, ops.c->data<float>(), s.cols);
        benchmark::ClobberMemory();
      }
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("matmulFloat/" + s.name()).c_str(), [ops](benchmark::State& state) {
      for(auto _ : state) {
        tavrin::matmulFloat(ops.c, ops.a, ops.b, false, false, 0.f, 1.f);
        benchmark::ClobberMemory();
      }
    })->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if(benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-16s %14s %14s %10s\n", "shape", "sgemm (us)", "engine (us)", "overhead");
  for(const Dims& s : kShapes) {
    const auto direct = reporter.times.find("cblas_sgemm/" + s.name());
    const auto engine = reporter.times.find("matmulFloat/" + s.name());
    if(direct == reporter.times.end() || engine == reporter.times.end())
      continue;
    std::printf("%-16s %14.2f %14.2f %9.1f%%\n", s.name().c_str(), direct->second, engine->second,
                100.0 * (engine->second / direct->second - 1.0));
  }
  return 0;
}
