#pragma once

#include <cstddef>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/common/shape.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node.h"

namespace tavrin {

/// The parameter handles a layer looks up by name at its first build over a graph, kept for the
/// builds that follow: a graph keeps its parameter nodes for its whole life (loading a model
/// again fills the same nodes), so the names need not be built and searched at every decoding
/// step. A handle handed out again is numbered as the lookup numbers it, so each build gets the
/// same nodes in the same order; training graphs also put it on the build's tape again. Each slot
/// stands for one name; the owner keeps the slot numbers fixed and forgets the handles when the
/// graph or the names change. Used by the thread owning the graph.
class ParamCache {
public:
  /// Forgets every handle.
  void clear() { nodes_.clear(); }

  /// The parameter of the slot: `lookup()` (a trainable parameter asked for by name with that
  /// shape) the first time, the kept handle numbered again afterwards.
  template <class Lookup>
  NodePtr get(ExpressionGraph& graph, std::size_t slot, const Shape& shape, Lookup&& lookup) {
    if(slot >= nodes_.size())
      nodes_.resize(slot + 1);
    NodePtr& kept = nodes_[slot];
    if(!kept) {
      kept = lookup();
      return kept;
    }
    ABORT_IF(kept->shape() != shape, "Requested shape {} for existing parameter '{}' does not match original shape {}",
             shape, kept->name(), kept->shape());
    kept->setTrainable(true);
    // Training needs the parameter on this build's tape for its gradient; an inference graph
    // only numbers it, so that nodes over it tell it from this build's other nodes.
    if(graph.isInference())
      graph.numberAgain(kept);
    else
      graph.add(kept);
    return kept;
  }

private:
  std::vector<NodePtr> nodes_;
};

}  // namespace tavrin
