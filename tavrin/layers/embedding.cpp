#include "tavrin/layers/embedding.h"

#include "tavrin/common/logging.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/data/factored_vocab.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"

namespace tavrin {

Embedding::Embedding(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : LayerBase(std::move(graph), std::move(options)) {
  const auto name = opt<std::string>("prefix");
  const int rows = opt<int>("dimVocab");
  const int dimEmb = opt<int>("dimEmb");
  const bool fixed = opt<bool>("fixed", false);
  const auto vocab = opt<std::string>("vocab", "");

  // The factored embedding (lemma plus factor rows) is not built yet.
  ABORT_IF(isFactoredVocabPath(vocab), "Factored vocabularies are not supported yet: {}", vocab);
  factoredVocabulary_ = createFactoredVocab(vocab);

  // Within +-sqrt(3 / dimEmb), whatever the number of rows.
  auto init = inits::glorotUniform(false, true, 1.0f);
  if(options_->has("embFile")) {
    const auto file = opt<std::string>("embFile");
    ABORT_IF(!file.empty(), "Pre-trained embedding vectors are not supported yet: {}", "embFile");
  }
  embeddingMatrix_ = graph_->param(name, {rows, dimEmb}, init, graph_->getDefaultElementType(), fixed, false);
}

Embedding::~Embedding() = default;

NodePtr Embedding::apply(const Words& words, const Shape& shape) {
  std::vector<WordIndex> indices;
  indices.reserve(words.size());
  for(const Word& word : words)
    indices.push_back(word.toWordIndex());
  return applyIndices(indices, shape);
}

std::pair<NodePtr, NodePtr> Embedding::apply(std::shared_ptr<data::SubBatch> subBatch) {
  const int size = static_cast<int>(subBatch->sentences());
  const int width = static_cast<int>(subBatch->width());
  const int dimEmb = embeddingMatrix_->shape()[-1];

  NodePtr embeddings = apply(subBatch->wordIds(), {width, size, dimEmb});
  auto graph = embeddingMatrix_->graph();
  NodePtr mask = graph->constant({width, size, 1}, inits::fromVector(subBatch->mask()), graph->getDefaultElementType());
  mask->setName("data_" + std::to_string(0) + "_mask");  // 0 on every stream
  return {embeddings, mask};
}

NodePtr Embedding::applyIndices(const std::vector<WordIndex>& indices, const Shape& shape) {
  ABORT_IF(factoredVocabulary_, "Embedding: applyIndices must not be used with a factored vocabulary");
  NodePtr idx = embeddingMatrix_->graph()->indices(indices);
  idx->setName("data_" + std::to_string(0));
  NodePtr selected = index_select(embeddingMatrix_, 0, idx);
  selected = reshape(selected, shape);
  // One mask value per word position, shared by every sentence and component.
  const float dropProb = opt<float>("dropout", 0.0f);
  return dropout(selected, dropProb, {selected->shape()[-3], 1, 1});
}

}  // namespace tavrin
