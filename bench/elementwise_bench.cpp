// The element-wise kernels at 8 lanes against memcpy of the same bytes (the memory-bandwidth
// limit) and against a plain loop calling the standard library, over 4 KB, 256 KB and 64 MB of
// floats. Prints every run, then each kernel's bytes per second beside its two peers.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tavrin/functional/functors.h"
#include "tavrin/tensors/cpu/element_kernels.h"
#include "tavrin/tensors/cpu/normalization_kernels.h"

namespace {

namespace fn = tavrin::functional;
using tavrin::cpu::FloatTensor;

// Also the length of gamma and beta, and the divisor that turns a float count into rows.
constexpr int kCols = 256;  // a row: a multiple of 8, so the 8-lane loops run

struct Size {
  const char* name;
  std::size_t bytes;
};
// Bytes of one array, not of all the arrays an operation touches. With 4-byte floats and 256
// columns, 4 KB is 1024 floats or 4 rows, and 64 MB is 65536 rows.
const Size kSizes[] = {{"4KB", 4 << 10}, {"256KB", 256 << 10}, {"64MB", 64 << 20}};

// The operands of one size, shared by every benchmark of that size. Tensors made by t() point into
// this object, so it must stay in place while they are in use.
struct Arrays {
  tavrin::Shape shape;
  std::vector<float> a, b, out, gamma, beta;
  // The row count is an integer division, so floats must be a multiple of kCols. Otherwise the
  // shape would cover fewer elements than the vectors hold, while the plain add and exp loops
  // still run over a.size().
  explicit Arrays(std::size_t floats)
      : shape{int(floats / kCols), kCols}, a(floats), b(floats), out(floats), gamma(kCols), beta(kCols) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-4.f, 4.f);
    for(std::size_t i = 0; i < floats; ++i) {
      a[i] = value(rng);
      b[i] = value(rng);
    }
    for(int j = 0; j < kCols; ++j) {
      // Dividing by 8 narrows the range from 4 to 0.5 either side, so gamma lies around 1 between
      // 0.5 and 1.5, and beta between -0.5 and 0.5.
      gamma[j] = 1.f + value(rng) / 8;
      beta[j] = value(rng) / 8;
    }
  }
  // A view without a copy, for a, b and out only: gamma and beta hold a single row and do not fit
  // this shape.
  FloatTensor t(std::vector<float>& v) { return {v.data(), &shape}; }
};

template <typename F>
void unary(const F& f, Arrays& x) {
  // The output comes first and the operand after it; binary keeps the same order with one operand
  // more.
  fn::Array<FloatTensor, 2> t{{x.t(x.out), x.t(x.a)}};
  tavrin::cpu::elementKernel(f, t);
}
template <typename F>
void binary(const F& f, Arrays& x) {
  fn::Array<FloatTensor, 3> t{{x.t(x.out), x.t(x.a), x.t(x.b)}};
  tavrin::cpu::elementKernel(f, t);
}

// Plain loops over the standard library, the way one would write them without the kernels.
void scalarSoftmax(Arrays& x) {
  const std::size_t rows = x.a.size() / kCols;
  for(std::size_t r = 0; r < rows; ++r) {
    const float* in = &x.a[r * kCols];
    float* out = &x.out[r * kCols];
    // Subtracting the row's maximum keeps each exponent at or below 0, so std::exp cannot
    // overflow. The largest element contributes exp(0) = 1, so the sum is at least 1 and the
    // division is well defined. For two values 1 and 3, the exponentials are 0.135 and 1, and the
    // results 0.119 and 0.881.
    float m = in[0];
    for(int j = 1; j < kCols; ++j)
      m = std::max(m, in[j]);
    float s = 0;
    for(int j = 0; j < kCols; ++j)
      s += out[j] = std::exp(in[j] - m);
    for(int j = 0; j < kCols; ++j)
      out[j] /= s;
  }
}
void scalarLayerNorm(Arrays& x) {
  const std::size_t rows = x.a.size() / kCols;
  for(std::size_t r = 0; r < rows; ++r) {
    const float* in = &x.a[r * kCols];
    float* out = &x.out[r * kCols];
    // Mean and variance need separate passes, because the squared differences use the finished
    // mean. var holds the plain sum of squares until the division by kCols below.
    float mean = 0, var = 0;
    for(int j = 0; j < kCols; ++j)
      mean += in[j];
    mean /= kCols;
    for(int j = 0; j < kCols; ++j)
      var += (in[j] - mean) * (in[j] - mean);
    // The epsilon keeps the root above zero: a row with no variance gives a factor of about 1000,
    // not infinity. The layer normalization kernel is passed the same 1e-6f.
    const float inv = 1.f / std::sqrt(var / kCols + 1e-6f);
    for(int j = 0; j < kCols; ++j)
      out[j] = (in[j] - mean) * inv * x.gamma[j] + x.beta[j];
  }
}

// Two ways to compute the same result from the same arrays. The indirect call through
// std::function happens once per pass over the arrays, not once per element.
struct Operation {
  const char* name;
  std::function<void(Arrays&)> kernel, scalar;
};

// The names become part of the benchmark names, and the final table finds its rates by rebuilding
// those names.
const Operation kOperations[] = {
    {"add", [](Arrays& x) { binary(fn::Plus{}, x); },
     [](Arrays& x) {
       for(std::size_t i = 0; i < x.a.size(); ++i)
         x.out[i] = x.a[i] + x.b[i];
     }},
    {"multiply", [](Arrays& x) { binary(fn::Mult{}, x); },
     [](Arrays& x) {
       for(std::size_t i = 0; i < x.a.size(); ++i)
         x.out[i] = x.a[i] * x.b[i];
     }},
    {"exp", [](Arrays& x) { unary(fn::Exp{}, x); },
     [](Arrays& x) {
       for(std::size_t i = 0; i < x.a.size(); ++i)
         x.out[i] = std::exp(x.a[i]);
     }},
    {"tanh", [](Arrays& x) { unary(fn::Tanh{}, x); },
     [](Arrays& x) {
       for(std::size_t i = 0; i < x.a.size(); ++i)
         x.out[i] = std::tanh(x.a[i]);
     }},
    {"sigmoid", [](Arrays& x) { unary(fn::Sigmoid{}, x); },
     [](Arrays& x) {
       for(std::size_t i = 0; i < x.a.size(); ++i)
         x.out[i] = 1.f / (1.f + std::exp(-x.a[i]));
     }},
    {"softmax", [](Arrays& x) { tavrin::cpu::softmaxKernel(x.t(x.out), x.t(x.a)); }, scalarSoftmax},
    {"layernorm",
     [](Arrays& x) {
       // A one-dimensional shape for the single row of gamma and beta. Both locals are passed by
       // address and have to live until the kernel returns.
       tavrin::Shape g{kCols};
       const FloatTensor beta{x.beta.data(), &g};
       tavrin::cpu::layerNormalizationKernel(x.t(x.out), x.t(x.a), {x.gamma.data(), &g}, &beta, 1e-6f);
     },
     scalarLayerNorm},
};

// Remembers each run's bytes per second for the table at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> rates;
  // A later run with the same name replaces the stored rate. Runs that failed or carry no byte
  // rate are left out, and the table then reads them as 0.
  void ReportRuns(const std::vector<Run>& runs) override {
    for(const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if(!run.error_occurred && it != run.counters.end())
        rates[run.run_name.str()] = it->second;
    }
    // The base class does the normal console output, which this override would otherwise suppress.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The registered lambdas keep raw pointers to these objects and run only after all registration
  // is done. Holding them by unique_ptr keeps their addresses fixed when the vector grows.
  std::vector<std::unique_ptr<Arrays>> arrays;
  for(const Size& size : kSizes) {
    arrays.push_back(std::make_unique<Arrays>(size.bytes / sizeof(float)));
    Arrays* x = arrays.back().get();
    const auto bytes = static_cast<std::int64_t>(size.bytes);
    benchmark::RegisterBenchmark((std::string("memcpy/") + size.name).c_str(), [x, bytes](benchmark::State& state) {
      for(auto _ : state) {
        std::memcpy(x->out.data(), x->a.data(), bytes);
        // Makes the compiler assume the written memory is read, so the copy is not removed as dead
        // work.
        benchmark::ClobberMemory();
      }
      state.SetBytesProcessed(state.iterations() * bytes);
    });
    for(const Operation& op : kOperations) {
      for(const char* form : {"kernel", "scalar"}) {
        // A reference here, but the lambda below captures it by value and so owns its own copy of
        // the function.
        const auto& run = std::string(form) == "kernel" ? op.kernel : op.scalar;
        const std::string name = std::string(op.name) + "/" + form + "/" + size.name;
        benchmark::RegisterBenchmark(name.c_str(), [x, bytes, run](benchmark::State& state) {
          for(auto _ : state) {
            run(*x);
            benchmark::ClobberMemory();
          }
          state.SetBytesProcessed(state.iterations() * bytes);
        });
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows, so whatever is left over is a mistyped or unsupported
  // argument.
  if(benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Bytes of one input array per second.
  std::printf("\n%-10s %-6s %12s %12s %12s %10s %10s\n", "operation", "size", "kernel GB/s", "memcpy GB/s",
              "scalar GB/s", "/memcpy", "/scalar");
  for(const Operation& op : kOperations) {
    for(const Size& size : kSizes) {
      const auto get = [&](const std::string& name) {
        const auto it = reporter.rates.find(name);
        // A benchmark that did not run, for instance because of a filter, gives 0. Rates are in
        // units of 1e9 bytes, not 2^30.
        return it == reporter.rates.end() ? 0.0 : it->second / 1e9;
      };
      const double kernel = get(std::string(op.name) + "/kernel/" + size.name);
      const double scalar = get(std::string(op.name) + "/scalar/" + size.name);
      const double copy = get(std::string("memcpy/") + size.name);
      if(kernel == 0)
        continue;
      // With the kernel at 12 GB/s, memcpy at 16 and the plain loop at 3, the ratios print as
      // 0.75x and 4.00x. A missing peer prints 0.00x.
      std::printf("%-10s %-6s %12.2f %12.2f %12.2f %9.2fx %9.2fx\n", op.name, size.name, kernel, copy, scalar,
                  copy > 0 ? kernel / copy : 0.0, scalar > 0 ? kernel / scalar : 0.0);
    }
  }
  return 0;
}
