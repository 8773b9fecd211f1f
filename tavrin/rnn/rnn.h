#pragma once

#include <memory>
#include <vector>

#include "tavrin/rnn/types.h"

namespace tavrin {
class ExpressionGraph;
}

namespace tavrin::rnn {

/// The layer option "direction".
enum dir : int { forward = 0, backward = 1, alternating_forward = 2, alternating_backward = 3 };

/// A recurrent network over a time-major sequence [.., time, batch, width]; builds graph nodes
/// only. One thread per graph.
class BaseRNN {
public:
  BaseRNN(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : graph_(std::move(graph)), options_(std::move(options)) {}
  virtual ~BaseRNN() = default;

  /// The outputs over the sequence, starting from one state per layer.
  virtual NodePtr transduce(NodePtr input, States states, NodePtr mask = {}) = 0;
  /// The same, every layer starting from the one state.
  virtual NodePtr transduce(NodePtr input, State state, NodePtr mask = {}) = 0;
  /// The same, every layer starting from zeros.
  virtual NodePtr transduce(NodePtr input, NodePtr mask = {}) = 0;
  /// The state at the last time position of every layer, layer 0 first.
  virtual States lastCellStates() = 0;
  /// Adds a cell (a layer).
  virtual void push_back(std::shared_ptr<Cell> cell) = 0;
  /// The cell of layer i.
  virtual std::shared_ptr<Cell> at(int i) = 0;

  /// The options the network was built with (shared).
  const std::shared_ptr<Options>& getOptions() const { return options_; }

protected:
  std::shared_ptr<ExpressionGraph> graph_;
  std::shared_ptr<Options> options_;
};

/// One cell run over the time axis, forwards or (direction 1) backwards.
class SingleLayerRNN : public BaseRNN {
public:
  /// Reads "direction" (0 when absent).
  SingleLayerRNN(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  NodePtr transduce(NodePtr input, States states, NodePtr mask = {}) override;
  NodePtr transduce(NodePtr input, State state, NodePtr mask = {}) override;
  NodePtr transduce(NodePtr input, NodePtr mask = {}) override;
  States lastCellStates() override { return last_; }
  /// Sets the one cell, replacing an earlier one.
  void push_back(std::shared_ptr<Cell> cell) override { cell_ = std::move(cell); }
  /// The cell for i <= 0; fatal otherwise.
  std::shared_ptr<Cell> at(int i) override;

private:
  States apply(NodePtr input, const States& states, NodePtr mask);

  std::shared_ptr<Cell> cell_;
  int direction_;
  States last_;
};

/// A stack of single layers with lazy inputs joined to each layer's input and optional
/// residual connections ("skip", "skipFirst"). Always held by a shared pointer.
class RNN : public BaseRNN, public std::enable_shared_from_this<RNN> {
public:
  RNN(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  NodePtr transduce(NodePtr input, States states, NodePtr mask = {}) override;
  NodePtr transduce(NodePtr input, State state, NodePtr mask = {}) override;
  NodePtr transduce(NodePtr input, NodePtr mask = {}) override;
  States lastCellStates() override;
  /// Wraps the cell into a new single layer over the cell's own options.
  void push_back(std::shared_ptr<Cell> cell) override;
  std::shared_ptr<Cell> at(int i) override;

private:
  template <class StateOf>
  NodePtr transduceLayers(NodePtr input, StateOf stateOf);

  bool skip_;
  bool skipFirst_;
  std::vector<std::shared_ptr<SingleLayerRNN>> layers_;
};

}  // namespace tavrin::rnn
