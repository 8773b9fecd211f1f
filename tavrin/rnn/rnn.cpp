/*
 * Unrolls recurrent cells over the time axis as graph nodes and stacks them in layers. The cell
 * transforms the whole input once, then each time step takes a slice of that result and the state
 * of the step before. In the stack, a layer's output feeds the next layer, joined with lazy inputs
 * and optionally summed with the layer's input. Final states stay in the layers until their next
 * run, so the stack's lastCellStates needs a transduce before it.
 */
#include "tavrin/rnn/rnn.h"

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"

namespace tavrin::rnn {

// Only the value backward changes the time order in apply; both alternating values run forwards
// here.
SingleLayerRNN::SingleLayerRNN(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : BaseRNN(std::move(graph), std::move(options)), direction_(options_->get<int>("direction", dir::forward)) {}

std::shared_ptr<Cell> SingleLayerRNN::at(int i) {
  ABORT_IF(i > 0, "SingleRNN only has one cell");
  return cell_;
}

States SingleLayerRNN::apply(NodePtr input, const States& states, NodePtr mask) {
  ABORT_IF(!cell_, "Recurrent layer has no cell");
  ABORT_IF(states.empty(), "Recurrent layer needs an initial state");
  last_.clear();
  State state = states[0];
  cell_->clear();
  auto xs = cell_->applyInput({input});
  const int T = input->shape()[-3];
  ABORT_IF(T < 1, "Recurrent layer input has no time steps");

  States outputs;
  for(int i = 0; i < T; ++i) {
    // With T = 3 a backward layer visits t = 2, 1, 0.
    const int t = direction_ == dir::backward ? T - 1 - i : i;
    std::vector<NodePtr> xsT;
    xsT.reserve(xs.size());
    // The range t to t + 1 keeps a time axis of extent 1, along which the step outputs are later
    // joined.
    for(auto& x : xs)
      xsT.push_back(slice(x, -3, Slice(t, t + 1)));
    NodePtr maskT = mask ? slice(mask, -3, Slice(t, t + 1)) : NodePtr();
    state = cell_->applyState(xsT, state, maskT);
    outputs.push_back(state);
  }
  // After the reversal element i belongs to time position i. For a backward layer last_ therefore
  // holds the state computed first, at position T - 1.
  if(direction_ == dir::backward)
    outputs.reverse();
  last_.push_back(outputs.back());
  return outputs;
}

NodePtr SingleLayerRNN::transduce(NodePtr input, States states, NodePtr mask) {
  return apply(input, states, mask).outputs();
}

NodePtr SingleLayerRNN::transduce(NodePtr input, State state, NodePtr mask) {
  return apply(input, States(1, state), mask).outputs();
}

NodePtr SingleLayerRNN::transduce(NodePtr input, NodePtr mask) {
  ABORT_IF(!cell_, "Recurrent layer has no cell");
  auto graph = input->graph();
  const int dimBatch = input->shape()[-2];
  const int dimState = cell_->getOptions()->get<int>("dimState");
  NodePtr start = graph->constant({1, dimBatch, dimState}, inits::fromValue(0.f));
  return apply(input, States(1, State{start, start}), mask).outputs();
}

RNN::RNN(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : BaseRNN(std::move(graph), std::move(options)),
      skip_(options_->get<bool>("skip", false)),
      skipFirst_(options_->get<bool>("skipFirst", false)) {}

// The direction comes from the cell's options, so layers of one stack can run in different
// directions.
void RNN::push_back(std::shared_ptr<Cell> cell) {
  auto layer = std::make_shared<SingleLayerRNN>(graph_, cell->getOptions());
  layer->push_back(std::move(cell));
  layers_.push_back(std::move(layer));
}

std::shared_ptr<Cell> RNN::at(int i) {
  ABORT_IF(i < 0 || i >= static_cast<int>(layers_.size()), "Layer {} out of range for {} layers", i, layers_.size());
  return layers_[i]->at(0);
}

States RNN::lastCellStates() {
  States states;
  for(auto& layer : layers_)
    states.push_back(layer->lastCellStates().back());
  return states;
}

template <class StateOf>
NodePtr RNN::transduceLayers(NodePtr input, StateOf stateOf) {
  ABORT_IF(layers_.empty(), "0 layers in RNN");
  NodePtr output = input;
  for(std::size_t i = 0; i < layers_.size(); ++i) {
    // Callbacks run after the layers below have run, so they can build on those results.
    auto lazy = layers_[i]->at(0)->getLazyInputs(shared_from_this());
    NodePtr layerInput = output;
    if(!lazy.empty()) {
      lazy.push_back(output);
      layerInput = concatenate(lazy, -1);
    }
    NodePtr layerOutput = stateOf(*layers_[i], layerInput, i);
    // The residual term is the layer's input without the lazy inputs. With skip_ set and
    // skipFirst_ unset, three layers get sums at layers 1 and 2; skipFirst_ alone has no effect.
    if(skip_ && (skipFirst_ || i > 0))
      output = add(layerOutput, output);
    else
      output = layerOutput;
  }
  return output;
}

NodePtr RNN::transduce(NodePtr input, States states, NodePtr mask) {
  // Surplus states are ignored, as layer i reads only states[i].
  ABORT_IF(states.size() < layers_.size(), "{} initial states for {} layers", states.size(), layers_.size());
  return transduceLayers(input, [&](SingleLayerRNN& layer, NodePtr in, std::size_t i) {
    return layer.transduce(in, States(1, states[i]), mask);
  });
}

NodePtr RNN::transduce(NodePtr input, State state, NodePtr mask) {
  return transduceLayers(
      input, [&](SingleLayerRNN& layer, NodePtr in, std::size_t) { return layer.transduce(in, state, mask); });
}

NodePtr RNN::transduce(NodePtr input, NodePtr mask) {
  return transduceLayers(input,
                         [&](SingleLayerRNN& layer, NodePtr in, std::size_t) { return layer.transduce(in, mask); });
}

}  // namespace tavrin::rnn
