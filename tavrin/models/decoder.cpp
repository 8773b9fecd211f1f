/*
 * Prepares the decoder's input embeddings, either for a whole target batch at once or for one
 * search step from the words just chosen. Both ways store the result on the decoder state, which
 * the decoder's step then reads.
 */
#include "tavrin/models/decoder.h"

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"

namespace tavrin {

void DecoderBase::embeddingsFromBatch(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<DecoderState> state,
                                      std::shared_ptr<data::CorpusBatch> batch) {
  graph_ = graph;
  auto subBatch = (*batch)[batchIndex_];
  auto embeddingLayer = getEmbeddingLayer();
  auto [embeddings, mask] = embeddingLayer->apply(subBatch);
  ABORT_IF(shortlist_, "How did a shortlist make it into training?");
  // Position t receives the embedding of word t-1, while the words and mask set below stay
  // unshifted as what to predict.
  NodePtr shifted = shift(embeddings, {1, 0, 0});
  state->setPreviousWordEmbeddings(shifted);
  state->setTargetMask(mask);
  state->setTargetWords(subBatch->wordIds());
}

void DecoderBase::embeddingsFromPreviousWords(std::shared_ptr<ExpressionGraph> graph,
                                              std::shared_ptr<DecoderState> state, const Words& words, int dimBatch,
                                              int dimBeam) {
  graph_ = graph;
  auto embeddingLayer = getEmbeddingLayer();
  const int dimEmb = opt<int>("dim-emb");
  NodePtr embeddings;
  if(words.empty()) {
    // At the first step there are no previous words, so the beam axis is 1 whatever dimBeam says.
    embeddings = graph_->constant({1, 1, dimBatch, dimEmb}, inits::fromValue(0.f));
  } else {
    // For example, beam 4 and batch 2 need 8 words.
    ABORT_IF(words.size() != static_cast<std::size_t>(dimBatch) * static_cast<std::size_t>(dimBeam),
             "{} previous words for beam {} times batch {}", words.size(), dimBeam, dimBatch);
    embeddings = embeddingLayer->apply(words, {dimBeam, 1, dimBatch, dimEmb});
  }
  state->setPreviousWordEmbeddings(embeddings);
}

}  // namespace tavrin
