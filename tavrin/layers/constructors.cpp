/*
 * Turns option sets into layers and chains them into an MLP. The MLP factory fills each member
 * factory's options from its own, constructs the member's layer and appends it, so data later
 * flows through the layers in the order they were added. Scores and shortlists concern the last
 * layer alone, which is found by a cast at the time of the call.
 */
#include "tavrin/layers/constructors.h"

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/layers/output.h"

namespace tavrin::mlp {

std::shared_ptr<IUnaryLayer> DenseFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  return newShared<Dense>(std::move(graph), options_);
}

// Only the name is stored here; the graph is asked for the node in construct, so the parameter has
// to be in the graph by then.
Accumulator<OutputFactory> OutputFactory::tieTransposed(const std::string& name) {
  tiedTransposedName_ = name;
  return Accumulator<OutputFactory>(*this);
}

std::shared_ptr<IUnaryLogitLayer> OutputFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto output = newShared<Output>(graph, options_);
  output->tieTransposed(tiedTransposedName_.empty() ? NodePtr() : graph->get(tiedTransposedName_));
  output->setShortlist(shortlist_);
  return output;
}

// Layer 0 runs unconditionally, so the list must not be empty. With three layers the loop runs
// layer 1 only; with a single layer the result is already that layer's output, which is why both
// callers treat that case separately.
NodePtr MLP::applyAllButLast(const std::vector<NodePtr>& inputs) {
  NodePtr out = inputs.size() == 1 ? layers_[0]->apply(inputs[0]) : layers_[0]->apply(inputs);
  for(std::size_t i = 1; i + 1 < layers_.size(); ++i)
    out = layers_[i]->apply(out);
  return out;
}

NodePtr MLP::apply(const std::vector<NodePtr>& inputs) {
  ABORT_IF(layers_.empty(), "MLP has no layers");
  NodePtr out = applyAllButLast(inputs);
  if(layers_.size() > 1)
    out = layers_.back()->apply(out);
  return out;
}

Logits MLP::applyAsLogits(const std::vector<NodePtr>& inputs) {
  ABORT_IF(layers_.empty(), "MLP has no layers");
  // The cast is checked before any layer is applied, so a wrong last layer stops the call early.
  auto last = std::dynamic_pointer_cast<IUnaryLogitLayer>(layers_.back());
  ABORT_IF(!last, "MLP::applyAsLogits() was called on an MLP whose last layer is not an IUnaryLogitLayer");
  if(layers_.size() == 1)
    return inputs.size() == 1 ? last->applyAsLogits(inputs[0]) : last->applyAsLogits(inputs);
  return last->applyAsLogits(applyAllButLast(inputs));
}

void MLP::setShortlist(std::shared_ptr<data::Shortlist> shortlist) {
  auto* last = layers_.empty() ? nullptr : dynamic_cast<IHasShortList*>(layers_.back().get());
  ABORT_IF(!last, "setShortlist() called on an MLP with an output layer that does not support short lists");
  last->setShortlist(std::move(shortlist));
}

// Does nothing for an empty MLP or a last layer without shortlists, where setShortlist is fatal.
void MLP::clear() {
  if(auto* last = layers_.empty() ? nullptr : dynamic_cast<IHasShortList*>(layers_.back().get()))
    last->clear();
}

std::shared_ptr<IUnaryLayer> checkedLayer(std::shared_ptr<IUnaryLayer> layer) {
  ABORT_IF(!layer, "Attempted to cast a Factory to LayerFactory that isn't one");
  return layer;
}

Accumulator<MLPFactory> MLPFactory::appendLayer(const OutputFactory& factory) {
  layers_.push_back(newShared<AsLayerFactory<OutputFactory>>(factory));
  return Accumulator<MLPFactory>(*this);
}

std::shared_ptr<MLP> MLPFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto mlp = newShared<MLP>(graph, options_);
  // Merging has to precede construct, which hands the options to the layer. Members share their
  // option sets with the factories given to appendLayer, so the filled-in keys show there too.
  for(const auto& factory : layers_) {
    // Keys the member holds keep their values; a wrapped output factory merges into its own set.
    if(auto* wrapper = dynamic_cast<AsLayerFactory<OutputFactory>*>(factory.get()))
      wrapper->wrapped().mergeOptions(options_);
    else
      factory->mergeOptions(options_);
    mlp->appendLayer(factory->construct(graph));
  }
  return mlp;
}

}  // namespace tavrin::mlp
