/*
 * Looks up word vectors in a trainable or fixed matrix and shapes them for a batch, together with
 * its mask. The plain path selects one matrix row per word, while a factored vocabulary builds
 * each word from several rows through a sparse product. The second class computes vectors by
 * attention instead: a word's query is scored against all keys, and the resulting weights mix a
 * shared table that is added to the word's own vector. Its parameters live in a vector that is
 * read by position.
 */
#include "tavrin/layers/embedding.h"

#include <cmath>
#include <mutex>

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
  // The configured size holds only for a plain vocabulary; a factored one replaces it below,
  // before the matrix and any file initialiser use it.
  int rows = opt<int>("dimVocab");
  const int dimEmb = opt<int>("dimEmb");
  const bool fixed = opt<bool>("fixed", false);
  const auto vocab = opt<std::string>("vocab", "");

  // Null for every vocabulary that is not factored; a factored one has a row per factor unit.
  factoredVocabulary_ = createFactoredVocab(vocab);
  if(factoredVocabulary_) {
    rows = static_cast<int>(factoredVocabulary_->factorVocabSize());
    // The flag is shared by all instances in the process, so the message appears once however many
    // embeddings are built, even from several threads.
    static std::once_flag logged;
    std::call_once(logged, [] { LOG(info, "[embedding] Factored embeddings enabled"); });
  }

  // Within +-sqrt(3 / dimEmb), whatever the number of rows.
  auto init = inits::glorotUniform(false, true, 1.0f);
  // A non-empty file name replaces the uniform start, whose bound would be 0.1 for dimEmb 300.
  if(options_->has("embFile")) {
    const auto file = opt<std::string>("embFile");
    if(!file.empty())
      init = inits::fromWord2vec(file, rows, dimEmb, opt<bool>("normalization", false));
  }
  embeddingMatrix_ = graph_->param(name, {rows, dimEmb}, init, graph_->getDefaultElementType(), fixed, false);
}

Embedding::~Embedding() = default;

// The shape must hold words.size() times dimEmb values, since both paths end by reshaping one row
// per word. Dropout differs: the factored path drops units before summing, the plain one drops
// word positions after the lookup.
NodePtr Embedding::apply(const Words& words, const Shape& shape) {
  if(factoredVocabulary_)
    return reshape(multiRows(words, opt<float>("dropout", 0.0f)), shape);
  std::vector<WordIndex> indices;
  indices.reserve(words.size());
  for(const Word& word : words)
    indices.push_back(word.toWordIndex());
  auto graph = embeddingMatrix_->graph();
  NodePtr idx = graph->indices(indices);
  // Only this path marks the index node as the step's words; applyIndices passes its node on
  // unmarked.
  graph->markStepInput(idx, StepInput::words);
  return rowsOf(idx, shape);
}

std::pair<NodePtr, NodePtr> Embedding::apply(std::shared_ptr<data::SubBatch> subBatch) {
  const int size = static_cast<int>(subBatch->sentences());
  const int width = static_cast<int>(subBatch->width());
  const int dimEmb = embeddingMatrix_->shape()[-1];

  // Two sentences of width 5 give 10 ids and a {5, 2, dimEmb} result, so id k belongs to position
  // k / 2 and sentence k % 2. The {5, 2, 1} mask follows the same order and broadcasts over the
  // components.
  NodePtr embeddings = apply(subBatch->wordIds(), {width, size, dimEmb});
  auto graph = embeddingMatrix_->graph();
  NodePtr mask = graph->constant({width, size, 1}, inits::fromVector(subBatch->mask()), graph->getDefaultElementType());
  mask->setName("data_" + std::to_string(0) + "_mask");  // 0 on every stream
  return {embeddings, mask};
}

// With a factored vocabulary the matrix rows are factor units, so a word index would select an
// unrelated row.
NodePtr Embedding::applyIndices(const std::vector<WordIndex>& indices, const Shape& shape) {
  ABORT_IF(factoredVocabulary_, "Embedding: applyIndices must not be used with a factored vocabulary");
  return rowsOf(embeddingMatrix_->graph()->indices(indices), shape);
}

NodePtr Embedding::rowsOf(NodePtr idx, const Shape& shape) {
  idx->setName("data_" + std::to_string(0));
  NodePtr selected = index_select(embeddingMatrix_, 0, idx);
  selected = reshape(selected, shape);
  // One mask value per word position, shared by every sentence and component.
  const float dropProb = opt<float>("dropout", 0.0f);
  // Word positions must be the third axis from the end: for {5, 2, 512} the mask is {5, 1, 1}, and
  // a dropped position is zeroed in both sentences.
  return dropout(selected, dropProb, {selected->shape()[-3], 1, 1});
}

NodePtr Embedding::multiRows(const Words& words, float dropProb) const {
  std::vector<WordIndex> indices;
  indices.reserve(words.size());
  for(const Word& word : words)
    indices.push_back(word.toWordIndex());
  // Builds a sparse matrix with a row per word and a column per factor unit. Offsets hold one
  // entry more than there are words, so 3 words give 4 offsets; the check ties the column count to
  // the embedding rows before the product.
  const auto rows = factoredVocabulary_->csr_rows(indices);
  ABORT_IF(rows.shape != Shape({static_cast<int>(rows.offsets.size()) - 1, embeddingMatrix_->shape()[0]}),
           "shape mismatch??");
  auto graph = embeddingMatrix_->graph();
  NodePtr weights =
      graph->constant({static_cast<int>(rows.values.size())}, inits::fromVector(rows.values), ElementType::float32);
  NodePtr columns =
      graph->constant({static_cast<int>(rows.indices.size())}, inits::fromVector(rows.indices), ElementType::uint32);
  NodePtr offsets =
      graph->constant({static_cast<int>(rows.offsets.size())}, inits::fromVector(rows.offsets), ElementType::uint32);
  // Factor units are dropped one by one, each as a whole embedding row.
  weights = dropout(weights, dropProb, weights->shape());
  // Each output row is the weighted sum of its units' embedding rows: units 4 and 9 with weight 1
  // give row 4 plus row 9.
  return csr_dot(rows.shape, weights, columns, offsets, embeddingMatrix_);
}

ULREmbedding::ULREmbedding(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : LayerBase(std::move(graph), std::move(options)), inferenceMode_(opt<bool>("inference")) {
  const int dimKeys = opt<int>("dimTgtVoc");
  const int dimQueries = opt<int>("dimSrcVoc");
  const int dimEmb = opt<int>("dimEmb");
  const int dimUlrEmb = opt<int>("dimUlrEmb");
  const auto queryFile = opt<std::string>("ulrQueryFile");
  const auto keysFile = opt<std::string>("ulrKeysFile");
  const bool trainTransform = opt<bool>("ulrTrainTransform", false);
  // Leaves the parameter list empty, so construction succeeds and the first apply on a batch is
  // fatal.
  if(queryFile.empty() || keysFile.empty())
    return;

  const auto type = graph_->getDefaultElementType();
  // The order of these six insertions is a contract with apply, which reads them by index. Queries
  // and keys come from files and stay fixed, while the two embedding tables are trained.
  ulrParameters_.push_back(graph_->param("ulr_query", {dimQueries, dimUlrEmb},
                                         inits::fromWord2vec(queryFile, dimQueries, dimUlrEmb, false), type, true,
                                         false));
  ulrParameters_.push_back(graph_->param("ulr_keys", {dimKeys, dimUlrEmb},
                                         inits::fromWord2vec(keysFile, dimKeys, dimUlrEmb, false), type, true, false));
  ulrParameters_.push_back(
      graph_->param("ulr_embed", {dimKeys, dimEmb}, inits::glorotUniform(false, false, 1.f), type, false, false));
  ulrParameters_.push_back(graph_->param("ulr_src_embed", {dimQueries, dimEmb}, inits::glorotUniform(false, false, 1.f),
                                         type, false, false));
  // Untrained, the transform is a fixed identity, so the queries meet the keys unchanged.
  auto transformInit = trainTransform ? inits::glorotUniform(false, false, 1.f) : inits::eye(1.f);
  ulrParameters_.push_back(
      graph_->param("ulr_transform", {dimUlrEmb, dimUlrEmb}, transformInit, type, !trainTransform, false));
  // Fixed at 1 for every source word, so the mixed vector is added at full weight.
  ulrParameters_.push_back(graph_->param("ulr_shared", {dimQueries, 1}, inits::fromValue(1.f), type, true, false));
}

ULREmbedding::~ULREmbedding() = default;

std::pair<NodePtr, NodePtr> ULREmbedding::apply(std::shared_ptr<data::SubBatch> subBatch) {
  // Without both vector files there is nothing to attend over.
  ABORT_IF(ulrParameters_.size() != 6, "ULR embeddings need both {} and {}", "ulr-query-vectors", "ulr-keys-vectors");
  const NodePtr& queries = ulrParameters_[0];
  const NodePtr& keys = ulrParameters_[1];
  const NodePtr& universal = ulrParameters_[2];
  const NodePtr& sourceEmbed = ulrParameters_[3];
  const NodePtr& transform = ulrParameters_[4];
  const NodePtr& shared = ulrParameters_[5];

  const int size = static_cast<int>(subBatch->sentences());
  const int width = static_cast<int>(subBatch->width());
  const int dimEmb = universal->shape()[-1];

  std::vector<WordIndex> idx;
  idx.reserve(subBatch->wordIds().size());
  for(const Word& word : subBatch->wordIds())
    idx.push_back(word.toWordIndex());
  // All three lookups use the same indices, so row i of each belongs to word i.
  NodePtr q = index_select(queries, 0, idx);
  NodePtr own = index_select(sourceEmbed, 0, idx);
  NodePtr alpha = index_select(shared, 0, idx);

  NodePtr t = dot(q, transform, false, false, 1.f);
  // Keeps the scores from growing with the query length: 256 components give a factor of 1/16.
  const float scale = 1.f / std::sqrt(static_cast<float>(q->shape()[-1]));
  if(scale != 1.f)
    t = multiplyScalar(t, scale);
  NodePtr z = dot(t, keys, false, true, 1.f);
  // Dropout hits single word-key scores before the softmax, so the weights are still normalised
  // afterwards.
  if(!inferenceMode_)
    z = dropout(z, opt<float>("ulr-dropout", 0.f), z->shape());
  // A temperature of 0.5 doubles the scores and sharpens the weights; above 1 it flattens them. It
  // must not be 0, as it is a divisor.
  const float inverseTemperature = 1.f / opt<float>("ulr-softmax-temperature", 1.f);
  if(inverseTemperature != 1.f)
    z = multiplyScalar(z, inverseTemperature);
  NodePtr w = softmax(z);
  NodePtr mixed = dot(w, universal, false, false, 1.f);
  // The shared factor has one column, so it scales a word's whole mixed vector before the word's
  // own vector is added.
  NodePtr m = add(own, multiply(alpha, mixed));

  NodePtr embeddings = reshape(m, {width, size, dimEmb});
  auto graph = queries->graph();
  NodePtr mask = graph->constant({width, size, 1}, inits::fromVector(subBatch->mask()), graph->getDefaultElementType());
  // Drops whole word positions across all sentences, and only outside inference mode.
  if(!inferenceMode_)
    embeddings = dropout(embeddings, opt<float>("dropout-embeddings", 0.f), {embeddings->shape()[-3], 1, 1});
  return {embeddings, mask};
}

NodePtr ULREmbedding::apply(const Words& words, const Shape& shape) {
  std::vector<WordIndex> indices;
  indices.reserve(words.size());
  for(const Word& word : words)
    indices.push_back(word.toWordIndex());
  return applyIndices(indices, shape);
}

NodePtr ULREmbedding::applyIndices(const std::vector<WordIndex>& /*indices*/, const Shape& /*shape*/) {
  ABORT("not implemented");
}

}  // namespace tavrin
