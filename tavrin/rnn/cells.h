#pragma once

#include <memory>
#include <string>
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
  bool readsStateOutput() const override { return false; }

private:
  NodePtr W_, Wf_, bf_;
  float dropout_;
  NodePtr dropMask_;
  bool layerNorm_;
  NodePtr gamma_, gammaf_;
};

/// Plain recurrent cell: h = tanh(xW + sU + b). Masked positions give 0 and no cell.
class Tanh : public Cell {
public:
  /// Reads "dimInput" (0 for no input), "dimState", "prefix", "dropout", "layer-normalization".
  Tanh(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  /// [xW] of the joined inputs, or nothing without inputs.
  std::vector<NodePtr> applyInput(std::vector<NodePtr> inputs) override;
  State applyState(std::vector<NodePtr> xWs, State state, NodePtr mask = {}) override;

protected:
  NodePtr U_, W_, b_, gamma1_, gamma2_;
  bool layerNorm_;
  float dropout_;
  NodePtr dropMaskX_, dropMaskS_;
};

/// Plain recurrent cell: h = relu(xW + sU + b). Masked positions give 0; the cell passes through.
class ReLU : public Tanh {
public:
  using Tanh::Tanh;
  State applyState(std::vector<NodePtr> xWs, State state, NodePtr mask = {}) override;
};

/// Gated recurrent unit. Gate weights are joined into one matrix per side ("_U" | "_Ux",
/// "_W" | "_Wx", "_b" | "_bx": reset and update gates, then the candidate), so that a step is one
/// recurrent product and one fused node; masked positions keep the previous output.
class GRU : public Cell {
public:
  /// Reads "dimInput" (0 for no input), "dimState", "prefix", "dropout", "layer-normalization",
  /// "final".
  GRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  std::vector<NodePtr> applyInput(std::vector<NodePtr> inputs) override;
  State applyState(std::vector<NodePtr> xWs, State state, NodePtr mask = {}) override;
  /// applyState(applyInput(inputs), state, mask).
  virtual State apply(std::vector<NodePtr> inputs, State state, NodePtr mask = {});

protected:
  /// The cached zero input when it has the shape of sU, else a new one.
  NodePtr zeroInput(const NodePtr& sU);

  std::string prefix_;
  NodePtr U_, W_, b_;
  NodePtr gamma1_, gamma2_;
  bool final_;
  bool layerNorm_;
  float dropout_;
  NodePtr dropMaskX_, dropMaskS_;
  NodePtr fakeInput_;
};

/// The GRU of legacy models, with their own normalisation scheme: the gate parts are
/// normalised separately, with their biases placed by the cell's role (encoder, transition,
/// final). Without normalisation it computes what GRU computes.
class GRUCorlath : public Cell {
public:
  /// Reads "dimInput", "dimState", "prefix", "dropout", "layer-normalization", "final",
  /// "transition"; a prefix starting with "encoder" makes an encoder cell.
  GRUCorlath(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  std::vector<NodePtr> applyInput(std::vector<NodePtr> inputs) override;
  State applyState(std::vector<NodePtr> xWs, State state, NodePtr mask = {}) override;
  virtual State apply(std::vector<NodePtr> inputs, State state, NodePtr mask = {});

protected:
  NodePtr U_, W_, b_;
  NodePtr Up_, Wp_, bp_, Uxp_, Wxp_, bxp_;
  NodePtr W_lns_, W_lnb_, Wx_lns_, Wx_lnb_, U_lns_, U_lnb_, Ux_lns_, Ux_lnb_;
  bool encoder_;
  bool final_;
  bool transition_;
  bool layerNorm_;
  float dropout_;
  NodePtr dropMaskX_, dropMaskS_;
  NodePtr fakeInput_;
};

/// Long short-term memory with gate weights joined per side (forget, input, candidate, output);
/// a step is one recurrent product and two fused nodes; masked positions keep the previous cell.
class FastLSTM : public Cell {
public:
  /// Reads "dimInput" (0 for no input), "dimState", "prefix", "dropout", "layer-normalization".
  FastLSTM(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  std::vector<NodePtr> applyInput(std::vector<NodePtr> inputs) override;
  State applyState(std::vector<NodePtr> xWs, State state, NodePtr mask = {}) override;
  virtual State apply(std::vector<NodePtr> inputs, State state, NodePtr mask = {});

protected:
  NodePtr zeroInput(const NodePtr& sU);

  std::string prefix_;
  NodePtr U_, W_, b_, gamma1_, gamma2_;
  bool layerNorm_;
  float dropout_;
  NodePtr dropMaskX_, dropMaskS_, fakeInput_;
};

/// The multiplicative form of a gated cell: the base step runs on (xWm + bwm) * (s Um + bm) in
/// place of the previous output s.
template <class Base>
class Multiplicative : public Base {
public:
  Multiplicative(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  /// The base's projection, then the multiplicative one.
  std::vector<NodePtr> applyInput(std::vector<NodePtr> inputs) override;
  State applyState(std::vector<NodePtr> xWs, State state, NodePtr mask = {}) override;

protected:
  NodePtr Um_, Wm_, bm_, bwm_, gamma1m_, gamma2m_;
};

extern template class Multiplicative<GRU>;
extern template class Multiplicative<FastLSTM>;

/// A cell made of a stack of cells and extra inputs, performing one time step through all of
/// them: the first cell reads the layer input, every later cell reads what the inputs before it
/// produced and takes the state just produced below it as its previous state.
class StackedCell : public Cell {
public:
  StackedCell(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  void push_back(std::shared_ptr<Stackable> stackable) { stack_.push_back(std::move(stackable)); }
  std::shared_ptr<Stackable> at(int i) const { return stack_.at(static_cast<std::size_t>(i)); }

  void clear() override;
  /// Those of the first cell; fatal when the stack does not start with a cell.
  std::vector<NodePtr> getLazyInputs(std::shared_ptr<RNN> rnn) override;
  void setLazyInputs(std::vector<LazyInput> lazy) override;
  std::vector<NodePtr> applyInput(std::vector<NodePtr> inputs) override;
  State applyState(std::vector<NodePtr> xWs, State state, NodePtr mask = {}) override;

  /// What the inputs produced and no later cell has read yet.
  const std::vector<NodePtr>& pendingInputs() const { return lastInputs_; }

private:
  std::shared_ptr<Cell> firstCell() const;

  std::vector<std::shared_ptr<Stackable>> stack_;
  std::vector<NodePtr> lastInputs_;
};

}  // namespace tavrin::rnn
