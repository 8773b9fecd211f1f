#pragma once

#include "tavrin/common/logging.h"
#include "tavrin/functional/functors.h"
#include "tavrin/tensors/cpu/element_kernels.h"
#include "tests/support/capture_stderr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace elementwise_test {

inline std::uint32_t bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = 3.4028235e38f;

/// A float32 buffer with a shape, handed to the kernels as a FloatTensor.
struct Buffer {
  tavrin::Shape shape;
  std::vector<float> values;

  Buffer(tavrin::Shape s, float fill) : shape(std::move(s)), values(std::max(shape.elements(), 0), fill) {}
  Buffer(tavrin::Shape s, std::vector<float> v) : shape(std::move(s)), values(std::move(v)) {}
  tavrin::cpu::FloatTensor tensor() { return {values.data(), &shape}; }
};

/// Runs an element kernel over buffers, the output first.
template <typename F, typename... B>
void element(const F& f, B&... buffers) {
  tavrin::functional::Array<tavrin::cpu::FloatTensor, sizeof...(B)> t{{buffers.tensor()...}};
  tavrin::cpu::elementKernel(f, t);
}

/// Runs an aggregate kernel into out over the input buffers.
template <typename F, typename Agg, typename... B>
void aggregate(const F& f, float init, const Agg& agg, float scale, Buffer& out, B&... inputs) {
  tavrin::functional::Array<tavrin::cpu::FloatTensor, sizeof...(B)> t{{inputs.tensor()...}};
  tavrin::cpu::aggregateKernel(f, init, agg, scale, out.tensor(), t);
}

/// The same float, bits compared; any NaN matches a NaN expectation.
inline ::testing::AssertionResult sameFloat(float got, float want) {
  if(want != want ? got != got : bits(got) == bits(want))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " (0x" << std::hex << bits(got) << "), want " << want
                                       << " (0x" << bits(want) << ")";
}

/// The message of the fatal check that running f raises; empty when it raises none.
template <typename F>
std::string abortMessage(F&& f) {
  tavrin::enableThrowOnAbort();
  qn::test::CaptureStderr quiet;  // the check's log and call stack
  try {
    f();
  } catch(const tavrin::TavrinRuntimeException& e) {
    return e.what();
  }
  return "";
}

}  // namespace elementwise_test
