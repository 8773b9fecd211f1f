#pragma once

#include <memory>
#include <vector>

#include "tavrin/data/shortlist.h"
#include "tavrin/layers/generic.h"
#include "tavrin/models/states.h"

namespace tavrin {

/// The base of every decoder: prefix "decoder", stream 1 unless the options say otherwise; the
/// input embeddings from a target batch or from the previous step's words, and the batch's
/// shortlist. Created without a graph; each call gets the graph. Used by one thread.
class DecoderBase : public EncoderDecoderLayerBase {
public:
  DecoderBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : EncoderDecoderLayerBase(graph, options, "decoder", /*batchIndex=*/1, options->get<float>("dropout-trg", 0.0f),
                                options->get<bool>("embedding-fix-trg", false)) {}
  ~DecoderBase() override = default;

  /// The options this object reads its settings from.
  const std::shared_ptr<Options>& getOptions() const { return options_; }

  /// The state before the first target position.
  virtual std::shared_ptr<DecoderState> startState(std::shared_ptr<ExpressionGraph> graph,
                                                   std::shared_ptr<data::CorpusBatch> batch,
                                                   std::vector<std::shared_ptr<EncoderState>>& encStates) = 0;
  /// The state after the positions whose input embeddings the state holds, with their logits.
  virtual std::shared_ptr<DecoderState> step(std::shared_ptr<ExpressionGraph> graph,
                                             std::shared_ptr<DecoderState> state) = 0;
  /// Sets the target side shifted by one position (zeros first), its mask and words on the state.
  virtual void embeddingsFromBatch(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<DecoderState> state,
                                   std::shared_ptr<data::CorpusBatch> batch);
  /// Sets the embeddings of the previous step's words (one per hypothesis row; zeros first).
  virtual void embeddingsFromPreviousWords(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<DecoderState> state,
                                           const Words& words, int dimBatch, int dimBeam);
  /// Whether every input of a step that changes from one step to the next is marked on the graph
  /// (ExpressionGraph::markStepInput), so that a kept step may run again over new inputs.
  virtual bool stepsReplayable() { return false; }
  /// Attention weights kept for alignments; none here.
  virtual std::vector<NodePtr> getAlignments(int /*layer*/ = 0) { return {}; }
  virtual std::shared_ptr<data::Shortlist> getShortlist() { return shortlist_; }
  virtual void setShortlist(std::shared_ptr<data::Shortlist> shortlist) { shortlist_ = std::move(shortlist); }
  /// Forgets what was built for the last batch.
  virtual void clear() = 0;

protected:
  std::shared_ptr<data::Shortlist> shortlist_;
};

}  // namespace tavrin
