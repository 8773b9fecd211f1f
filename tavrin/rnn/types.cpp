/*
 * Reorders recurrent states by beam hypothesis and joins their outputs over time. Selection
 * flattens a state to one row per hypothesis, picks rows by index and restores four axes. One
 * index node, created by the first non-empty expression, serves the outputs and cells of a whole
 * States list.
 */
#include "tavrin/rnn/types.h"

#include <algorithm>

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"

namespace tavrin::rnn {

NodePtr State::select(NodePtr x, const std::vector<std::uint32_t>& hypIndices, int beamSize, bool batchMajor) {
  return select(std::move(x), hypIndices, nullptr, beamSize, batchMajor);
}

// With beamSize 2 and six indices, dimBatch is 3: a state [2, 1, 3, 8] becomes 6 rows of 8
// columns, and the picked rows become [2, 1, 3, 8] again. The number of indices must be a multiple
// of beamSize for the last reshape to fit.
NodePtr State::select(NodePtr x, const std::vector<std::uint32_t>& hypIndices, NodePtr* indices, int beamSize,
                      bool batchMajor) {
  if(!x)
    return x;
  x = ensureAxes(x, 4);
  ABORT_IF(beamSize <= 0, "Beam size {} must be positive", beamSize);
  const int dimBatch = static_cast<int>(hypIndices.size()) / beamSize;
  const int dimDepth = x->shape()[-1];
  const int dimTime = batchMajor ? x->shape()[-2] : x->shape()[-3];
  ABORT_IF(!batchMajor && dimTime != 1, "unexpected time extent for RNN state");
  // A batch-major row spans all time steps, so a hypothesis keeps its whole history: 5 steps of
  // depth 8 make 40 columns.
  const int cols = batchMajor ? dimDepth * dimTime : dimDepth;
  x = reshape(x, {x->shape().elements() / cols, cols});
  // An index past the rows would read outside the state.
  const auto rows = static_cast<std::uint32_t>(x->shape()[0]);
  for(auto i : hypIndices)
    ABORT_IF(i >= rows, "Hypothesis index {} out of range for {} rows", i, rows);
  NodePtr own;
  NodePtr& index = indices ? *indices : own;
  // An index node that already exists is used as it is, so callers may share one only between
  // calls with the same hypIndices.
  if(!index) {
    auto graph = x->graph();
    index = graph->indices(hypIndices);
    graph->markStepInput(index, StepInput::hypIndices, rows);
  }
  x = index_select(x, 0, index);
  if(batchMajor)
    return reshape(x, {beamSize, dimBatch, dimTime, dimDepth});
  return reshape(x, {beamSize, dimTime, dimBatch, dimDepth});
}

State State::select(const std::vector<std::uint32_t>& hypIndices, int beamSize, bool batchMajor) const {
  NodePtr indices;
  return select(hypIndices, &indices, beamSize, batchMajor);
}

State State::select(const std::vector<std::uint32_t>& hypIndices, NodePtr* indices, int beamSize,
                    bool batchMajor) const {
  // An empty output returns before making the index node; the cell's call then creates it.
  NodePtr selectedOutput = select(output, hypIndices, indices, beamSize, batchMajor);
  return {selectedOutput, select(cell, hypIndices, indices, beamSize, batchMajor)};
}

NodePtr States::outputs() const {
  ABORT_IF(states_.empty(), "No states to join");
  std::vector<NodePtr> outputs;
  outputs.reserve(states_.size());
  for(const auto& s : states_)
    outputs.push_back(ensureAxes(s.output, 3));
  if(outputs.size() < 2)
    return outputs[0];
  return concatenate(outputs, -3);
}

States States::select(const std::vector<std::uint32_t>& hypIndices, int beamSize, bool batchMajor) const {
  States selected;
  NodePtr indices;  // one index node for every state
  for(const auto& s : states_)
    selected.push_back(s.select(hypIndices, &indices, beamSize, batchMajor));
  return selected;
}

void States::reverse() {
  std::reverse(states_.begin(), states_.end());
}

// Callbacks are invoked anew on each call, and their order fixes the order of the joined inputs.
std::vector<NodePtr> Cell::getLazyInputs(std::shared_ptr<RNN> rnn) {
  std::vector<NodePtr> inputs;
  inputs.reserve(lazyInputs_.size());
  for(auto& lazy : lazyInputs_)
    inputs.push_back(lazy(rnn));
  return inputs;
}

}  // namespace tavrin::rnn
