#include "tavrin/rnn/cells.h"

#include <string>

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"

namespace tavrin::rnn {

namespace {

NodePtr joinInputs(const std::vector<NodePtr>& inputs) {
  return inputs.size() > 1 ? concatenate(inputs, -1) : inputs[0];
}

constexpr float kCellNormEps = 1e-9f;

}  // namespace

SRU::SRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options) : Cell(std::move(options)) {
  const int dimInput = opt<int>("dimInput");
  const int dimState = opt<int>("dimState");
  const auto prefix = opt<std::string>("prefix");
  ABORT_IF(dimInput != dimState, "For SRU state and input dims have to be equal");
  dropout_ = opt<float>("dropout", 0.f);
  layerNorm_ = opt<bool>("layer-normalization", false);

  const int N = dimInput;
  W_ = graph->param(prefix + "_W", {N, N}, inits::glorotUniform());
  Wf_ = graph->param(prefix + "_Wf", {N, N}, inits::glorotUniform());
  bf_ = graph->param(prefix + "_bf", {1, N}, inits::fromValue(0.f));
  Wr_ = graph->param(prefix + "_Wr", {N, N}, inits::glorotUniform());
  br_ = graph->param(prefix + "_br", {1, N}, inits::fromValue(0.f));
  if(dropout_ > 0.f)
    dropMask_ = graph->dropoutMask(dropout_, {1, N});
  if(layerNorm_) {
    gamma_ = graph->param(prefix + "_gamma", {1, dimState}, inits::fromValue(1.f));
    gammar_ = graph->param(prefix + "_gammar", {1, dimState}, inits::fromValue(1.f));
    gammaf_ = graph->param(prefix + "_gammaf", {1, dimState}, inits::fromValue(1.f));
  }
}

std::vector<NodePtr> SRU::applyInput(std::vector<NodePtr> inputs) {
  ABORT_IF(inputs.empty(), "SRU expects input");
  NodePtr x = joinInputs(inputs);
  NodePtr d = dropMask_ ? multiply(x, dropMask_) : x;
  NodePtr xW, xWf, xWr;
  if(layerNorm_) {
    xW = layerNorm(dot(d, W_), gamma_, NodePtr(), kCellNormEps);
    xWf = layerNorm(dot(d, Wf_), gammaf_, bf_, kCellNormEps);
    xWr = layerNorm(dot(d, Wr_), gammar_, br_, kCellNormEps);
  } else {
    xW = dot(d, W_);
    xWf = affine(d, Wf_, bf_);
    xWr = affine(d, Wr_, br_);
  }
  return {xW, xWf, xWr, x};
}

State SRU::applyState(std::vector<NodePtr> xWs, State state, NodePtr mask) {
  ABORT_IF(xWs.size() != 4, "SRU step expects 4 inputs, got {}", xWs.size());
  NodePtr c = highway(state.cell, xWs[0], xWs[1]);
  NodePtr h = highway(tanh(std::vector<NodePtr>{c}), xWs[3], xWs[2]);
  if(mask) {
    c = multiply(mask, c);
    h = multiply(mask, h);
  }
  return {h, c};
}

SSRU::SSRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options) : Cell(std::move(options)) {
  const int dimInput = opt<int>("dimInput");
  const int dimState = opt<int>("dimState");
  const auto prefix = opt<std::string>("prefix");
  ABORT_IF(dimInput != dimState, "For SSRU state and input dims have to be equal");
  dropout_ = opt<float>("dropout", 0.f);
  layerNorm_ = opt<bool>("layer-normalization", false);

  const int N = dimInput;
  W_ = graph->param(prefix + "_W", {N, N}, inits::glorotUniform());
  Wf_ = graph->param(prefix + "_Wf", {N, N}, inits::glorotUniform());
  bf_ = graph->param(prefix + "_bf", {1, N}, inits::fromValue(0.f));
  if(dropout_ > 0.f)
    dropMask_ = graph->dropoutMask(dropout_, {1, N});
  if(layerNorm_) {
    gamma_ = graph->param(prefix + "_gamma", {1, dimState}, inits::fromValue(1.f));
    gammaf_ = graph->param(prefix + "_gammaf", {1, dimState}, inits::fromValue(1.f));
  }
}

std::vector<NodePtr> SSRU::applyInput(std::vector<NodePtr> inputs) {
  ABORT_IF(inputs.empty(), "SSRU expects input");
  NodePtr x = joinInputs(inputs);
  NodePtr d = dropMask_ ? multiply(x, dropMask_) : x;
  if(layerNorm_)
    return {layerNorm(dot(d, W_), gamma_, NodePtr(), kCellNormEps), layerNorm(dot(d, Wf_), gammaf_, bf_, kCellNormEps)};
  return {dot(d, W_), affine(d, Wf_, bf_)};
}

State SSRU::applyState(std::vector<NodePtr> xWs, State state, NodePtr mask) {
  ABORT_IF(xWs.size() != 2, "SSRU step expects 2 inputs, got {}", xWs.size());
  NodePtr c = highway(state.cell, xWs[0], xWs[1]);
  NodePtr h = relu(c);
  if(mask) {
    c = multiply(mask, c);
    h = multiply(mask, h);
  }
  return {h, c};
}

Tanh::Tanh(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options) : Cell(std::move(options)) {
  const int N = opt<int>("dimInput");
  const int S = opt<int>("dimState");
  const auto prefix = opt<std::string>("prefix");
  layerNorm_ = opt<bool>("layer-normalization", false);
  dropout_ = opt<float>("dropout", 0.f);

  U_ = graph->param(prefix + "_U", {S, S}, inits::glorotUniform());
  if(N != 0)
    W_ = graph->param(prefix + "_W", {N, S}, inits::glorotUniform());
  b_ = graph->param(prefix + "_b", {1, S}, inits::fromValue(0.f));
  if(dropout_ > 0.f) {
    if(N != 0)
      dropMaskX_ = graph->dropoutMask(dropout_, {1, N});
    dropMaskS_ = graph->dropoutMask(dropout_, {1, S});
  }
  // Model files store gains of 3 * S values for these cells; normalisation reads the first S.
  if(layerNorm_) {
    if(N != 0)
      gamma1_ = graph->param(prefix + "_gamma1", {1, 3 * S}, inits::fromValue(1.f));
    gamma2_ = graph->param(prefix + "_gamma2", {1, 3 * S}, inits::fromValue(1.f));
  }
}

std::vector<NodePtr> Tanh::applyInput(std::vector<NodePtr> inputs) {
  if(inputs.empty())
    return {};
  NodePtr x = joinInputs(inputs);
  if(dropMaskX_)
    x = multiply(x, dropMaskX_);
  NodePtr xW = dot(x, W_);
  if(layerNorm_)
    xW = layerNorm(xW, gamma1_, NodePtr(), kCellNormEps);
  return {xW};
}

namespace {

NodePtr stateProjection(const State& state, const NodePtr& dropMask, const NodePtr& U, const NodePtr& gamma) {
  NodePtr s = state.output;
  if(dropMask)
    s = multiply(s, dropMask);
  NodePtr sU = dot(s, U);
  if(gamma)
    sU = layerNorm(sU, gamma, NodePtr(), kCellNormEps);
  return sU;
}

}  // namespace

State Tanh::applyState(std::vector<NodePtr> xWs, State state, NodePtr mask) {
  NodePtr sU = stateProjection(state, dropMaskS_, U_, layerNorm_ ? gamma2_ : NodePtr());
  NodePtr h = xWs.empty() ? tanh(NodePtrList{sU, b_}) : tanh(NodePtrList{xWs[0], sU, b_});
  if(mask)
    return {multiply(h, mask), NodePtr()};
  return {h, state.cell};
}

State ReLU::applyState(std::vector<NodePtr> xWs, State state, NodePtr mask) {
  NodePtr sU = stateProjection(state, dropMaskS_, U_, layerNorm_ ? gamma2_ : NodePtr());
  NodePtr h = xWs.empty() ? relu(add(sU, b_)) : relu(add(add(xWs[0], sU), b_));
  if(mask)
    return {multiply(h, mask), state.cell};
  return {h, state.cell};
}

StackedCell::StackedCell(std::shared_ptr<ExpressionGraph> /*graph*/, std::shared_ptr<Options> options)
    : Cell(std::move(options)) {}

void StackedCell::clear() {
  for(auto& s : stack_)
    s->clear();
}

std::shared_ptr<Cell> StackedCell::firstCell() const {
  return stack_.empty() ? nullptr : stack_.front()->as<Cell>();
}

std::vector<NodePtr> StackedCell::getLazyInputs(std::shared_ptr<RNN> rnn) {
  auto first = firstCell();
  ABORT_IF(!first, "First stackable should be of type Cell");
  return first->getLazyInputs(std::move(rnn));
}

void StackedCell::setLazyInputs(std::vector<LazyInput> lazy) {
  auto first = firstCell();
  ABORT_IF(!first, "First stackable should be of type Cell");
  first->setLazyInputs(std::move(lazy));
}

std::vector<NodePtr> StackedCell::applyInput(std::vector<NodePtr> inputs) {
  auto first = firstCell();
  ABORT_IF(!first, "First stackable should be of type Cell");
  return first->applyInput(std::move(inputs));
}

State StackedCell::applyState(std::vector<NodePtr> xWs, State state, NodePtr mask) {
  auto first = firstCell();
  ABORT_IF(!first, "First stackable should be of type Cell");
  State hidden = first->applyState(std::move(xWs), std::move(state), mask);
  for(std::size_t i = 1; i < stack_.size(); ++i) {
    if(auto cell = stack_[i]->as<Cell>()) {
      hidden = cell->applyState(cell->applyInput(lastInputs_), hidden, mask);
      lastInputs_.clear();
    } else {
      lastInputs_.push_back(stack_[i]->as<CellInput>()->apply(hidden));
    }
  }
  return hidden;
}

}  // namespace tavrin::rnn
