// The 8-bit shifted product with its write-back at each level this processor has, against the
// float product of the same shape on one thread: sgemv for one row (sgemm is several times
// slower there), sgemm otherwise. Prints every time, then the ratios to the float product.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ridgemul/kernel_table.h"

namespace {

using ridgemul::CpuLevel;

// The name goes into the benchmark names and is rebuilt for the table at the end, so it has to be
// distinct for each shape.
struct Shape {
  std::uint32_t rows, depth, cols;
  std::string name() const { return std::to_string(rows) + "x" + std::to_string(depth) + "x" + std::to_string(cols); }
};

const Shape kShapes[] = {{1, 512, 512},  {8, 512, 512},   {32, 512, 512},   {256, 512, 512}, {1, 512, 2048},
                         {8, 512, 2048}, {32, 512, 2048}, {256, 512, 2048}, {32, 512, 32000}};

// Listed in ascending order. main compares the enumerators with the processor's level, so a
// processor at one level is taken to run all lower ones.
const CpuLevel kLevels[] = {CpuLevel::SSSE3, CpuLevel::AVX2, CpuLevel::AVX512BW, CpuLevel::AVX512VNNI};

// The float routine a row-at-a-time caller would use.
std::string floatRoutine(const Shape& s) {
  // Used for the choice of label both at registration and at lookup. The `s.rows == 1` test inside
  // the benchmark must agree with it, or the table would name the wrong routine.
  return s.rows == 1 ? "sgemv" : "sgemm";
}

// The 8-bit operands are drawn independently, not quantized from a and b, so only times can be
// compared, not results. Both products write to c.
struct Operands {
  std::vector<float> a, b, c, bias;
  std::vector<std::uint8_t> a8;
  std::vector<std::int8_t> bt8;
};

std::unique_ptr<Operands> makeOperands(const Shape& s) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // Activations span 0 to 254, which is -127 to 127 moved up by 127. The draws are int because the
  // standard distribution does not support 8-bit types; the values are narrowed when stored.
  std::uniform_int_distribution<int> weight(-127, 127), activation(0, 254);
  auto ops = std::make_unique<Operands>();
  // Widened before multiplying so that the element count is not computed in 32 bits.
  ops->a.resize(std::size_t(s.rows) * s.depth);
  ops->b.resize(std::size_t(s.depth) * s.cols);
  ops->c.resize(std::size_t(s.rows) * s.cols);
  ops->bias.resize(s.cols);
  ops->a8.resize(ops->a.size());
  ops->bt8.resize(ops->b.size());
  for(auto& x : ops->a)
    x = value(rng);
  for(auto& x : ops->b)
    x = value(rng);
  for(auto& x : ops->bias)
    x = value(rng);
  for(auto& x : ops->a8)
    x = static_cast<std::uint8_t>(activation(rng));
  for(auto& x : ops->bt8)
    x = static_cast<std::int8_t>(weight(rng));
  return ops;
}

// Collects each run's time so that the ratios can be printed at the end; with repetitions, the
// median.
class RatioReporter : public benchmark::ConsoleReporter {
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
      // The run name is the same for single repetitions and their median, so a known median
      // replaces whatever a repetition stored under it.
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
  openblas_set_num_threads(1);
  const CpuLevel cpu = ridgemul::cpuLevelFromCpuid();
  // Owns the operands until main returns. The lambdas hold raw pointers to them, which stay valid
  // as this vector grows because only the unique_ptrs move.
  std::vector<std::unique_ptr<Operands>> keep;
  std::vector<std::string> levelNames;
  for(const Shape& s : kShapes) {
    keep.push_back(makeOperands(s));
    Operands* ops = keep.back().get();
    benchmark::RegisterBenchmark((floatRoutine(s) + "/" + s.name()).c_str(), [s, ops](benchmark::State& state) {
      for(auto _ : state) {
        if(s.rows == 1)  // c = B^T a for the row-major depth x cols matrix B
          cblas_sgemv(CblasRowMajor, CblasTrans, int(s.depth), int(s.cols), 1.0f, ops->b.data(), int(s.cols),
                      ops->a.data(), 1, 0.0f, ops->c.data(), 1);
        else
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(s.rows), int(s.cols), int(s.depth), 1.0f,
                      ops->a.data(), int(s.depth), ops->b.data(), int(s.cols), 0.0f, ops->c.data(), int(s.cols));
        // Makes the compiler assume that c is read, so the stores of the product cannot be
        // dropped.
        benchmark::ClobberMemory();
      }
    })->Unit(benchmark::kMicrosecond);
    for(CpuLevel level : kLevels) {
      if(level > cpu)
        continue;
      const ridgemul::detail::Kernels kernels = ridgemul::detail::kernelsForLevel(level);
      // The packed layout belongs to the level's register width.
      auto packed = std::make_shared<std::vector<std::int8_t>>(ops->bt8.size());
      // Packing happens once at registration and is not timed. The lambda's copy of the shared_ptr
      // keeps the buffer alive after this loop pass ends.
      kernels.packQuantizedTransposed8(ops->bt8.data(), packed->data(), s.depth, s.cols);
      const std::string name = std::string("ridgemul_") + ridgemul::cpuLevelName(level) + "/" + s.name();
      benchmark::RegisterBenchmark(name.c_str(), [s, ops, packed, kernels](benchmark::State& state) {
        // The scale undoes a factor of 127 on each operand: a product of 127 * 127 = 16129 becomes
        // 1.0.
        const ridgemul::OutputScaleBias record{1.0f / (127.0f * 127.0f), ops->bias.data(), ops->c.data()};
        for(auto _ : state) {
          kernels.multiplyOffset8Bias(ops->a8.data(), packed->data(), s.rows, s.depth, s.cols, record);
          benchmark::ClobberMemory();
        }
      })->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  // Runs after Initialize has removed the library's own flags, so a mistyped option stops the
  // program before any measurement.
  if(benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-16s %-12s %12s %-6s %12s %8s\n", "shape", "level", "time (us)", "float", "float (us)", "ratio");
  for(const Shape& s : kShapes) {
    const auto blas = reporter.times.find(floatRoutine(s) + "/" + s.name());
    if(blas == reporter.times.end())
      continue;
    for(CpuLevel level : kLevels) {
      // The key must be spelled as at registration. Levels above the processor's were never
      // registered and so are skipped here, as are filtered ones.
      const auto run = reporter.times.find(std::string("ridgemul_") + ridgemul::cpuLevelName(level) + "/" + s.name());
      if(run == reporter.times.end())
        continue;
      // Both times are already in microseconds. The ratio is float time over 8-bit time: 120
      // against 40 prints 3.00x, and a value below 1 means that the float product was faster.
      std::printf("%-16s %-12s %12.1f %-6s %12.1f %7.2fx\n", s.name().c_str(), ridgemul::cpuLevelName(level),
                  run->second, floatRoutine(s).c_str(), blas->second, blas->second / run->second);
    }
  }
  return 0;
}
