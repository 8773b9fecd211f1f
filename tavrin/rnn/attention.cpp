/*
 * Computes an attention context for each decoder step and builds the object that does so. The
 * constructor creates the parameters and projects the encoder output once; apply projects the
 * current state, scores the source positions, turns the scores into weights and averages the
 * encoder output with them. Each apply also appends its context and weights, which getContext and
 * getAlignments hand out until clear. AttentionFactory needs setState before construct.
 */
#include "tavrin/rnn/attention.h"

#include <string>

#include "tavrin/common/logging.h"
#include "tavrin/common/new_shared.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/models/states.h"
#include "tavrin/rnn/fused_ops.h"

namespace tavrin::rnn {

GlobalAttention::GlobalAttention(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options,
                                 std::shared_ptr<EncoderState> encState)
    : CellInput(std::move(options)), encState_(std::move(encState)) {
  NodePtr context = encState_->getContext();
  const int dimState = opt<int>("dimState");
  dropout_ = opt<float>("dropout", 0.f);
  layerNorm_ = opt<bool>("layer-normalization", false);
  corlathNorm_ = opt<bool>("corlath-normalization", false);
  const auto prefix = opt<std::string>("prefix");
  const int dimEnc = context->shape()[-1];

  Wa_ = graph->param(prefix + "_W_comb_att", {dimState, dimEnc}, inits::glorotUniform());
  Ua_ = graph->param(prefix + "_Wc_att", {dimEnc, dimEnc}, inits::glorotUniform());
  va_ = graph->param(prefix + "_U_att", {dimEnc, 1}, inits::glorotUniform());
  ba_ = graph->param(prefix + "_b_att", {1, dimEnc}, inits::fromValue(0.f));

  // Created once here, so the same masks serve every step; a null mask means no dropout.
  if(dropout_ > 0.f) {
    dropMaskContext_ = graph->dropoutMask(dropout_, {1, dimEnc});
    dropMaskState_ = graph->dropoutMask(dropout_, {1, dimState});
  }
  contextDropped_ = dropMaskContext_ ? multiply(context, dropMaskContext_) : context;

  // The two normalised forms differ in the bias: here ba_ is handed to layerNorm, while in the
  // next branch it is added before normalisation and layerNorm has a bias of its own. corlathNorm_
  // without layerNorm_ changes nothing.
  if(layerNorm_ && !corlathNorm_) {
    gammaContext_ = graph->param(prefix + "_att_gamma1", {1, dimEnc}, inits::fromValue(1.f));
    gammaState_ = graph->param(prefix + "_att_gamma2", {1, dimEnc}, inits::fromValue(1.f));
    mappedContext_ = layerNorm(dot(contextDropped_, Ua_), gammaContext_, ba_, 1e-9f);
  } else if(layerNorm_) {
    Wc_att_lns_ = graph->param(prefix + "_Wc_att_lns", {1, dimEnc}, inits::fromValue(1.f));
    Wc_att_lnb_ = graph->param(prefix + "_Wc_att_lnb", {1, dimEnc}, inits::fromValue(0.f));
    W_comb_att_lns_ = graph->param(prefix + "_W_comb_att_lns", {1, dimEnc}, inits::fromValue(1.f));
    W_comb_att_lnb_ = graph->param(prefix + "_W_comb_att_lnb", {1, dimEnc}, inits::fromValue(0.f));
    mappedContext_ = layerNorm(affine(contextDropped_, Ua_, ba_), Wc_att_lns_, Wc_att_lnb_, 1e-5f);
  } else {
    mappedContext_ = affine(contextDropped_, Ua_, ba_);
  }

  if(NodePtr mask = encState_->getMask()) {
    const Shape& shape = mask->shape();
    // Becomes [batch, srcLen], the order the last two score axes have when softmax runs.
    softmaxMask_ = transpose(reshape(mask, {shape[-3], shape[-2]}));
  }
}

NodePtr GlobalAttention::apply(State state) {
  NodePtr s = state.output;
  const int dimBatch = contextDropped_->shape()[-2];
  const int srcLen = contextDropped_->shape()[-3];
  const int dimBeam = s->shape().size() >= 4 ? s->shape()[-4] : 1;

  if(dropMaskState_)
    s = multiply(s, dropMaskState_);
  NodePtr mappedState = dot(s, Wa_);
  if(layerNorm_) {
    if(corlathNorm_)
      mappedState = layerNorm(mappedState, W_comb_att_lns_, W_comb_att_lnb_, 1e-5f);
    else
      mappedState = layerNorm(mappedState, gammaState_, NodePtr(), 1e-9f);
  }

  NodePtr scores = attOps(va_, mappedContext_, mappedState);  // [beam, 1, srcLen, batch]
  // Puts the source positions on the last axis for softmax. The swap is undone below before the
  // reshape, which then just moves the axis of size 1 and keeps the element order.
  scores = swapAxes(scores, -1, -2);
  NodePtr weights = softmaxMask_ ? softmax(scores, softmaxMask_) : softmax(scores);
  weights = reshape(swapAxes(weights, -1, -2), {dimBeam, srcLen, dimBatch, 1});

  // The sum runs over the source axis and uses the state's own attended context, not
  // contextDropped_, which served for scoring.
  NodePtr context = scalarProduct(encState_->getAttendedContext(), weights, -3);
  contexts_.push_back(context);
  alignments_.push_back(weights);
  return context;
}

int GlobalAttention::dimOutput() {
  return encState_->getContext()->shape()[-1];
}

void GlobalAttention::clear() {
  contexts_.clear();
  alignments_.clear();
}

NodePtr GlobalAttention::getContext() const {
  ABORT_IF(contexts_.empty(), "No attention context before the first step");
  // Each step has size 1 on axis -3, so three steps give [beam, 3, batch, dimEnc].
  return contexts_.size() == 1 ? contexts_[0] : concatenate(contexts_, -3);
}

std::shared_ptr<CellInput> AttentionFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  ABORT_IF(!state_, "EncoderState not set");
  return newShared<GlobalAttention>(graph, options_, state_);
}

Accumulator<AttentionFactory> AttentionFactory::setState(std::shared_ptr<EncoderState> encState) {
  // Stored before the copy is made, so the copy carries the state too.
  state_ = std::move(encState);
  return Accumulator<AttentionFactory>(*this);
}

}  // namespace tavrin::rnn
