#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tavrin/data/corpus_base.h"
#include "tavrin/graph/node.h"
#include "tavrin/layers/logits.h"
#include "tavrin/rnn/types.h"

namespace tavrin {

/// What an encoder computed for a batch: its context [.., positions, batch, width], the 0/1
/// source mask [.., positions, batch, 1] and the batch. Shared handles only.
class EncoderState {
public:
  EncoderState(NodePtr context, NodePtr mask, std::shared_ptr<data::CorpusBatch> batch)
      : context_(std::move(context)), mask_(std::move(mask)), batch_(std::move(batch)) {}
  virtual ~EncoderState() = default;

  /// The encoder output.
  virtual NodePtr getContext() const { return context_; }
  /// The context attention reads: the encoder output itself.
  virtual NodePtr getAttendedContext() const { return context_; }
  /// The 0/1 source mask.
  virtual NodePtr getMask() const { return mask_; }
  /// The words of the batch's first stream.
  virtual const Words& getSourceWords() const { return batch_->front()->wordIds(); }

  /// Context and mask narrowed to the listed batch entries, in that order.
  std::shared_ptr<EncoderState> select(const std::vector<std::uint32_t>& batchIndices) const;

  /// The context this state's context was narrowed from by select (compared by identity, never
  /// read), or null; and the batch entries it kept. Lets a decoder narrow what it computed from
  /// that context instead of computing it again.
  const Chainable<TensorPtr>* selectedFrom() const { return selectedFrom_; }
  const std::vector<std::uint32_t>& selectedEntries() const { return selectedEntries_; }

private:
  NodePtr context_;
  NodePtr mask_;
  std::shared_ptr<data::CorpusBatch> batch_;
  const Chainable<TensorPtr>* selectedFrom_ = nullptr;
  std::vector<std::uint32_t> selectedEntries_;
};

/// What beam search carries from one decoding step to the next: per-layer states, the last
/// step's scores, the encoder states, the batch, the previous words' embeddings and the next
/// target position. Used by one thread.
class DecoderState {
public:
  DecoderState(const rnn::States& states, Logits logProbs, const std::vector<std::shared_ptr<EncoderState>>& encStates,
               std::shared_ptr<data::CorpusBatch> batch)
      : states_(states), logProbs_(std::move(logProbs)), encStates_(encStates), batch_(std::move(batch)) {}
  virtual ~DecoderState() = default;

  /// One state per encoder, in encoder order.
  virtual const std::vector<std::shared_ptr<EncoderState>>& getEncoderStates() const { return encStates_; }
  /// The last step's scores (a copy sharing the expressions).
  virtual Logits getLogProbs() const { return logProbs_; }
  /// Replaces the scores, as the log-probability steps do.
  virtual void setLogProbs(Logits logProbs) { logProbs_ = std::move(logProbs); }
  /// A new state for the surviving hypotheses (rows beam x batch) and batch entries.
  virtual std::shared_ptr<DecoderState> select(const std::vector<std::uint32_t>& hypIndices,
                                               const std::vector<std::uint32_t>& batchIndices, int beamSize) const;
  /// What each decoder layer keeps of earlier positions, one state per layer.
  virtual rnn::States& getLayerStates() { return states_; }
  /// The input embeddings of the next step's positions.
  virtual NodePtr getPreviousWordEmbeddings() const { return previousWordEmbeddings_; }
  virtual void setPreviousWordEmbeddings(NodePtr embeddings) { previousWordEmbeddings_ = std::move(embeddings); }
  /// The target words and mask of a whole target side (training and scoring only).
  virtual const Words& getTargetWords() const { return targetWords_; }
  virtual void setTargetWords(const Words& words) { targetWords_ = words; }
  virtual NodePtr getTargetMask() const { return targetMask_; }
  virtual void setTargetMask(NodePtr mask) { targetMask_ = std::move(mask); }
  /// The first encoder state's source words.
  virtual const Words& getSourceWords() const { return encStates_.at(0)->getSourceWords(); }
  /// A hook for beam search; does nothing here.
  virtual void adjustScores(NodePtr /*totalScores*/, std::shared_ptr<data::CorpusBatch> /*batch*/) {}

  /// The attention weights the step kept for alignments (one node per target position); empty
  /// when it kept none.
  const std::vector<NodePtr>& getAlignments() const { return alignments_; }
  void setAlignments(const std::vector<NodePtr>& alignments) { alignments_ = alignments; }

  /// The batch being decoded.
  std::shared_ptr<data::CorpusBatch> getSourceBatch() const { return batch_; }
  /// The number of target positions decoded so far: the position the next step produces.
  std::size_t getTargetPosition() const { return targetPosition_; }
  void setTargetPosition(std::size_t position) { targetPosition_ = position; }

protected:
  /// The encoder states narrowed to the batch entries (shared when nothing changes).
  std::vector<std::shared_ptr<EncoderState>> selectEncoderStates(const std::vector<std::uint32_t>& batchIndices) const;

  rnn::States states_;
  Logits logProbs_;
  std::vector<std::shared_ptr<EncoderState>> encStates_;
  std::shared_ptr<data::CorpusBatch> batch_;
  NodePtr previousWordEmbeddings_;
  NodePtr targetMask_;
  Words targetWords_;
  std::vector<NodePtr> alignments_;
  std::size_t targetPosition_ = 0;
};

/// The transformer decoder's state: its layer states are batch-major and keep every position.
class TransformerState : public DecoderState {
public:
  using DecoderState::DecoderState;
  ~TransformerState() override = default;
  /// As DecoderState::select, keeping every cached position of every layer.
  std::shared_ptr<DecoderState> select(const std::vector<std::uint32_t>& hypIndices,
                                       const std::vector<std::uint32_t>& batchIndices, int beamSize) const override;
};

/// The result of a classifier head.
class ClassifierState {
public:
  ClassifierState() = default;
  virtual ~ClassifierState() = default;
  /// The classifier's output.
  virtual NodePtr getLogProbs() const { return logProbs_; }
  virtual void setLogProbs(NodePtr logProbs) { logProbs_ = std::move(logProbs); }
  /// The target words and mask the output is judged against.
  virtual const Words& getTargetWords() const { return targetWords_; }
  virtual void setTargetWords(const Words& words) { targetWords_ = words; }
  virtual NodePtr getTargetMask() const { return targetMask_; }
  virtual void setTargetMask(NodePtr mask) { targetMask_ = std::move(mask); }

private:
  NodePtr logProbs_;
  NodePtr targetMask_;
  Words targetWords_;
};

}  // namespace tavrin
