/*
 * Turns factories, which hold options and input callbacks, into cells, stacks of cells and
 * recurrent networks on one graph. A network build visits its layers in order, fills the gaps in
 * each layer's options, sets input width and direction, and lets the layer construct itself. A
 * stacked layer chains widths through its elements likewise. Widths are written just before an
 * element is built, so both loops depend on the order of appending.
 */
#include "tavrin/rnn/constructors.h"

#include <string>

#include "tavrin/common/logging.h"
#include "tavrin/common/new_shared.h"
#include "tavrin/rnn/cells.h"
#include "tavrin/rnn/rnn.h"

namespace tavrin::rnn {

std::shared_ptr<Cell> CellFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  const auto type = opt<std::string>("type");
  std::shared_ptr<Cell> cell;
  if(type == "sru")
    cell = newShared<SRU>(graph, options_);
  else if(type == "ssru")
    cell = newShared<SSRU>(graph, options_);
  else if(type == "tanh")
    cell = newShared<Tanh>(graph, options_);
  else if(type == "relu")
    cell = newShared<ReLU>(graph, options_);
  else if(type == "gru")
    cell = newShared<GRU>(graph, options_);
  else if(type == "gru-corlath")
    cell = newShared<GRUCorlath>(graph, options_);
  else if(type == "lstm")
    cell = newShared<FastLSTM>(graph, options_);
  else if(type == "mlstm")
    cell = newShared<Multiplicative<FastLSTM>>(graph, options_);
  else if(type == "mgru")
    cell = newShared<Multiplicative<GRU>>(graph, options_);
  else
    ABORT("Unknown RNN cell type");
  cell->setLazyInputs(inputs_);
  return cell;
}

void CellFactory::addInput(NodePtr input) {
  // The callback ignores the network it is given, so fixed expressions and real callbacks share
  // one list in the order added.
  inputs_.push_back([input](std::shared_ptr<RNN>) { return input; });
}

void CellFactory::addInput(LazyInput callback) {
  inputs_.push_back(std::move(callback));
}

std::shared_ptr<Cell> StackedCellFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto stacked = newShared<StackedCell>(graph, options_);
  int dimInput = opt<int>("dimInput");
  for(std::size_t i = 0; i < stackableFactories_.size(); ++i) {
    auto& element = stackableFactories_[i];
    element->mergeOptions(options_);
    if(auto cellFactory = element->castTo<CellFactory>()) {
      // Set even when zero, because the merge above can have given the cell the whole stack's
      // width. With a stack width of 512, a cell, inputs of 300 and 200, then a second cell, the
      // cells get 512 and 500.
      cellFactory->setOptions("dimInput", dimInput);
      dimInput = 0;
      if(i == 0)
        for(const auto& input : inputs_)
          cellFactory->addInput(input);
      stacked->push_back(cellFactory->construct(graph));
    } else {
      auto input = element->castTo<InputFactory>()->construct(graph);
      stacked->push_back(input);
      dimInput += input->dimOutput();
    }
  }
  return stacked;
}

Accumulator<RNNFactory> RNNFactory::appendLayer(const Accumulator<CellFactory>& layer) {
  layerFactories_.push_back(newShared<Accumulator<CellFactory>>(layer));
  return Accumulator<RNNFactory>(*this);
}

// A stacked layer keeps its own kind, so that it builds its whole stack.
Accumulator<RNNFactory> RNNFactory::appendLayer(const Accumulator<StackedCellFactory>& layer) {
  layerFactories_.push_back(newShared<Accumulator<StackedCellFactory>>(layer));
  return Accumulator<RNNFactory>(*this);
}

std::shared_ptr<RNN> RNNFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto rnn = newShared<RNN>(graph, options_);
  const bool hasDirection = options_->has("direction");
  const int direction = hasDirection ? opt<int>("direction") : dir::forward;
  for(std::size_t i = 0; i < layerFactories_.size(); ++i) {
    auto& layer = layerFactories_[i];
    layer->mergeOptions(options_);
    if(i > 0) {
      // The layer before was merged one pass earlier, so its dimState may come from the network's
      // options. A dimState of 512 with 64 extra gives 576; the first layer keeps its own
      // dimInput.
      const int dimInput = layerFactories_[i - 1]->opt<int>("dimState") + layer->opt<int>("dimInputExtra", 0);
      layer->setOptions("dimInput", dimInput);
    }
    // Replaces an alternating value taken over in the merge with a concrete one:
    // alternating_forward gives three layers forward, backward, forward.
    if(direction == dir::alternating_forward)
      layer->setOptions("direction", i % 2 == 1 ? static_cast<int>(dir::backward) : static_cast<int>(dir::forward));
    else if(direction == dir::alternating_backward)
      layer->setOptions("direction", i % 2 == 1 ? static_cast<int>(dir::forward) : static_cast<int>(dir::backward));
    rnn->push_back(layer->construct(graph));
  }
  return rnn;
}

}  // namespace tavrin::rnn
