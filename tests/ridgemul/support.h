#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ridgemul/ridgemul.h"

namespace qn::test {

inline ridgemul::CpuLevel level() {
  return ridgemul::detectCpuLevel();
}

inline bool has8() {
  return ridgemul::registerElements8() != 0;
}

#define SKIP_WITHOUT_8BIT()                                                                  \
  do {                                                                                       \
    if(!::qn::test::has8())                                                                  \
      GTEST_SKIP() << "no 8-bit kernels at " << ridgemul::cpuLevelName(::qn::test::level()); \
  } while(0)

/// The message of the argument error that call raises; "(no error)" when it returns, and a note
/// when it throws some other runtime error (the engine's own, say: the library stands alone).
template <typename F>
std::string argumentError(F&& call) {
  try {
    call();
  } catch(const ridgemul::InvalidArgument& e) {
    return e.what();
  } catch(const std::runtime_error& e) {
    return std::string("(another runtime error) ") + e.what();
  }
  return "(no error)";
}

inline std::mt19937& rng() {
  static std::mt19937 engine(20241227);
  return engine;
}

template <typename T>
std::vector<T> randomInts(std::size_t n, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<T> v(n);
  for(auto& x : v)
    x = static_cast<T>(d(rng()));
  return v;
}

inline std::vector<float> randomFloats(std::size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for(auto& x : v)
    x = d(rng());
  return v;
}

/// Floats compared by bit pattern: tells -0 from +0 and compares NaN.
inline ::testing::AssertionResult sameBits(const float* actual, const float* expected, std::size_t n) {
  for(std::size_t i = 0; i < n; ++i)
    if(std::memcmp(actual + i, expected + i, sizeof(float)) != 0)
      return ::testing::AssertionFailure() << "element " << i << ": " << actual[i] << " instead of " << expected[i];
  return ::testing::AssertionSuccess();
}

}  // namespace qn::test
