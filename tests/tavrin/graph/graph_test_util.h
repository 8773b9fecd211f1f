#pragma once

#include <memory>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/tensors/tensor.h"

namespace qn::test {

/// A graph on the CPU device, ready for nodes.
inline std::shared_ptr<tavrin::ExpressionGraph> cpuGraph(bool inference = true) {
  auto graph = std::make_shared<tavrin::ExpressionGraph>(inference);
  graph->setDevice({0, tavrin::DeviceType::cpu});
  return graph;
}

/// The float32 values of a tensor.
inline std::vector<float> values(const tavrin::TensorPtr& t) {
  std::vector<float> v;
  t->get(v);
  return v;
}

}  // namespace qn::test
