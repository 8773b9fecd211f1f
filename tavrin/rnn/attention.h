#pragma once

#include <memory>
#include <vector>

#include "tavrin/layers/factory.h"
#include "tavrin/rnn/constructors.h"
#include "tavrin/rnn/types.h"

namespace tavrin {
class EncoderState;
class ExpressionGraph;
}  // namespace tavrin

namespace tavrin::rnn {

/// Additive attention over an encoder's output, an extra input of a decoder stack: each step
/// scores the source positions against the state reached so far and returns the weighted
/// average of the encoder output. The encoder side is projected once, at construction; the
/// contexts and weights of the current transduction are kept until clear.
class GlobalAttention : public CellInput {
public:
  /// Reads "prefix", "dimState", "dropout", "layer-normalization", "corlath-normalization".
  GlobalAttention(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options,
                  std::shared_ptr<EncoderState> encState);

  /// The context vector [beam, 1, batch, dimEnc] for the state.
  NodePtr apply(State state) override;
  /// The encoder output's width.
  int dimOutput() override;
  /// Forgets the contexts and weights of the transduction.
  void clear() override;

  /// The contexts of every step so far, joined along axis -3.
  NodePtr getContext() const;
  /// The weights of every step so far, each [beam, srcLen, batch, 1].
  const std::vector<NodePtr>& getAlignments() const { return alignments_; }

private:
  NodePtr Wa_, ba_, Ua_, va_;
  NodePtr gammaContext_, gammaState_;
  std::shared_ptr<EncoderState> encState_;
  NodePtr softmaxMask_;
  NodePtr mappedContext_;
  std::vector<NodePtr> contexts_;
  std::vector<NodePtr> alignments_;
  bool layerNorm_;
  float dropout_;
  NodePtr contextDropped_;
  NodePtr dropMaskContext_, dropMaskState_;
  NodePtr Wc_att_lns_, Wc_att_lnb_, W_comb_att_lns_, W_comb_att_lnb_;
  bool corlathNorm_;
};

/// Describes the attention over one encoder state.
class AttentionFactory : public InputFactory {
public:
  using InputFactory::InputFactory;
  ~AttentionFactory() override = default;

  /// A new attention over the state; fatal when no state was set.
  std::shared_ptr<CellInput> construct(std::shared_ptr<ExpressionGraph> graph) override;
  /// Keeps the state and returns a copy of this factory, for chaining.
  Accumulator<AttentionFactory> setState(std::shared_ptr<EncoderState> encState);

protected:
  std::shared_ptr<EncoderState> state_;
};

}  // namespace tavrin::rnn
