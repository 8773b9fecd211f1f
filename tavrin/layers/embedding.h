#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "tavrin/layers/generic.h"

namespace tavrin {

class FactoredVocab;

/// The word embedding layer: one matrix with a row per vocabulary entry, created (or found by
/// name) at construction. Reads only "dropout" after construction. Used by the graph's thread.
class Embedding : public LayerBase, public IEmbeddingLayer {
public:
  /// Reads "prefix", "dimVocab", "dimEmb", "fixed" and "vocab" and creates the parameter.
  Embedding(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  ~Embedding() override;

  NodePtr apply(const Words& words, const Shape& shape) override;
  /// Embeddings [width x sentences x dimEmb] and the mask "data_0_mask" [width x sentences x 1].
  std::pair<NodePtr, NodePtr> apply(std::shared_ptr<data::SubBatch> subBatch) override;
  /// The rows of the indices (index node "data_0"), reshaped, with whole positions dropped out.
  NodePtr applyIndices(const std::vector<WordIndex>& indices, const Shape& shape) override;

  /// The embedding parameter [rows x dimEmb].
  NodePtr embeddingMatrix() const { return embeddingMatrix_; }

private:
  /// Factored embeddings: per word, the sum of the rows of its lemma and factor units, each unit
  /// dropped with probability dropProb.
  NodePtr multiRows(const Words& words, float dropProb) const;
  /// applyIndices over an index node already made.
  NodePtr rowsOf(NodePtr idx, const Shape& shape);

  NodePtr embeddingMatrix_;
  std::shared_ptr<FactoredVocab> factoredVocabulary_;
};

/// The universal lexical representation layer of a source stream: a word's own row plus its share
/// of a mixture of universal embeddings, weighted by attention between fixed pre-trained query and
/// key vectors. Parameters are created at construction; dropout options are read at every apply.
class ULREmbedding : public LayerBase, public IEmbeddingLayer {
public:
  /// Creates the six parameters when both "ulrQueryFile" and "ulrKeysFile" are set, none otherwise.
  ULREmbedding(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  ~ULREmbedding() override;

  /// Fatal check: only whole sub-batches are embedded.
  NodePtr apply(const Words& words, const Shape& shape) override;
  /// Embeddings [width x sentences x dimEmb] and the mask [width x sentences x 1]; fatal check for a
  /// layer without parameters.
  std::pair<NodePtr, NodePtr> apply(std::shared_ptr<data::SubBatch> subBatch) override;
  /// Fatal check "not implemented".
  NodePtr applyIndices(const std::vector<WordIndex>& indices, const Shape& shape) override;

  /// query, keys, universal embeddings, source embeddings, transform, share (or none).
  const std::vector<NodePtr>& parameters() const { return ulrParameters_; }

private:
  std::vector<NodePtr> ulrParameters_;
  bool inferenceMode_;
};

}  // namespace tavrin
