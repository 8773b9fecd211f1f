#pragma once

// Fused operator nodes of the recurrent cells. A cell computes its linear projections itself
// (input times weights, previous state times recurrent weights, a bias row); one of these nodes
// then applies every gate and the masked state update in one kernel pass. Each has a single
// forward and a single backward operation serving all children.

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/graph/node.h"

namespace tavrin::rnn {

/// Additive attention scores: children va [K, 1], the projected context [T, B, K] and the
/// projected state, broadcastable with the context (for example [beam, 1, B, K]).
class AttentionNodeOp : public NaryNodeOp {
public:
  explicit AttentionNodeOp(const std::vector<NodePtr>& nodes);

  /// The broadcast of context and state with last dimension 1; fatal check "Wrong size" unless
  /// va is [..., K, 1] with K the broadcast's last dimension.
  static Shape newShape(const std::vector<NodePtr>& nodes);

  NodeOps forwardOps() override;
  /// Adds to all three children's gradients, which must exist.
  NodeOps backwardOps() override;
  void runBackwardOps(const NodeOps& ops) override;
  std::string type() override { return "Att-ops"; }
  std::string color() override { return "yellow"; }
};

/// One GRU step: children previous state, xW, sU, b and an optional mask; the shape of the state.
class GRUFastNodeOp : public NaryNodeOp {
public:
  GRUFastNodeOp(const std::vector<NodePtr>& nodes, bool final);

  NodeOps forwardOps() override;
  /// Adds to the gradients of the trainable children among the first four.
  NodeOps backwardOps() override;
  void runBackwardOps(const NodeOps& ops) override;
  std::string type() override { return "GRU-ops"; }
  std::string color() override { return "yellow"; }
  /// The inherited hash with the flag mixed in.
  std::uint64_t hash() override;
  /// The inherited equality and the same flag.
  bool equal(NodePtr node) override;

  /// Whether the candidate's recurrent bias is gated by the reset gate.
  bool final() const { return final_; }

private:
  bool final_;
};

/// The cell update of one LSTM step: children previous cell, xW, sU, b and an optional mask.
class LSTMCellNodeOp : public NaryNodeOp {
public:
  explicit LSTMCellNodeOp(const std::vector<NodePtr>& nodes);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  void runBackwardOps(const NodeOps& ops) override;
  std::string type() override { return "LSTM-cell-ops"; }
  std::string color() override { return "yellow"; }
};

/// The output of one LSTM step: children new cell, xW, sU, b; no mask.
class LSTMOutputNodeOp : public NaryNodeOp {
public:
  explicit LSTMOutputNodeOp(const std::vector<NodePtr>& nodes);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  void runBackwardOps(const NodeOps& ops) override;
  std::string type() override { return "LSTM-output-ops"; }
  std::string color() override { return "yellow"; }
};

/// The registered attention node over (va, context, state), reshaped to [beam, 1, T, B] with T
/// and B from the context and beam from dimension -4 of the state (1 when it has three axes).
NodePtr attOps(NodePtr va, NodePtr context, NodePtr state);
/// The registered GRU step over [s, xW, sU, b] or [s, xW, sU, b, mask].
NodePtr gruOps(const std::vector<NodePtr>& nodes, bool final);
/// The registered LSTM cell update over [c, xW, sU, b] or [c, xW, sU, b, mask].
NodePtr lstmCellOps(const std::vector<NodePtr>& nodes);
/// The registered LSTM output over [c', xW, sU, b].
NodePtr lstmOutputOps(const std::vector<NodePtr>& nodes);

}  // namespace tavrin::rnn
