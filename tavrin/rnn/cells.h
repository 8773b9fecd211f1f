#pragma once

#include <memory>
#include <vector>

#include "tavrin/rnn/types.h"

namespace tavrin {
class ExpressionGraph;
}

namespace tavrin::rnn {

/// Simple recurrent unit: a forget gate over the cell and a reset (highway) gate that mixes the
/// input back into the output. Every product depends on the input only, so a time step is
/// element-wise work. Parameters live in the graph under the option "prefix".
class SRU : public Cell {
public:
  /// Reads "dimInput", "dimState" (must be equal), "prefix", "dropout", "layer-normalization".
  SRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  /// [xW, xWf, xWr, x] of the joined inputs.
  std::vector<NodePtr> applyInput(std::vector<NodePtr> inputs) override;
  State applyState(std::vector<NodePtr> xWs, State state, NodePtr mask = {}) override;

private:
  NodePtr W_, Wr_, br_, Wf_, bf_;
  float dropout_;
  NodePtr dropMask_;
  bool layerNorm_;
  NodePtr gamma_, gammaf_, gammar_;
};

/// Simplified SRU: the forget gate only and a ReLU output.
class SSRU : public Cell {
public:
  /// Reads "dimInput", "dimState" (must be equal), "prefix", "dropout", "layer-normalization".
  SSRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  /// [xW, xWf] of the joined inputs.
  std::vector<NodePtr> applyInput(std::vector<NodePtr> inputs) override;
  State applyState(std::vector<NodePtr> xWs, State state, NodePtr mask = {}) override;

private:
  NodePtr W_, Wf_, bf_;
  float dropout_;
  NodePtr dropMask_;
  bool layerNorm_;
  NodePtr gamma_, gammaf_;
};

}  // namespace tavrin::rnn
