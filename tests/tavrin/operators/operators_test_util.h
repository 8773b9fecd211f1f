#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/tensors/tensor.h"

namespace qn::test {

/// An inference graph on the CPU with a small workspace.
inline std::shared_ptr<tavrin::ExpressionGraph> cpuGraph(bool inference = true) {
  auto graph = std::make_shared<tavrin::ExpressionGraph>(inference);
  graph->setDevice({0, tavrin::DeviceType::cpu});
  graph->reserveWorkspaceMB(1);
  return graph;
}

/// A float32 constant holding the values.
inline tavrin::NodePtr input(const std::shared_ptr<tavrin::ExpressionGraph>& graph, const tavrin::Shape& shape,
                             const std::vector<float>& values) {
  return graph->constant(shape, tavrin::inits::fromVector(values), tavrin::ElementType::float32);
}

/// A uint32 constant holding the indices.
inline tavrin::NodePtr indices(const std::shared_ptr<tavrin::ExpressionGraph>& graph, const tavrin::Shape& shape,
                               const std::vector<std::uint32_t>& values) {
  return graph->constant(shape, tavrin::inits::fromVector(values), tavrin::ElementType::uint32);
}

/// A node of the shape and type whose value is never computed: for shape and type rules.
inline tavrin::NodePtr placeholder(const std::shared_ptr<tavrin::ExpressionGraph>& graph, const tavrin::Shape& shape,
                                   tavrin::ElementType type = tavrin::ElementType::float32) {
  return graph->constant(shape, tavrin::inits::fromValue(0.f), type);
}

/// Uniform values in [-2, 2) from a fixed seed.
inline std::vector<float> randomValues(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-2.f, 2.f);
  std::vector<float> v(n);
  for(auto& x : v)
    x = dist(rng);
  return v;
}

/// The float32 values of a node after evaluation.
inline std::vector<float> valuesOf(const tavrin::NodePtr& node) {
  std::vector<float> v;
  node->val()->get(v);
  return v;
}

}  // namespace qn::test
