#pragma once

// The reverse walk that training runs over a graph, reduced to what the gradient tests need:
// every node reachable from an output, in reverse registration order, each asked once for its
// backward step after every trainable node has a gradient to add into.

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "tavrin/graph/node.h"

namespace qn::test {

/// The nodes the output is computed from, the output included, latest registered first.
inline std::vector<tavrin::NodePtr> reverseTape(const tavrin::NodePtr& output) {
  std::vector<tavrin::NodePtr> nodes;
  std::unordered_set<tavrin::Chainable<tavrin::TensorPtr>*> seen;
  std::vector<tavrin::NodePtr> pending{output};
  while(!pending.empty()) {
    tavrin::NodePtr node = pending.back();
    pending.pop_back();
    if(!seen.insert(node.get()).second)
      continue;
    nodes.push_back(node);
    for(auto& child : node->children())
      pending.push_back(child);
  }
  std::sort(nodes.begin(), nodes.end(), [](const tavrin::NodePtr& a, const tavrin::NodePtr& b) {
    return a->getId() > b->getId();
  });
  return nodes;
}

/// Propagates the output's gradient, which the caller has set, to every trainable node it
/// depends on; gradients already there are added to.
inline void backpropagate(const tavrin::NodePtr& output) {
  const auto tape = reverseTape(output);
  for(auto& node : tape)
    if(node->trainable())
      node->initGradToZero();
  for(auto& node : tape)
    if(node->trainable())
      node->backward();
}

}  // namespace qn::test
