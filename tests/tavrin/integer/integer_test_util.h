#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ridgemul/reference.h"
#include "ridgemul/ridgemul.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_initializers.h"
#include "tests/tavrin/graph/graph_test_util.h"

namespace qn::test {

/// n uniform values in [-range, range] from a fixed seed.
inline std::vector<float> randomValues(std::size_t n, unsigned seed, float range = 1.f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-range, range);
  std::vector<float> v(n);
  for(float& x : v)
    x = dist(gen);
  return v;
}

/// n normally distributed values (mean 0) from a fixed seed: like trained weights and
/// activations, rarely near their largest magnitude, so the 8-bit lanes seldom saturate.
inline std::vector<float> normalValues(std::size_t n, unsigned seed, float stddev = 1.f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.f, stddev);
  std::vector<float> v(n);
  for(float& x : v)
    x = dist(gen);
  return v;
}

/// A float32 parameter holding the values.
inline tavrin::NodePtr floatParam(const std::shared_ptr<tavrin::ExpressionGraph>& graph, const std::string& name,
                                  const tavrin::Shape& shape, const std::vector<float>& v) {
  return graph->param(name, shape, tavrin::inits::fromVector(v), tavrin::ElementType::float32);
}

/// A float32 constant holding the values, named like an activation.
inline tavrin::NodePtr activation(const std::shared_ptr<tavrin::ExpressionGraph>& graph, const std::string& name,
                                  const tavrin::Shape& shape, const std::vector<float>& v) {
  auto a = graph->constant(shape, tavrin::inits::fromVector(v), tavrin::ElementType::float32);
  a->setName(name);
  return a;
}

/// The 8-bit values of a row-major depth x cols matrix, transposed (column c contiguous).
inline std::vector<std::int8_t> quantizedTransposed8(const std::vector<float>& w, int depth, int cols, float q) {
  std::vector<std::int8_t> t(w.size());
  for(int k = 0; k < depth; ++k)
    for(int c = 0; c < cols; ++c)
      t[c * depth + k] = ridgemul::reference::quantize8Value(w[k * cols + c], q);
  return t;
}

/// A "ridgemul8" parameter as the model reader makes it: packed for this processor, with its
/// multiplier right behind the packed bytes.
inline tavrin::NodePtr packedParam8(const std::shared_ptr<tavrin::ExpressionGraph>& graph, const std::string& name,
                                    const std::vector<float>& w, int depth, int cols, float q) {
  auto transposed = std::make_shared<std::vector<std::int8_t>>(quantizedTransposed8(w, depth, cols, q));
  auto init = tavrin::inits::fromLambda([transposed, depth, cols, q](tavrin::TensorPtr t) {
    auto* out = t->data<std::int8_t>();
    ridgemul::packQuantizedTransposed8(transposed->data(), out, depth, cols);
    std::memcpy(out + std::size_t(depth) * cols, &q, sizeof(q));
  });
  return graph->param(name, {depth, cols}, init, tavrin::ElementType::ridgemul8);
}

/// The same for "ridgemul16".
inline tavrin::NodePtr packedParam16(const std::shared_ptr<tavrin::ExpressionGraph>& graph, const std::string& name,
                                     const std::vector<float>& w, int depth, int cols, float q) {
  auto transposed = std::make_shared<std::vector<std::int16_t>>(w.size());
  for(int k = 0; k < depth; ++k)
    for(int c = 0; c < cols; ++c)
      (*transposed)[c * depth + k] = ridgemul::reference::quantize16Value(w[k * cols + c], q);
  auto init = tavrin::inits::fromLambda([transposed, depth, cols, q](tavrin::TensorPtr t) {
    auto* out = t->data<std::int16_t>();
    ridgemul::packQuantizedTransposed16(transposed->data(), out, depth, cols);
    std::memcpy(out + std::size_t(depth) * cols, &q, sizeof(q));
  });
  return graph->param(name, {depth, cols}, init, tavrin::ElementType::ridgemul16);
}

/// a (rows x depth) times w (depth x cols) plus bias, in double precision.
inline std::vector<double> affineReference(const std::vector<float>& a, const std::vector<float>& w,
                                           const std::vector<float>& bias, int rows, int depth, int cols) {
  std::vector<double> out(std::size_t(rows) * cols);
  for(int r = 0; r < rows; ++r)
    for(int c = 0; c < cols; ++c) {
      double s = bias.empty() ? 0.0 : bias[c];
      for(int k = 0; k < depth; ++k)
        s += double(a[r * depth + k]) * w[k * cols + c];
      out[r * cols + c] = s;
    }
  return out;
}

/// The largest difference relative to the largest magnitude of the reference.
inline double relativeError(const std::vector<float>& got, const std::vector<double>& want) {
  double diff = 0, scale = 0;
  for(std::size_t i = 0; i < want.size(); ++i) {
    diff = std::max(diff, std::abs(double(got[i]) - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return diff / scale;
}

/// True when this processor level has the 8-bit kernels.
inline bool has8bit() {
  return ridgemul::registerElements8() != 0;
}

}  // namespace qn::test
