#pragma once

#include <memory>

#include "tavrin/layers/generic.h"

namespace tavrin {

class FactoredVocab;
class LSH;

namespace mlp {

/// The last layer of a decoder: projects hidden states onto the target vocabulary, or onto the
/// batch's shortlist, in float or with 8-bit or 16-bit integer weights. Parameters are made on
/// the first apply; shortlisted weights once per shortlist. Used by the graph's thread only.
class Output : public LayerBase, public IUnaryLogitLayer, public IHasShortList {
public:
  /// Reads "output-omit-bias"; everything else is read on the first apply.
  Output(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  ~Output() override;

  /// Uses the parameter (for example the target embeddings) as the transposed output weight.
  /// Settable until the weight exists; fatal to change afterwards. An empty handle unties.
  void tieTransposed(NodePtr tied);

  /// Installs the batch's shortlist; the same one again does nothing, another is fatal before
  /// clear(). A null handle leaves the layer without a shortlist.
  void setShortlist(std::shared_ptr<data::Shortlist> shortlist) override;
  /// Forgets the shortlist and the weights built for it; weights and tie stay.
  void clear() override;

  using IUnaryLogitLayer::applyAsLogits;
  /// The scores of the input [B... x D]: [B... x classes], or [B... x k] for a shortlist of k.
  Logits applyAsLogits(NodePtr input) override;

private:
  void lazyConstruct(int inputDim);
  /// The shortlisted weight and bias, on the float or an integer path.
  void buildShortlistedWeights();
  NodePtr project(NodePtr x, NodePtr W, NodePtr b) const;
  /// The plain projection, or through the LSH search when one is configured.
  NodePtr projectFirstGroup(NodePtr x, NodePtr W, NodePtr b) const;
  /// One score block per factor group, conditioned on the lemma as "lemma-dim-emb" selects.
  Logits applyFactored(NodePtr input);
  /// After the lemma scores: sets the lemma probabilities or expected lemma embedding, or adds
  /// the lemma's re-embedding to x, by mode.
  void lemmaStep(int mode, NodePtr lemmaScores, NodePtr lemmaWeight, NodePtr& x, NodePtr& lemmaProbs,
                 NodePtr& expectedLemma);
  /// The scores of group g plus a learned bias per lemma, weighted by the lemma probabilities.
  NodePtr lemmaBias(NodePtr lemmaProbs, NodePtr scores, std::size_t g);
  /// The hidden state for group g, mixed with the expected lemma embedding through a gate.
  NodePtr lemmaGate(NodePtr input, NodePtr expectedLemma, std::size_t g);

  NodePtr weight_;
  NodePtr bias_;
  NodePtr lemmaEmbedding_;
  bool legacyUntransposed_ = false;
  bool useBias_;
  NodePtr shortWeight_;
  NodePtr shortBias_;
  NodePtr shortLemmaEmbedding_;
  std::shared_ptr<FactoredVocab> outputVocab_;
  NodePtr tiedWeight_;
  std::shared_ptr<data::Shortlist> currentShortlist_;
  std::shared_ptr<LSH> lshIndex_;
};

}  // namespace mlp
}  // namespace tavrin
