#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include "tavrin/common/new_shared.h"
#include "tavrin/layers/factory.h"
#include "tavrin/rnn/types.h"

namespace tavrin::rnn {

class RNN;

/// Describes one recurrent cell of the type named by its option "type"; input callbacks are
/// handed to the cell it builds. Copies share the option set and copy the callbacks.
class CellFactory : public Factory {
public:
  using Factory::Factory;
  ~CellFactory() override = default;

  /// The cell named by "type" ("gru", "gru-corlath", "lstm", "mlstm", "mgru", "tanh", "relu",
  /// "sru", "ssru"), over this factory's option set.
  virtual std::shared_ptr<Cell> construct(std::shared_ptr<ExpressionGraph> graph);
  /// Adds a fixed expression as an input.
  virtual void addInput(NodePtr input);
  /// Adds an input callback.
  virtual void addInput(LazyInput callback);

protected:
  std::vector<LazyInput> inputs_;
};

/// The base of factories of extra cell inputs.
class InputFactory : public Factory {
public:
  using Factory::Factory;
  ~InputFactory() override = default;
  virtual std::shared_ptr<CellInput> construct(std::shared_ptr<ExpressionGraph> graph) = 0;
};

/// Describes a StackedCell from cell factories and input factories, in stack order. The first
/// cell reads the stack's "dimInput" and its input callbacks; every later cell reads the summed
/// widths of the inputs between it and the cell before it.
class StackedCellFactory : public CellFactory {
public:
  using CellFactory::CellFactory;
  ~StackedCellFactory() override = default;

  std::shared_ptr<Cell> construct(std::shared_ptr<ExpressionGraph> graph) override;

  /// Appends a shared copy of a cell or input factory (sharing its option set).
  template <class F>
  Accumulator<StackedCellFactory> push_back(const Accumulator<F>& factory) {
    static_assert(std::is_base_of_v<CellFactory, F> || std::is_base_of_v<InputFactory, F>,
                  "a stack holds cells and inputs");
    stackableFactories_.push_back(newShared<Accumulator<F>>(factory));
    return Accumulator<StackedCellFactory>(*this);
  }
  /// The same as push_back.
  template <class F>
  Accumulator<StackedCellFactory> appendLayer(const Accumulator<F>& factory) {
    return push_back(factory);
  }

protected:
  std::vector<std::shared_ptr<Factory>> stackableFactories_;
};

/// Describes a recurrent network, one cell factory per layer; its options fill the gaps of each
/// layer's options when it builds, and it chains the layer widths and directions.
class RNNFactory : public Factory {
public:
  using Factory::Factory;
  ~RNNFactory() override = default;

  /// Appends a shared copy of the layer factory (sharing its option set).
  Accumulator<RNNFactory> appendLayer(const Accumulator<CellFactory>& layer);
  Accumulator<RNNFactory> appendLayer(const Accumulator<StackedCellFactory>& layer);
  /// Builds the network on the graph.
  std::shared_ptr<RNN> construct(std::shared_ptr<ExpressionGraph> graph);

protected:
  std::vector<std::shared_ptr<CellFactory>> layerFactories_;
};

}  // namespace tavrin::rnn
