#pragma once

// Finite differences for the gradient tests: central differences of a loss over one float
// vector, each step taken in float and divided by the step actually taken, and the comparison
// of a kernel's gradient with them under a named tolerance.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace gradient_test {

/// A step and a tolerance: for losses evaluated in double from the inputs (a plain reference) a
/// small step and a tight tolerance; for losses through a float forward kernel a larger step, so
/// that its rounding stays small against the difference, and a looser tolerance.
struct Precision {
  float step;
  double absolute;
  double relative;
};
constexpr Precision kReference{1e-3f, 2e-5, 2e-5};
constexpr Precision kFloatKernel{1.f / 128.f, 2e-3, 2e-3};

/// d loss / d v[i] for every i, by central differences; v is restored.
inline std::vector<double> numericGradient(std::vector<float>& v, float step, const std::function<double()>& loss) {
  std::vector<double> g(v.size());
  for(std::size_t i = 0; i < v.size(); ++i) {
    const float x = v[i];
    const float up = x + step, down = x - step;
    v[i] = up;
    const double lossUp = loss();
    v[i] = down;
    const double lossDown = loss();
    v[i] = x;
    g[i] = (lossUp - lossDown) / (double(up) - double(down));
  }
  return g;
}

/// Every element of got within the tolerance of want.
inline ::testing::AssertionResult closeTo(const std::vector<float>& got, const std::vector<double>& want,
                                          const Precision& p) {
  if(got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << ", want " << want.size();
  for(std::size_t i = 0; i < got.size(); ++i) {
    const double tolerance = p.absolute + p.relative * std::abs(want[i]);
    if(!(std::abs(double(got[i]) - want[i]) <= tolerance))
      return ::testing::AssertionFailure()
             << "element " << i << ": got " << got[i] << ", want " << want[i] << " (tolerance " << tolerance << ")";
  }
  return ::testing::AssertionSuccess();
}

/// (got - start) / calls: what one call added, for kernels run several times into a gradient
/// that held `start` everywhere.
inline std::vector<float> perCall(const std::vector<float>& got, float start, int calls) {
  std::vector<float> v(got.size());
  for(std::size_t i = 0; i < got.size(); ++i)
    v[i] = (got[i] - start) / float(calls);
  return v;
}

/// Sum of w[i] * y[i] in double: the loss whose gradient with respect to y is w.
inline double dot(const std::vector<float>& w, const std::vector<float>& y) {
  double s = 0;
  for(std::size_t i = 0; i < w.size() && i < y.size(); ++i)
    s += double(w[i]) * double(y[i]);
  return s;
}

}  // namespace gradient_test
