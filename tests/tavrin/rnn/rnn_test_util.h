#pragma once

#include <memory>
#include <random>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/tensors/tensor.h"

namespace qn::test {

/// An inference graph on the CPU device with a small workspace.
inline std::shared_ptr<tavrin::ExpressionGraph> modelGraph(bool inference = true) {
  auto graph = std::make_shared<tavrin::ExpressionGraph>(inference);
  graph->setDevice({0, tavrin::DeviceType::cpu});
  graph->reserveWorkspaceMB(16);
  return graph;
}

/// A float32 constant holding the values.
inline tavrin::NodePtr constantOf(const std::shared_ptr<tavrin::ExpressionGraph>& graph, const tavrin::Shape& shape,
                                  const std::vector<float>& values) {
  return graph->constant(shape, tavrin::inits::fromVector(values), tavrin::ElementType::float32);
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

}  // namespace qn::test
