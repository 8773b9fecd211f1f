#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/tensors/tensor.h"

namespace qn::test {

/// An inference graph on the CPU device with a small workspace.
inline std::shared_ptr<tavrin::ExpressionGraph> layersGraph(bool inference = true) {
  auto graph = std::make_shared<tavrin::ExpressionGraph>(inference);
  graph->setDevice({0, tavrin::DeviceType::cpu});
  graph->reserveWorkspaceMB(16);
  return graph;
}

/// The float32 values of an evaluated node.
inline std::vector<float> valuesOf(const tavrin::NodePtr& node) {
  std::vector<float> v;
  node->val()->get(v);
  return v;
}

/// n uniform values in [-1, 1] from a fixed seed.
inline std::vector<float> randomValues(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for(auto& x : v)
    x = dist(gen);
  return v;
}

/// A parameter created with the given values, as a model file would provide it.
inline tavrin::NodePtr presetParam(const std::shared_ptr<tavrin::ExpressionGraph>& graph, const std::string& name,
                                   const tavrin::Shape& shape, const std::vector<float>& values) {
  return graph->param(name, shape, tavrin::inits::fromVector(values));
}

/// Row-major [rows x cols] product of x [rows x depth] with W, where W is [cols x depth] when
/// `transposed` and [depth x cols] otherwise, plus an optional bias of cols values.
inline std::vector<float> referenceProduct(const std::vector<float>& x, const std::vector<float>& W,
                                           const std::vector<float>& bias, int rows, int depth, int cols,
                                           bool transposed) {
  std::vector<float> out(static_cast<std::size_t>(rows) * cols);
  for(int r = 0; r < rows; ++r)
    for(int c = 0; c < cols; ++c) {
      double s = bias.empty() ? 0.0 : bias[c];
      for(int k = 0; k < depth; ++k)
        s += static_cast<double>(x[r * depth + k]) * (transposed ? W[c * depth + k] : W[k * cols + c]);
      out[r * cols + c] = static_cast<float>(s);
    }
  return out;
}

/// The names of the nodes reachable from the node (itself included).
inline std::set<std::string> namesBelow(const tavrin::NodePtr& node) {
  std::set<std::string> names;
  std::function<void(const tavrin::NodePtr&)> visit = [&](const tavrin::NodePtr& n) {
    names.insert(n->name());
    for(auto& child : n->children())
      visit(child);
  };
  visit(node);
  return names;
}

/// The largest absolute difference of two equally long lists.
inline float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0.0f;
  for(std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    m = std::max(m, std::fabs(a[i] - b[i]));
  return a.size() == b.size() ? m : INFINITY;
}

}  // namespace qn::test
