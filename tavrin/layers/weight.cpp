/*
 * Wraps the flat list of label weights a batch carries as a four-axis graph constant, after
 * checking its length against the batch's size.
 */
#include "tavrin/layers/weight.h"

#include "tavrin/common/logging.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node_initializers.h"

namespace tavrin {

NodePtr DataWeighting::getWeights(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch) {
  const std::vector<float>& weights = batch->getDataWeights();
  ABORT_IF(weights.empty(), "Vector of weights is unexpectedly empty!");
  const int dimBatch = static_cast<int>(batch->sentenceCount());
  // The width comes from the last sub-batch, the target side. With 3 sentences of up to 5 words,
  // sentence level needs 3 weights, any other level 15.
  const int dimWords = weightingLevel_ == "sentence" ? 1 : static_cast<int>(batch->back()->width());
  const std::size_t expected = static_cast<std::size_t>(dimWords) * static_cast<std::size_t>(dimBatch);
  ABORT_IF(weights.size() != expected, "Number of sentence/word-level weights ({}) does not match tensor size ({})",
           weights.size(), expected);
  return graph->constant({1, dimWords, dimBatch, 1}, inits::fromVector(weights), graph->getDefaultElementType());
}

}  // namespace tavrin
