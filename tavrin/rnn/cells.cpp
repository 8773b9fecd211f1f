/*
 * Implements the recurrent cells as graph-building code. Each basic cell splits a step in two:
 * applyInput projects the inputs without looking at the state, and applyState joins that result
 * with the previous state into a new output and cell. The list between the two is private to the
 * cell, so its order and length must match on both sides. Multiplicative wraps a GRU or FastLSTM
 * and appends an entry to that list, and StackedCell chains cells and extra inputs within one
 * step, handing the state from one to the next.
 */
#include "tavrin/rnn/cells.h"

#include <string>

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/rnn/fused_ops.h"

namespace tavrin::rnn {

namespace {

NodePtr joinInputs(const std::vector<NodePtr>& inputs) {
  // Callers rule out an empty list first. Several inputs are joined along the last axis, so their
  // widths must add up to "dimInput".
  return inputs.size() > 1 ? concatenate(inputs, -1) : inputs[0];
}

constexpr float kCellNormEps = 1e-9f;

}  // namespace

SRU::SRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options) : Cell(std::move(options)) {
  const int dimInput = opt<int>("dimInput");
  const int dimState = opt<int>("dimState");
  const auto prefix = opt<std::string>("prefix");
  // The output highway in applyState mixes the unprojected input with state-sized vectors, so the
  // two widths cannot differ.
  ABORT_IF(dimInput != dimState, "For SRU state and input dims have to be equal");
  dropout_ = opt<float>("dropout", 0.f);
  layerNorm_ = opt<bool>("layer-normalization", false);

  const int N = dimInput;
  W_ = graph->param(prefix + "_W", {N, N}, inits::glorotUniform());
  Wf_ = graph->param(prefix + "_Wf", {N, N}, inits::glorotUniform());
  bf_ = graph->param(prefix + "_bf", {1, N}, inits::fromValue(0.f));
  Wr_ = graph->param(prefix + "_Wr", {N, N}, inits::glorotUniform());
  br_ = graph->param(prefix + "_br", {1, N}, inits::fromValue(0.f));
  // The mask is created once per cell, so every step uses the same one; a null mask means no
  // dropout.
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
  // Dropout touches the three projections; the raw x is returned last for the output highway.
  NodePtr d = dropMask_ ? multiply(x, dropMask_) : x;
  NodePtr xW, xWf, xWr;
  // With normalisation the two gate biases go into layerNorm instead of affine; xW has no bias in
  // either form.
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
  // The new cell mixes the old cell with xWs[0], gated by xWs[1]; the output below mixes its tanh
  // with the raw input, gated by xWs[2]. No weight matrix meets the previous state, so the matrix
  // products of this cell lie in applyInput.
  NodePtr c = highway(state.cell, xWs[0], xWs[1]);
  NodePtr h = highway(tanh(std::vector<NodePtr>{c}), xWs[3], xWs[2]);
  // A mask value of 0 sets both cell and output to 0; the old state is not carried over.
  if(mask) {
    c = multiply(mask, c);
    h = multiply(mask, h);
  }
  return {h, c};
}

// Like SRU but without the second gate: two projections instead of three, and the output is relu
// of the new cell, so the raw input is not passed on.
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
  // A "dimInput" of 0 makes a cell driven by its state alone. W_ then stays null, which applyInput
  // uses to reject inputs.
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
  // The empty list tells applyState that the sum has no input term.
  if(inputs.empty())
    return {};
  // A cell built with "dimInput" 0 has no input weights to multiply with.
  ABORT_IF(!W_, "Cell {} has no input but was given {} inputs", opt<std::string>("prefix"), inputs.size());
  NodePtr x = joinInputs(inputs);
  if(dropMaskX_)
    x = multiply(x, dropMaskX_);
  NodePtr xW = dot(x, W_);
  if(layerNorm_)
    xW = layerNorm(xW, gamma1_, NodePtr(), kCellNormEps);
  return {xW};
}

namespace {

// Shared by Tanh, ReLU, GRU and FastLSTM. A null dropMask or gamma switches that step off, and
// dropout comes before the product, so it hits the previous output and not the projection.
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

namespace {

constexpr float kCorlathNormEps = 1e-5f;

// A null mask is left out of the list, so the fused node has one child fewer in an unmasked step.
std::vector<NodePtr> childrenWithMask(std::vector<NodePtr> children, const NodePtr& mask) {
  if(mask)
    children.push_back(mask);
  return children;
}

// A zero constant of the shape of sU, reused while the state shape stays.
NodePtr cachedZero(NodePtr& cache, const NodePtr& sU) {
  if(!cache || cache->shape() != sU->shape())
    cache = sU->graph()->constant(sU->shape(), inits::fromValue(0.f));
  return cache;
}

}  // namespace

GRU::GRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options) : Cell(std::move(options)) {
  const int N = opt<int>("dimInput");
  const int S = opt<int>("dimState");
  prefix_ = opt<std::string>("prefix");
  layerNorm_ = opt<bool>("layer-normalization", false);
  dropout_ = opt<float>("dropout", 0.f);
  final_ = opt<bool>("final", false);

  // Two stored matrices act as one: the 2 * S columns of U and the S columns of Ux join into 3 *
  // S, so one product yields everything the fused node needs from the state. With S = 4, [4, 8]
  // and [4, 4] give [4, 12]. W_ and b_ follow the same column order, and the three must stay in
  // step.
  NodePtr U = graph->param(prefix_ + "_U", {S, 2 * S}, inits::glorotUniform());
  NodePtr Ux = graph->param(prefix_ + "_Ux", {S, S}, inits::glorotUniform());
  U_ = concatenate({U, Ux}, -1);
  if(N > 0) {
    NodePtr W = graph->param(prefix_ + "_W", {N, 2 * S}, inits::glorotUniform());
    NodePtr Wx = graph->param(prefix_ + "_Wx", {N, S}, inits::glorotUniform());
    W_ = concatenate({W, Wx}, -1);
  }
  NodePtr b = graph->param(prefix_ + "_b", {1, 2 * S}, inits::fromValue(0.f));
  NodePtr bx = graph->param(prefix_ + "_bx", {1, S}, inits::fromValue(0.f));
  b_ = concatenate({b, bx}, -1);
  if(dropout_ > 0.f) {
    if(N != 0)
      dropMaskX_ = graph->dropoutMask(dropout_, {1, N});
    dropMaskS_ = graph->dropoutMask(dropout_, {1, S});
  }
  // One gain spans all 3 * S columns, so the whole projection is normalised in one piece;
  // GRUCorlath normalises its two parts apart.
  if(layerNorm_) {
    if(N != 0)
      gamma1_ = graph->param(prefix_ + "_gamma1", {1, 3 * S}, inits::fromValue(1.f));
    gamma2_ = graph->param(prefix_ + "_gamma2", {1, 3 * S}, inits::fromValue(1.f));
  }
}

std::vector<NodePtr> GRU::applyInput(std::vector<NodePtr> inputs) {
  if(inputs.empty())
    return {};
  // A cell built with "dimInput" 0 has no input weights to multiply with.
  ABORT_IF(!W_, "Cell {} has no input but was given {} inputs", opt<std::string>("prefix"), inputs.size());
  NodePtr x = joinInputs(inputs);
  if(dropMaskX_)
    x = multiply(x, dropMaskX_);
  NodePtr xW = dot(x, W_);
  if(layerNorm_)
    xW = layerNorm(xW, gamma1_, NodePtr(), kCellNormEps);
  return {xW};
}

NodePtr GRU::zeroInput(const NodePtr& sU) {
  return cachedZero(fakeInput_, sU);
}

State GRU::applyState(std::vector<NodePtr> xWs, State state, NodePtr mask) {
  NodePtr sU = stateProjection(state, dropMaskS_, U_, layerNorm_ ? gamma2_ : NodePtr());
  // Without an input a zero takes its place, because the fused node is given its children at fixed
  // positions.
  NodePtr xW = xWs.empty() ? zeroInput(sU) : xWs[0];
  // The fused node interpolates with the undropped previous output.
  NodePtr h = gruOps(childrenWithMask({state.output, xW, sU, b_}, mask), final_);
  return {h, state.cell};
}

State GRU::apply(std::vector<NodePtr> inputs, State state, NodePtr mask) {
  return applyState(applyInput(std::move(inputs)), std::move(state), std::move(mask));
}

GRUCorlath::GRUCorlath(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : Cell(std::move(options)) {
  const int N = opt<int>("dimInput");
  const int S = opt<int>("dimState");
  const auto prefix = opt<std::string>("prefix");
  layerNorm_ = opt<bool>("layer-normalization", false);
  dropout_ = opt<float>("dropout", 0.f);
  final_ = opt<bool>("final", false);
  transition_ = opt<bool>("transition", false);
  // The role is read from the parameter prefix: "encoder_x" gives true, while "decoder_x" and
  // prefixes shorter than seven characters give false.
  encoder_ = prefix.substr(0, 7) == "encoder";

  Up_ = graph->param(prefix + "_U", {S, 2 * S}, inits::glorotUniform());
  Uxp_ = graph->param(prefix + "_Ux", {S, S}, inits::glorotUniform());
  if(N > 0) {
    Wp_ = graph->param(prefix + "_W", {N, 2 * S}, inits::glorotUniform());
    Wxp_ = graph->param(prefix + "_Wx", {N, S}, inits::glorotUniform());
  }
  bp_ = graph->param(prefix + "_b", {1, 2 * S}, inits::fromValue(0.f));
  bxp_ = graph->param(prefix + "_bx", {1, S}, inits::fromValue(0.f));
  if(dropout_ > 0.f) {
    if(N != 0)
      dropMaskX_ = graph->dropoutMask(dropout_, {1, N});
    dropMaskS_ = graph->dropoutMask(dropout_, {1, S});
  }
  // With normalisation the two parts of each weight stay apart, since each has its own scale and
  // bias. The other branch joins them as GRU does.
  if(layerNorm_) {
    if(N != 0) {
      W_lns_ = graph->param(prefix + "_W_lns", {1, 2 * S}, inits::fromValue(1.f));
      W_lnb_ = graph->param(prefix + "_W_lnb", {1, 2 * S}, inits::fromValue(0.f));
      Wx_lns_ = graph->param(prefix + "_Wx_lns", {1, S}, inits::fromValue(1.f));
      Wx_lnb_ = graph->param(prefix + "_Wx_lnb", {1, S}, inits::fromValue(0.f));
    }
    U_lns_ = graph->param(prefix + "_U_lns", {1, 2 * S}, inits::fromValue(1.f));
    U_lnb_ = graph->param(prefix + "_U_lnb", {1, 2 * S}, inits::fromValue(0.f));
    Ux_lns_ = graph->param(prefix + "_Ux_lns", {1, S}, inits::fromValue(1.f));
    Ux_lnb_ = graph->param(prefix + "_Ux_lnb", {1, S}, inits::fromValue(0.f));
    // The biases enter before normalisation; only an encoder transition cell hands its
    // candidate bias to the fused node.
    if(encoder_ && transition_)
      b_ = concatenate({graph->constant({1, 2 * S}, inits::fromValue(0.f)), bxp_}, -1);
    else
      b_ = graph->constant({1, 3 * S}, inits::fromValue(0.f));
  } else {
    U_ = concatenate({Up_, Uxp_}, -1);
    if(N > 0)
      W_ = concatenate({Wp_, Wxp_}, -1);
    b_ = concatenate({bp_, bxp_}, -1);
  }
}

std::vector<NodePtr> GRUCorlath::applyInput(std::vector<NodePtr> inputs) {
  if(inputs.empty())
    return {};
  // A cell built with "dimInput" 0 has no input weights to multiply with.
  ABORT_IF(!Wp_, "Cell {} has no input but was given {} inputs", opt<std::string>("prefix"), inputs.size());
  NodePtr x = joinInputs(inputs);
  if(dropMaskX_)
    x = multiply(x, dropMaskX_);
  if(!layerNorm_)
    return {dot(x, W_)};
  // Outside the encoder each bias enters once: on the input side here, or on the state side in
  // applyState when the cell is final_ or transition_.
  NodePtr A = final_ ? dot(x, Wp_) : affine(x, Wp_, bp_);
  NodePtr B = final_ ? dot(x, Wxp_) : affine(x, Wxp_, bxp_);
  A = layerNorm(A, W_lns_, W_lnb_, kCorlathNormEps);
  B = layerNorm(B, Wx_lns_, Wx_lnb_, kCorlathNormEps);
  return {concatenate({A, B}, -1)};
}

// The state projection uses the dropped output, while the fused node gets state.output as it was.
// A cell that is not a transition needs an input here: an empty xWs makes at(0) throw
// std::out_of_range, where GRU would put in a zero.
State GRUCorlath::applyState(std::vector<NodePtr> xWs, State state, NodePtr mask) {
  NodePtr sd = dropMaskS_ ? multiply(state.output, dropMaskS_) : state.output;
  NodePtr sU;
  if(!layerNorm_) {
    sU = dot(sd, U_);
  } else {
    NodePtr C, D;
    if(encoder_) {
      C = layerNorm(dot(sd, Up_), U_lns_, U_lnb_, kCorlathNormEps);
      D = layerNorm(dot(sd, Uxp_), Ux_lns_, Ux_lnb_, kCorlathNormEps);
      // In an encoder transition cell bp_ comes in after normalisation; its partner bxp_ reaches
      // the fused node through b_.
      if(transition_)
        C = add(C, bp_);
    } else {
      // These cells get no bias from the input side, as final_ drops it there and transition_
      // replaces the input with zero, so it is added here before normalisation.
      if(final_ || transition_) {
        C = affine(sd, Up_, bp_);
        D = affine(sd, Uxp_, bxp_);
      } else {
        C = dot(sd, Up_);
        D = dot(sd, Uxp_);
      }
      C = layerNorm(C, U_lns_, U_lnb_, kCorlathNormEps);
      D = layerNorm(D, Ux_lns_, Ux_lnb_, kCorlathNormEps);
    }
    sU = concatenate({C, D}, -1);
  }
  // A transition cell has no input of its own, whatever the list holds.
  NodePtr xW = transition_ ? cachedZero(fakeInput_, sU) : xWs.at(0);
  NodePtr h = gruOps(childrenWithMask({state.output, xW, sU, b_}, mask), final_);
  return {h, state.cell};
}

State GRUCorlath::apply(std::vector<NodePtr> inputs, State state, NodePtr mask) {
  return applyState(applyInput(std::move(inputs)), std::move(state), std::move(mask));
}

FastLSTM::FastLSTM(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : Cell(std::move(options)) {
  const int N = opt<int>("dimInput");
  const int S = opt<int>("dimState");
  prefix_ = opt<std::string>("prefix");
  layerNorm_ = opt<bool>("layer-normalization", false);
  dropout_ = opt<float>("dropout", 0.f);

  // One matrix holds four blocks of S columns, so a single product serves both fused nodes. W_ and
  // b_ have the same width; S = 4 gives 16 columns.
  U_ = graph->param(prefix_ + "_U", {S, 4 * S}, inits::glorotUniform());
  if(N != 0)
    W_ = graph->param(prefix_ + "_W", {N, 4 * S}, inits::glorotUniform());
  b_ = graph->param(prefix_ + "_b", {1, 4 * S}, inits::fromValue(0.f));
  if(dropout_ > 0.f) {
    if(N != 0)
      dropMaskX_ = graph->dropoutMask(dropout_, {1, N});
    dropMaskS_ = graph->dropoutMask(dropout_, {1, S});
  }
  if(layerNorm_) {
    if(N != 0)
      gamma1_ = graph->param(prefix_ + "_gamma1", {1, 4 * S}, inits::fromValue(1.f));
    gamma2_ = graph->param(prefix_ + "_gamma2", {1, 4 * S}, inits::fromValue(1.f));
  }
}

std::vector<NodePtr> FastLSTM::applyInput(std::vector<NodePtr> inputs) {
  if(inputs.empty())
    return {};
  // A cell built with "dimInput" 0 has no input weights to multiply with.
  ABORT_IF(!W_, "Cell {} has no input but was given {} inputs", opt<std::string>("prefix"), inputs.size());
  NodePtr x = joinInputs(inputs);
  if(dropMaskX_)
    x = multiply(x, dropMaskX_);
  NodePtr xW = dot(x, W_);
  if(layerNorm_)
    xW = layerNorm(xW, gamma1_, NodePtr(), kCellNormEps);
  return {xW};
}

NodePtr FastLSTM::zeroInput(const NodePtr& sU) {
  return cachedZero(fakeInput_, sU);
}

State FastLSTM::applyState(std::vector<NodePtr> xWs, State state, NodePtr mask) {
  NodePtr sU = stateProjection(state, dropMaskS_, U_, layerNorm_ ? gamma2_ : NodePtr());
  NodePtr xW = xWs.empty() ? zeroInput(sU) : xWs[0];
  // The cell must come first, since the output node takes the new c. The mask goes to the cell
  // node alone.
  NodePtr c = lstmCellOps(childrenWithMask({state.cell, xW, sU, b_}, mask));
  NodePtr h = lstmOutputOps({c, xW, sU, b_});
  return {h, c};
}

State FastLSTM::apply(std::vector<NodePtr> inputs, State state, NodePtr mask) {
  return applyState(applyInput(std::move(inputs)), std::move(state), std::move(mask));
}

template <class Base>
Multiplicative<Base>::Multiplicative(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : Base(graph, std::move(options)) {
  // Reads through the base class, because options was moved from above; this-> and template are
  // required as the base depends on a template parameter.
  const int N = this->template opt<int>("dimInput");
  const int S = this->template opt<int>("dimState");
  const auto prefix = this->template opt<std::string>("prefix");
  Um_ = graph->param(prefix + "_Um", {S, S}, inits::glorotUniform());
  Wm_ = graph->param(prefix + "_Wm", {N, S}, inits::glorotUniform());
  bm_ = graph->param(prefix + "_bm", {1, S}, inits::fromValue(0.f));
  bwm_ = graph->param(prefix + "_bwm", {1, S}, inits::fromValue(0.f));
  if(this->layerNorm_) {
    gamma1m_ = graph->param(prefix + "_gamma1m", {1, S}, inits::fromValue(1.f));
    gamma2m_ = graph->param(prefix + "_gamma2m", {1, S}, inits::fromValue(1.f));
  }
}

template <class Base>
std::vector<NodePtr> Multiplicative<Base>::applyInput(std::vector<NodePtr> inputs) {
  ABORT_IF(inputs.empty(), "Multiplicative LSTM expects input");
  NodePtr x = joinInputs(inputs);
  auto xs = Base::applyInput({x});
  // The multiplicative products take no dropout.
  NodePtr xWm = affine(x, Wm_, bwm_);
  if(this->layerNorm_)
    xWm = layerNorm(xWm, gamma1m_, NodePtr(), kCellNormEps);
  // Goes last, where applyState takes it off again, leaving the base the list it made itself.
  xs.push_back(xWm);
  return xs;
}

template <class Base>
State Multiplicative<Base>::applyState(std::vector<NodePtr> xWs, State state, NodePtr mask) {
  NodePtr xWm = xWs.back();
  xWs.pop_back();
  NodePtr sUm = affine(state.output, Um_, bm_);
  if(this->layerNorm_)
    sUm = layerNorm(sUm, gamma2m_, NodePtr(), kCellNormEps);
  // The elementwise product of projected input and projected state stands in for the previous
  // output, so the base's transition depends on the input. With a GRU base the fused node also
  // interpolates with m, while state.cell is passed on unchanged.
  NodePtr m = multiply(xWm, sUm);
  return Base::applyState(std::move(xWs), State{m, state.cell}, std::move(mask));
}

// The template bodies are in this source, so other sources can link just these two forms; a
// further base class needs a line here.
template class Multiplicative<GRU>;
template class Multiplicative<FastLSTM>;

StackedCell::StackedCell(std::shared_ptr<ExpressionGraph> /*graph*/, std::shared_ptr<Options> options)
    : Cell(std::move(options)) {}

// Reaches extra inputs such as GlobalAttention as well, whose kept contexts would otherwise run on
// into the next sequence.
void StackedCell::clear() {
  for(auto& s : stack_)
    s->clear();
}

std::shared_ptr<Cell> StackedCell::firstCell() const {
  // Null both for an empty stack and for a first entry that is no Cell; the callers below abort on
  // either.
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

// Projects for the first cell alone; later cells take inputs that depend on the state reached
// within the step, so applyState projects those.
std::vector<NodePtr> StackedCell::applyInput(std::vector<NodePtr> inputs) {
  auto first = firstCell();
  ABORT_IF(!first, "First stackable should be of type Cell");
  return first->applyInput(std::move(inputs));
}

State StackedCell::applyState(std::vector<NodePtr> xWs, State state, NodePtr mask) {
  auto first = firstCell();
  ABORT_IF(!first, "First stackable should be of type Cell");
  State hidden = first->applyState(std::move(xWs), std::move(state), mask);
  // In a stack of cell, attention, cell, the first cell's state goes to the attention, whose
  // context waits in lastInputs_; the second cell then takes that context as its input and the
  // first cell's result as its previous state. A cell that directly follows another gets an empty
  // list and so runs on the state alone.
  for(std::size_t i = 1; i < stack_.size(); ++i) {
    if(auto cell = stack_[i]->as<Cell>()) {
      hidden = cell->applyState(cell->applyInput(lastInputs_), hidden, mask);
      // Without this the same inputs would be fed to the next cell as well.
      lastInputs_.clear();
    } else {
      lastInputs_.push_back(stack_[i]->as<CellInput>()->apply(hidden));
    }
  }
  return hidden;
}

}  // namespace tavrin::rnn
