/*
 * Reduces the word vectors of encoders to one vector per sentence and, where asked, compares such
 * vectors between encoders. The model runs its encoders over a batch, collects their states in the
 * order they were added, and passes them to its single pooler, whose expressions are the result.
 * That order carries meaning for similarity: the first two states are the true pair and later ones
 * are wrong candidates. Loading, mapping and saving go to the graph, with the model configuration
 * stored beside the weights. Requests for scores are fatal.
 */
#include "tavrin/models/pooler.h"

#include <atomic>

#include <yaml-cpp/yaml.h>

#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/models/classifier.h"
#include "tavrin/models/encoder_decoder.h"

namespace tavrin {

namespace {

// Padding is pushed far below any real value, so the maximum is always a real word's.
NodePtr maskedMax(NodePtr context, NodePtr mask) {
  // A real word has mask 1 and gives x * 1 + 0 * -9999 = x; padding has mask 0 and gives 0 - 9999
  // = -9999. Multiplying by the mask alone would leave padding at 0, which would beat words whose
  // values are negative.
  NodePtr masked = add(multiply(context, mask), multiplyScalar(scalarMinus(1.f, mask), -9999.f));
  // Axis -3 counts the words, with batch at -2 and width at -1.
  return max(masked, -3);
}

// The vector length per sentence of [.., batch, width], as [batch, 1].
NodePtr norm(NodePtr x) {
  // For batch 2 and width 3 the rows become [2, 1, 3]; the product of each row with itself is [2,
  // 1, 1], and its root is reshaped to [2, 1]. The reshape requires the axes before the batch to
  // have size 1, so pooling must come first.
  const int dimModel = x->shape()[-1];
  const int dimBatch = x->shape()[-2];
  x = reshape(x, {dimBatch, 1, dimModel});
  return reshape(sqrt(bdot(x, x, false, true, 1.f), 0.f), {dimBatch, 1});
}

// Shared by all poolers of the process. The exchange returns the old value, so just one caller
// sees false and logs, even with several threads.
std::atomic<bool> loggedSampling{false};
std::atomic<bool> loggedProvided{false};

}  // namespace

PoolerBase::PoolerBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : LayerBase(std::move(graph), std::move(options)),
      prefix_(opt<std::string>("prefix", "pooler")),
      inference_(opt<bool>("inference", true)),
      batchIndex_(opt<std::size_t>("index", 1)) {}

std::vector<NodePtr> MaxPooler::apply(std::shared_ptr<ExpressionGraph> /*graph*/,
                                      std::shared_ptr<data::CorpusBatch> /*batch*/,
                                      const std::vector<std::shared_ptr<EncoderState>>& encoderStates) {
  ABORT_IF(encoderStates.size() != 1, "Pooler expects exactly one encoder state");
  return {maskedMax(encoderStates[0]->getContext(), encoderStates[0]->getMask())};
}

std::vector<NodePtr> SlicePooler::apply(std::shared_ptr<ExpressionGraph> /*graph*/,
                                        std::shared_ptr<data::CorpusBatch> /*batch*/,
                                        const std::vector<std::shared_ptr<EncoderState>>& encoderStates) {
  ABORT_IF(encoderStates.size() != 1, "Pooler expects exactly one encoder state");
  // A sentence whose first position is masked out yields a zero vector.
  NodePtr masked = multiply(encoderStates[0]->getContext(), encoderStates[0]->getMask());
  // The range 0 to 1 keeps the word axis with size 1, so the shape matches that of MaxPooler.
  return {slice(masked, -3, Slice(0, 1, 1))};
}

// Pools each state, then takes one of three paths: ranking against the other sentences of the
// batch, ranking against supplied candidates, or a plain similarity. Ranking returns three
// expressions: the true-pair scores, the wrong scores seen from the first input, and those seen
// from the second.
std::vector<NodePtr> SimPooler::apply(std::shared_ptr<ExpressionGraph> /*graph*/,
                                      std::shared_ptr<data::CorpusBatch> /*batch*/,
                                      const std::vector<std::shared_ptr<EncoderState>>& encoderStates) {
  ABORT_IF(encoderStates.size() < 2, "SimPooler expects at least two encoder states not {}", encoderStates.size());

  std::vector<NodePtr> vectors;
  for(const auto& state : encoderStates) {
    NodePtr context = state->getContext();
    NodePtr mask = state->getMask();
    // "type" holds the pooler's own name by now, so the kind of encoder has to come from
    // "original-type".
    const auto type = opt<std::string>("original-type");
    if(type == "laser" || type == "laser-sim")
      vectors.push_back(maskedMax(context, mask));
    else if(type == "transformer")
      vectors.push_back(slice(context, -3, Slice(0, 1, 1)));
    else
      ABORT("Don't know what type of pooler to use for model type {}", type);
  }

  if(options_->hasAndNotEmpty("train-embedder-rank")) {
    // With only a pair per line, the other lines of the batch serve as wrong partners.
    if(vectors.size() == 2) {
      if(!loggedSampling.exchange(true))
        LOG(info, "Sampling negative examples from batch");
      const int dimModel = vectors[0]->shape()[-1];
      const int dimBatch = vectors[0]->shape()[-2];
      NodePtr src = reshape(vectors[0], {dimBatch, dimModel});
      NodePtr trg = reshape(vectors[1], {dimBatch, dimModel});
      // Entry (i, j) scores sentence i of the first input against sentence j of the second. With 3
      // sentences this is a 3 by 3 table whose diagonal holds the true pairs.
      NodePtr similarities = dot(src, trg, false, true, 1.f);
      NodePtr identity = similarities->graph()->constant({dimBatch, dimBatch}, inits::eye(1.f));
      NodePtr positives = sum(multiply(similarities, identity), -1);
      // True pairs are set to 0 rather than removed, so each row keeps as many columns as the
      // batch has sentences. The transpose gives the same scores from the second input's side.
      NodePtr negatives = multiply(similarities, scalarMinus(1.f, identity));
      return {positives, negatives, transpose(negatives)};
    }
    if(!loggedProvided.exchange(true))
      LOG(info, "Using provided {} negative examples", vectors.size() - 2);
    NodePtr positives = scalarProduct(vectors[0], vectors[1], -1);
    std::vector<NodePtr> fromFirst, fromSecond;
    // Inputs from 2 on are wrong candidates for both sides: with 5 vectors, k runs from 2 to 4 and
    // each side gets three columns. These are plain dot products, not divided by vector lengths.
    for(std::size_t k = 2; k < vectors.size(); ++k) {
      fromFirst.push_back(scalarProduct(vectors[0], vectors[k], -1));
      fromSecond.push_back(scalarProduct(vectors[1], vectors[k], -1));
    }
    return {positives, concatenate(fromFirst, -1), concatenate(fromSecond, -1)};
  }

  ABORT_IF(vectors.size() != 2, "We are expecting two inputs for similarity computation");
  // The dot product over both lengths lies in [-1, 1]; the maximum below lifts negative values to
  // 0, so -0.3 becomes 0 and 0.8 stays.
  NodePtr cosine = divide(scalarProduct(vectors[0], vectors[1], -1), multiply(norm(vectors[0]), norm(vectors[1])));
  NodePtr zero = cosine->graph()->constant({1}, inits::fromValue(0.f));
  return {maximum(cosine, zero)};
}

Logits EncoderPoolerBase::build(std::shared_ptr<ExpressionGraph> /*graph*/, std::shared_ptr<data::Batch> /*batch*/,
                                bool /*clearGraph*/) {
  ABORT("Poolers cannot produce Logits");
}

Logits EncoderPoolerBase::build(std::shared_ptr<ExpressionGraph> /*graph*/,
                                std::shared_ptr<data::CorpusBatch> /*batch*/, bool /*clearGraph*/) {
  ABORT("Poolers cannot produce Logits");
}

EncoderPooler::EncoderPooler(std::shared_ptr<Options> options)
    : options_(std::move(options)),
      prefix_(options_->get<std::string>("prefix", "")),
      inference_(options_->get<bool>("inference", false)) {
  // The encoder-decoder's keys without the one only an output layer reads.
  modelFeatures_ = modelFeatureKeys();
  modelFeatures_.erase("output-omit-bias");
}

EncoderPooler::~EncoderPooler() = default;

// Both conditions must hold: "ignore-model-config" turns the mark off even when the caller asks
// for it. load and mmap share this rule.
bool EncoderPooler::reloadMark(bool markReloaded) const {
  return markReloaded && !options_->get<bool>("ignore-model-config", false);
}

void EncoderPooler::load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded) {
  graph->load(name, reloadMark(markReloaded));
}

void EncoderPooler::mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length,
                         bool markReloaded) {
  graph->mmap(ptr, length, reloadMark(markReloaded));
}

void EncoderPooler::save(std::shared_ptr<ExpressionGraph> graph, const std::string& name,
                         bool /*saveTranslatorConfig*/) {
  LOG(info, "Saving model weights and runtime parameters to {}", name);
  graph->save(name, modelConfigText());
}

YAML::Node EncoderPooler::modelConfigNode() const {
  return modelConfigOf(*options_, modelFeatures_);
}

std::string EncoderPooler::modelConfigText() const {
  return modelConfigTextOf(*options_, modelFeatures_);
}

// Encoders and poolers are cleared along with the graph, so that they don't hold on to expressions
// of the previous batch.
void EncoderPooler::clear(std::shared_ptr<ExpressionGraph> graph) {
  graph->clear();
  for(auto& encoder : encoders_)
    encoder->clear();
  for(auto& pooler : poolers_)
    pooler->clear();
}

// With clearGraph false the new expressions are added to what the graph already holds. The pooler
// count is checked only here, so a model without a pooler can be created and loaded but not
// applied.
std::vector<NodePtr> EncoderPooler::apply(std::shared_ptr<ExpressionGraph> graph,
                                          std::shared_ptr<data::CorpusBatch> batch, bool clearGraph) {
  if(clearGraph)
    clear(graph);
  std::vector<std::shared_ptr<EncoderState>> encoderStates;
  for(auto& encoder : encoders_)
    encoderStates.push_back(encoder->build(graph, batch));
  ABORT_IF(poolers_.size() != 1, "Expected exactly one pooler");
  return poolers_[0]->apply(graph, batch, encoderStates);
}

}  // namespace tavrin
