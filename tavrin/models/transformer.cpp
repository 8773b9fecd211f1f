#include "tavrin/models/transformer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "tavrin/common/logging.h"
#include "tavrin/common/numeric_limits.h"
#include "tavrin/common/options.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/layers/constructors.h"
#include "tavrin/layers/embedding.h"
#include "tavrin/layers/output.h"
#include "tavrin/rnn/constructors.h"
#include "tavrin/rnn/rnn.h"

namespace tavrin {

namespace {

// The head split divides the width by the head count at every step: a model's stored
// configuration with heads that do not divide it is refused once, when the model is built.
void checkHeads(const Options& options) {
  if(!options.has("transformer-heads") || !options.has("dim-emb"))
    return;  // a missing option is reported where it is read
  const int heads = options.get<int>("transformer-heads");
  const int width = options.get<int>("dim-emb");
  ABORT_IF(heads < 1 || width % heads != 0,
           "Option 'transformer-heads' ({}) must be at least 1 and divide 'dim-emb' ({})", heads, width);
}

}  // namespace

template <class Base>
Transformer<Base>::Transformer(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : Base(std::move(graph), std::move(options)) {
  checkHeads(*this->options_);
}

template <class Base>
float Transformer<Base>::dropoutOf(const char* option) const {
  return this->inference_ ? 0.f : this->template opt<float>(option);
}

template <class Base>
NodePtr Transformer<Base>::preProcess(const std::string& prefix, const std::string& ops, NodePtr input,
                                      float dropProb) const {
  NodePtr output = input;
  for(char op : ops) {
    if(op == 'd') {
      if(dropProb != 0.f)
        output = dropout(output, dropProb, output->shape());
    } else if(op == 'n') {
      output = layerNormWithParams(output, prefix, "_pre");
    } else {
      ABORT("Unknown pre-processing operation '{}'", op);
    }
  }
  return output;
}

template <class Base>
NodePtr Transformer<Base>::postProcess(const std::string& prefix, const std::string& ops, NodePtr input,
                                       NodePtr prevInput, float dropProb) const {
  NodePtr output = input;
  for(char op : ops) {
    if(op == 'd') {
      if(dropProb != 0.f)
        output = dropout(output, dropProb, output->shape());
    } else if(op == 'a') {
      output = add(output, prevInput);
    } else if(op == 'h') {
      NodePtr gate = denseWithParams(prevInput, prefix, "h", input->shape()[-1]);
      output = highway(output, prevInput, gate);
    } else if(op == 'n') {
      output = layerNormWithParams(output, prefix, "");
    } else {
      ABORT("Unknown pre-processing operation '{}'", op);
    }
  }
  return output;
}

template <class Base>
std::function<NodePtr(NodePtr)> Transformer<Base>::activationByName(const std::string& name) {
  if(name == "relu")
    return [](NodePtr x) { return relu(x); };
  if(name == "swish")
    return [](NodePtr x) { return swish(x); };
  if(name == "gelu")
    return [](NodePtr x) { return gelu(x); };
  ABORT("Invalid activation name '{}'", name);
}

template <class Base>
NodePtr Transformer<Base>::LayerFFN(const std::string& prefix, NodePtr input) const {
  const int dimModel = input->shape()[-1];
  const float dropProb = dropoutOf("transformer-dropout");
  const auto opsPre = this->template opt<std::string>("transformer-preprocess");
  NodePtr output = preProcess(prefix + "_ffn", opsPre, input, dropProb);

  const int dimFfn = this->template opt<int>("transformer-dim-ffn");
  const int depthFfn = this->template opt<int>("transformer-ffn-depth");
  auto act = activationByName(this->template opt<std::string>("transformer-ffn-activation"));
  const float ffnDropProb = dropoutOf("transformer-dropout-ffn");
  ABORT_IF(depthFfn < 1, "Filter depth {} is smaller than 1", depthFfn);

  for(int i = 1; i < depthFfn; ++i)
    output = denseWithParams(output, prefix, std::to_string(i), dimFfn, act, ffnDropProb);
  output = denseWithParams(output, prefix, std::to_string(depthFfn), dimModel);

  const auto opsPost = this->template opt<std::string>("transformer-postprocess");
  return postProcess(prefix + "_ffn", opsPost, output, input, dropProb);
}

template <class Base>
NodePtr Transformer<Base>::addPositionAndTypeEmbeddings(NodePtr input, int start,
                                                        std::shared_ptr<data::CorpusBatch> /*batch*/) {
  const bool trainPositions = this->template opt<bool>("transformer-train-positions", false);
  return addPositionEncodings(input, start, trainPositions);
}

template <class Base>
NodePtr Transformer<Base>::addPositionEncodings(NodePtr input, int start, bool trainPositions) const {
  const int dimEmb = input->shape()[-1];
  const int dimWords = input->shape()[-3];
  auto graph = input->graph();

  if(trainPositions) {
    int maxLength = this->template opt<int>("max-length");
    if(NodePtr table = graph->get("Wpos"))
      maxLength = table->shape()[-2];
    auto positionLayer =
        ConstructingFactory<Embedding>("prefix", std::string("Wpos"), "dimVocab", maxLength, "dimEmb", dimEmb)
            .construct(graph);
    // Positions count from the start, so a decoding step reads the row of its own position;
    // positions past the table repeat its last row.
    std::vector<WordIndex> positions(dimWords);
    for(int i = 0; i < dimWords; ++i)
      positions[i] = static_cast<WordIndex>(std::min(start + i, maxLength - 1));
    NodePtr signal = positionLayer->applyIndices(positions, {dimWords, 1, dimEmb});
    return add(input, signal);
  }

  NodePtr scaled = dimEmb == 1 ? input : multiplyScalar(input, std::sqrt(static_cast<float>(dimEmb)));
  NodePtr signal = graph->constant({dimWords, 1, dimEmb}, inits::sinusoidalPositionEmbeddings(start));
  return add(scaled, signal);
}

template <class Base>
NodePtr Transformer<Base>::additiveAttentionMask(NodePtr mask) {
  const float lowest = NumericLimits<float>(mask->valueType()).lowest;
  const float limit = std::max(-1e8f, lowest / 2.f);
  NodePtr m = multiplyScalar(scalarMinus(1.f, mask), limit);
  const Shape& s = mask->shape();
  return reshape(m, {s[-3], 1, s[-2], s[-1]});
}

template <class Base>
NodePtr Transformer<Base>::causalMask(int length) const {
  std::vector<float> values(static_cast<std::size_t>(length) * length, 0.f);
  for(int i = 0; i < length; ++i)
    for(int j = 0; j <= i; ++j)
      values[static_cast<std::size_t>(i) * length + j] = 1.f;
  return this->graph_->constant({1, length, length}, inits::fromVector(values));
}

template <class Base>
NodePtr Transformer<Base>::swapTimeAndBatchAxes(NodePtr input) {
  return transpose(input, {0, 2, 1, 3});
}

template <class Base>
NodePtr Transformer<Base>::separateHeads(NodePtr input, int dimHeads) {
  const Shape& s = input->shape();
  const int dimModel = s[-1];
  const int dimSteps = s[-2];
  const int dimBatch = s[-3];
  const int dimBeam = s[-4];
  const int dimDepth = dimModel / dimHeads;
  NodePtr output = reshape(input, {dimBatch * dimBeam, dimSteps, dimHeads, dimDepth});
  return transpose(output, {0, 2, 1, 3});
}

template <class Base>
NodePtr Transformer<Base>::separateTimeMajorHeads(NodePtr input, int dimHeads) {
  const Shape& s = input->shape();
  const int dimModel = s[-1];
  const int dimBatch = s[-2];
  const int dimSteps = s[-3];
  ABORT_IF(s[-4] != 1, "Time-major attention memory with {} beam entries", s[-4]);
  NodePtr output = reshape(input, {dimSteps, dimBatch, dimHeads, dimModel / dimHeads});
  return transpose(output, {1, 2, 0, 3});
}

template <class Base>
NodePtr Transformer<Base>::mergeHeads(NodePtr input, int dimBeam) {
  const Shape& s = input->shape();
  const int dimDepth = s[-1];
  const int dimSteps = s[-2];
  const int dimHeads = s[-3];
  const int dimBeamBatch = s[-4];
  const int dimBatch = dimBeamBatch / dimBeam;
  NodePtr output = transpose(input, {0, 2, 1, 3});
  return reshape(output, {dimBeam, dimBatch, dimSteps, dimDepth * dimHeads});
}

template <class Base>
void Transformer<Base>::collectFirstHeadWeights(NodePtr weights, int dimBeam) {
  NodePtr head0 = slice(weights, -3, Slice(0, 1));
  const int dimBatchBeam = head0->shape()[-4];
  const int srcWords = head0->shape()[-1];
  const int trgWords = head0->shape()[-2];
  const int dimBatch = dimBatchBeam / dimBeam;
  head0 = reshape(head0, {dimBeam, dimBatch, trgWords, srcWords});
  head0 = transpose(head0, {0, 3, 1, 2});
  savedAttention_.clear();
  for(int i = 0; i < trgWords; ++i)
    savedAttention_.push_back(slice(head0, -1, Slice(i, i + 1)));
}

template <class Base>
NodePtr Transformer<Base>::scaledDotProductAttention(const std::string& /*prefix*/, NodePtr q, NodePtr k, NodePtr v,
                                                     NodePtr mask, bool saveAttentionWeights, int dimBeam) {
  const int dk = k->shape()[-1];
  const float scale = 1.f / std::sqrt(static_cast<float>(dk));
  NodePtr scores = bdot(q, k, false, true, scale);
  scores = add(scores, mask);
  NodePtr weights = softmax(scores);
  if(saveAttentionWeights)
    collectFirstHeadWeights(weights, dimBeam);
  const float dropProb = dropoutOf("transformer-dropout-attention");
  if(dropProb != 0.f)
    weights = dropout(weights, dropProb, weights->shape());
  return bdot(weights, v);
}

template <class Base>
NodePtr Transformer<Base>::beamSharedAttention(NodePtr q, NodePtr k, NodePtr v, NodePtr mask, bool saveAttentionWeights,
                                               int dimBeam) {
  const Shape& s = q->shape();  // [beam * batch, heads, 1, depth]
  const int dimHeads = s[-3];
  const int dimDepth = s[-1];
  const int dimBatch = s[-4] / dimBeam;
  // The beam's queries of one sentence and head side by side: [batch, heads, beam, depth].
  NodePtr queries = transpose(reshape(q, {dimBeam, dimBatch * dimHeads, 1, dimDepth}), {1, 0, 2, 3});
  queries = reshape(queries, {dimBatch, dimHeads, dimBeam, dimDepth});

  const float scale = 1.f / std::sqrt(static_cast<float>(k->shape()[-1]));
  NodePtr weights = softmax(add(bdot(queries, k, false, true, scale), mask));  // [batch, heads, beam, source]
  if(saveAttentionWeights) {
    // As collectFirstHeadWeights: the first head as [beam, source, batch, 1].
    NodePtr head0 = slice(weights, -3, Slice(0, 1));
    savedAttention_.clear();
    savedAttention_.push_back(transpose(head0, {2, 3, 0, 1}));
  }
  const float dropProb = dropoutOf("transformer-dropout-attention");
  if(dropProb != 0.f)
    weights = dropout(weights, dropProb, weights->shape());
  NodePtr output = transpose(bdot(weights, v), {2, 0, 1, 3});  // [beam, batch, heads, depth]
  return reshape(output, {dimBeam, dimBatch, 1, dimHeads * dimDepth});
}

template <class Base>
NodePtr Transformer<Base>::multiHeadAttention(const std::string& prefix, int dimOut, int dimHeads, NodePtr q,
                                              NodePtr keys, NodePtr values, NodePtr mask, bool cache,
                                              bool saveAttentionWeights, bool timeMajorMemory) {
  auto graph = q->graph();
  const int dimModel = q->shape()[-1];

  NodePtr Wq = graph->param(prefix + "_Wq", {dimModel, dimModel}, inits::glorotUniform());
  NodePtr bq = graph->param(prefix + "_bq", {1, dimModel}, inits::fromValue(0.f));
  NodePtr qh = separateHeads(affine(q, Wq, bq), dimHeads);

  // With a cache, the projection of the raw keys (values) is reused while their element count
  // stays the same; without one, nothing outlives the expression that reads it.
  auto project = [&](const std::string& key, const char* w, const char* b, NodePtr raw) {
    auto it = attentionCache_.find(key);
    if(cache && it != attentionCache_.end() && it->second->shape().elements() == raw->shape().elements())
      return it->second;
    NodePtr W = graph->param(prefix + w, {dimModel, dimModel}, inits::glorotUniform());
    NodePtr bias = graph->param(prefix + b, {1, dimModel}, inits::fromValue(0.f));
    NodePtr projected = affine(raw, W, bias);
    projected = timeMajorMemory ? separateTimeMajorHeads(projected, dimHeads) : separateHeads(projected, dimHeads);
    if(cache)
      attentionCache_[key] = projected;
    return projected;
  };
  NodePtr kh = project(prefix + "_keys", "_Wk", "_bk", keys);
  NodePtr vh = project(prefix + "_values", "_Wv", "_bv", values);

  const int dimBeam = q->shape()[-4];
  NodePtr output;
  if(timeMajorMemory && dimBeam > 1 && qh->shape()[-2] == 1)
    output = beamSharedAttention(qh, kh, vh, mask, saveAttentionWeights, dimBeam);
  else
    output = mergeHeads(scaledDotProductAttention(prefix, qh, kh, vh, mask, saveAttentionWeights, dimBeam), dimBeam);
  const int dimAtt = output->shape()[-1];

  const bool noProjection = this->template opt<bool>("transformer-no-projection");
  if(noProjection && dimAtt == dimOut)
    return output;
  NodePtr Wo = graph->param(prefix + "_Wo", {dimAtt, dimOut}, inits::glorotUniform());
  NodePtr bo = graph->param(prefix + "_bo", {1, dimOut}, inits::fromValue(0.f));
  return affine(output, Wo, bo);
}

template <class Base>
NodePtr Transformer<Base>::attentionSublayer(const std::string& prefix, NodePtr input, NodePtr keys, NodePtr values,
                                             NodePtr mask, int dimHeads, bool cache, bool saveAttentionWeights,
                                             bool timeMajorMemory) {
  const int dimModel = input->shape()[-1];
  const float dropProb = dropoutOf("transformer-dropout");
  const auto opsPre = this->template opt<std::string>("transformer-preprocess");
  NodePtr output = preProcess(prefix + "_Wo", opsPre, input, dropProb);
  output = multiHeadAttention(prefix, dimModel, dimHeads, output, keys, values, mask, cache, saveAttentionWeights,
                              timeMajorMemory);
  const auto opsPost = this->template opt<std::string>("transformer-postprocess");
  return postProcess(prefix + "_Wo", opsPost, output, input, dropProb);
}

template class Transformer<EncoderBase>;
template class Transformer<DecoderBase>;

// ---------------------------------------------------------------------------------------------
// Encoder

std::shared_ptr<EncoderState> EncoderTransformer::build(std::shared_ptr<ExpressionGraph> graph,
                                                        std::shared_ptr<data::CorpusBatch> batch) {
  graph_ = graph;
  return apply(batch);
}

void EncoderTransformer::clear() {
  attentionCache_.clear();
}

namespace {

// The number of positions up to the last real word of each sentence of a sub-batch.
std::vector<std::size_t> usedWidths(const data::SubBatch& sub) {
  std::vector<std::size_t> widths(sub.sentences(), 0);
  for(std::size_t k = 0; k < sub.width(); ++k)
    for(std::size_t i = 0; i < sub.sentences(); ++i)
      if(sub.mask()[sub.indexOf(i, k)] != 0.f)
        widths[i] = k + 1;
  return widths;
}

}  // namespace

std::vector<std::vector<std::size_t>> EncoderTransformer::lengthGroups(const std::vector<std::size_t>& widths) {
  std::vector<std::size_t> order(widths.size());
  for(std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return widths[a] < widths[b]; });

  // Sentences in order of width; a group grows while its padding stays within a quarter of its
  // words, so short sentences are not computed at the batch's longest width.
  std::vector<std::vector<std::size_t>> groups;
  std::size_t words = 0;
  for(std::size_t i : order) {
    const std::size_t w = widths[i];
    if(groups.empty() || 4 * (groups.back().size() + 1) * w > 5 * (words + w)) {
      groups.emplace_back();
      words = 0;
    }
    groups.back().push_back(i);
    words += w;
  }
  return groups;
}

std::shared_ptr<EncoderState> EncoderTransformer::apply(std::shared_ptr<data::CorpusBatch> batch) {
  auto subBatch = (*batch)[batchIndex_];
  const std::size_t width = subBatch->width();

  // In inference, sentences of similar width are encoded apart and their contexts padded back to
  // the batch's width: attention never reads a masked position, so each sentence's context is
  // the same, without the work on padding. A sentence without any real word attends to padding,
  // so such a batch is encoded whole.
  const std::vector<std::size_t> widths = usedWidths(*subBatch);
  std::vector<std::vector<std::size_t>> groups;
  if(inference_ && groupsByWidth() && std::find(widths.begin(), widths.end(), 0) == widths.end())
    groups = lengthGroups(widths);
  if(groups.size() <= 1)
    return encode(batch, subBatch);

  std::vector<NodePtr> contexts;
  std::vector<std::uint32_t> position(subBatch->sentences());
  std::uint32_t next = 0;
  for(const auto& group : groups) {
    std::size_t groupWidth = 0;
    for(std::size_t i : group) {
      position[i] = next++;
      groupWidth = std::max(groupWidth, widths[i]);
    }
    auto part = std::make_shared<data::SubBatch>(group.size(), groupWidth, subBatch->vocab());
    std::size_t words = 0;
    for(std::size_t r = 0; r < group.size(); ++r)
      for(std::size_t k = 0; k < groupWidth; ++k) {
        part->wordIds()[part->indexOf(r, k)] = subBatch->wordIds()[subBatch->indexOf(group[r], k)];
        part->mask()[part->indexOf(r, k)] = subBatch->mask()[subBatch->indexOf(group[r], k)];
        words += part->mask()[part->indexOf(r, k)] != 0.f;
      }
    part->setWords(words);
    std::vector<std::shared_ptr<data::SubBatch>> streams(batch->streamCount());
    for(std::size_t s = 0; s < streams.size(); ++s)
      streams[s] = s == batchIndex_ ? part : (*batch)[s];
    NodePtr context = encode(std::make_shared<data::CorpusBatch>(streams), part)->getContext();
    if(groupWidth < width) {
      const Shape& s = context->shape();
      NodePtr padding = graph_->constant({s[-4], static_cast<int>(width - groupWidth), s[-2], s[-1]},
                                         inits::fromValue(0.f), context->valueType());
      context = concatenate({context, padding}, -3);
    }
    contexts.push_back(context);
  }
  // Back to the batch's order of sentences.
  NodePtr context = index_select(concatenate(contexts, -2), -2, position);
  NodePtr mask = graph_->constant({static_cast<int>(width), static_cast<int>(subBatch->sentences()), 1},
                                  inits::fromVector(subBatch->mask()), graph_->getDefaultElementType());
  return newShared<EncoderState>(context, ensureAxes(mask, 4), batch);
}

std::shared_ptr<EncoderState> EncoderTransformer::encode(std::shared_ptr<data::CorpusBatch> batch,
                                                         std::shared_ptr<data::SubBatch> subBatch) {
  const int dimBatch = static_cast<int>(subBatch->sentences());
  const int srcLength = static_cast<int>(subBatch->width());

  auto embeddingLayer = getEmbeddingLayer(opt<bool>("ulr", false));
  auto [embeddings, batchMask] = embeddingLayer->apply(subBatch);
  embeddings = addPositionAndTypeEmbeddings(embeddings, 0, batch);

  embeddings = ensureAxes(embeddings, 4);
  NodePtr mask = ensureAxes(batchMask, 4);

  NodePtr layer = swapTimeAndBatchAxes(embeddings);
  NodePtr layerMask = swapTimeAndBatchAxes(mask);
  NodePtr prevLayer = layer;

  const auto opsEmb = opt<std::string>("transformer-postprocess-emb");
  const float dropProb = dropoutOf("transformer-dropout");
  layer = preProcess(prefix_ + "_emb", opsEmb, layer, dropProb);

  layerMask = reshape(layerMask, {1, dimBatch, 1, srcLength});
  layerMask = additiveAttentionMask(layerMask);

  const int encDepth = opt<int>("enc-depth");
  for(int i = 1; i <= encDepth; ++i) {
    const int heads = opt<int>("transformer-heads");
    const std::string layerPrefix = prefix_ + "_l" + std::to_string(i);
    layer = attentionSublayer(layerPrefix + "_self", layer, layer, layer, layerMask, heads);
    layer = LayerFFN(layerPrefix + "_ffn", layer);
    layer->markCheckpoint();
  }

  const auto opsTop = opt<std::string>("transformer-postprocess-top", "");
  layer = postProcess(prefix_ + "_top", opsTop, layer, prevLayer, dropProb);

  NodePtr context = swapTimeAndBatchAxes(layer);
  return newShared<EncoderState>(context, mask, batch);
}

// ---------------------------------------------------------------------------------------------
// Decoder

DecoderTransformer::DecoderTransformer(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : Transformer(std::move(graph), std::move(options)) {}

DecoderTransformer::~DecoderTransformer() = default;

std::shared_ptr<DecoderState> DecoderTransformer::startState(std::shared_ptr<ExpressionGraph> graph,
                                                             std::shared_ptr<data::CorpusBatch> batch,
                                                             std::vector<std::shared_ptr<EncoderState>>& encStates) {
  graph_ = graph;
  const auto autoreg = opt<std::string>("transformer-decoder-autoreg", "self-attention");
  if(autoreg == "rnn") {
    const int dimBatch = static_cast<int>(batch->sentenceCount());
    const int dim = opt<int>("dim-emb");
    NodePtr start = graph->constant({1, 1, dimBatch, dim}, inits::fromValue(0.f));
    start->setName("decoder_start_state_" + std::to_string(batchIndex_));
    rnn::States startStates(opt<std::size_t>("dec-depth"), {start, start});
    return newShared<DecoderState>(startStates, Logits(), encStates, batch);
  }
  return newShared<TransformerState>(rnn::States(), Logits(), encStates, batch);
}

void DecoderTransformer::createOutputLayerOnFirstUse() {
  if(output_)
    return;
  const auto dimVocabs = opt<std::vector<int>>("dim-vocabs");
  const auto vocabs = opt<std::vector<std::string>>("vocabs");
  ABORT_IF(batchIndex_ >= dimVocabs.size(), "Option '{}' has no entry for stream {} (it has {})", "dim-vocabs",
           batchIndex_, dimVocabs.size());
  ABORT_IF(batchIndex_ >= vocabs.size(), "Option '{}' has no entry for stream {} (it has {})", "vocabs", batchIndex_,
           vocabs.size());

  mlp::OutputFactory factory("prefix", prefix_ + "_ff_logit_out",                                  //
                             "dim", dimVocabs[batchIndex_],                                        //
                             "vocab", vocabs[batchIndex_],                                         //
                             "output-omit-bias", opt<bool>("output-omit-bias", false),             //
                             "output-approx-knn", opt<std::vector<int>>("output-approx-knn", {}),  //
                             "lemma-dim-emb", opt<int>("lemma-dim-emb", 0));
  if(opt<bool>("tied-embeddings") || opt<bool>("tied-embeddings-all")) {
    const bool shared = opt<bool>("tied-embeddings-all") || opt<bool>("tied-embeddings-src");
    factory.tieTransposed(shared ? "Wemb" : prefix_ + "_Wemb");
  }
  output_ = std::dynamic_pointer_cast<mlp::Output>(factory.construct(graph_));
  ABORT_IF(!output_, "The output factory built no output layer");
}

long DecoderTransformer::capturedLayer(std::size_t decDepth) const {
  const bool capture = opt<std::string>("guided-alignment", "none") != "none" || options_->hasAndNotEmpty("alignment");
  if(!capture)
    return -1;
  const auto layerText = opt<std::string>("transformer-guided-alignment-layer", "last");
  std::size_t chosen = decDepth - 1;
  if(layerText != "last") {
    // A checked decimal conversion: anything but a whole number is the option's own error.
    std::size_t number = 0;
    bool valid = !layerText.empty() && layerText.size() <= 19;
    for(char c : layerText)
      valid = valid && c >= '0' && c <= '9';
    if(valid)
      number = std::stoull(layerText);
    ABORT_IF(!valid, "Option 'transformer-guided-alignment-layer' must be 'last' or a layer number, not '{}'",
             layerText);
    chosen = number - 1;  // "0" wraps around and fails the check below
  }
  ABORT_IF(chosen >= decDepth, "Chosen layer for guided attention ({}) larger than number of layers ({})", chosen + 1,
           decDepth);
  return static_cast<long>(chosen);
}

std::shared_ptr<DecoderState> DecoderTransformer::step(std::shared_ptr<ExpressionGraph> graph,
                                                       std::shared_ptr<DecoderState> state) {
  ABORT_IF(graph != graph_, "An inconsistent graph parameter was passed to step()");
  createOutputLayerOnFirstUse();

  NodePtr embeddings = state->getPreviousWordEmbeddings();
  NodePtr decoderMask = state->getTargetMask();
  ABORT_IF(!embeddings, "The decoder state holds no input embeddings");
  const int dimBeam = embeddings->shape().size() > 3 ? embeddings->shape()[-4] : 1;
  const int startPos = static_cast<int>(state->getTargetPosition());

  NodePtr x = addPositionAndTypeEmbeddings(embeddings, startPos, nullptr);
  x = ensureAxes(x, 4);
  NodePtr query = swapTimeAndBatchAxes(x);
  NodePtr prevQuery = query;

  const float dropProb = dropoutOf("transformer-dropout");
  query = preProcess(prefix_ + "_emb", opt<std::string>("transformer-postprocess-emb"), query, dropProb);

  const int dimTrgWords = query->shape()[-2];
  const int dimBatch = query->shape()[-3];
  NodePtr selfMask = causalMask(dimTrgWords);
  if(decoderMask) {
    decoderMask = swapTimeAndBatchAxes(ensureAxes(decoderMask, 4));
    decoderMask = reshape(decoderMask, {1, dimBatch, 1, dimTrgWords});
    selfMask = multiply(selfMask, decoderMask);
  }

  std::vector<NodePtr> encoderContexts;
  std::vector<NodePtr> encoderMasks;
  for(auto& encoderState : state->getEncoderStates()) {
    // Time-major [1, positions, batch, width]: the projections of the keys and values split the
    // heads straight from it, so no batch-major copy is made at every step.
    NodePtr context = encoderState->getContext();
    NodePtr mask = swapTimeAndBatchAxes(ensureAxes(encoderState->getMask(), 4));
    const int srcWords = context->shape()[-3];
    const int contextBatch = context->shape()[-2];
    ABORT_IF(contextBatch != dimBatch, "Context and query batch dimension do not match {} != {}", contextBatch,
             dimBatch);
    mask = additiveAttentionMask(reshape(mask, {1, dimBatch, 1, srcWords}));
    // A single position's beam shares one mask row per sentence (see beamSharedAttention).
    if(dimBeam > 1 && dimTrgWords > 1)
      mask = concatenate(std::vector<NodePtr>(dimBeam, mask), -4);
    context->markCheckpoint();
    mask->markCheckpoint();
    encoderContexts.push_back(context);
    encoderMasks.push_back(mask);
  }

  const rnn::States& prevLayerStates = state->getLayerStates();
  rnn::States layerStates;
  const auto decDepth = opt<std::size_t>("dec-depth");
  const auto tiedLayers = opt<std::vector<std::size_t>>("transformer-tied-layers", {});
  ABORT_IF(!tiedLayers.empty() && tiedLayers.size() != decDepth,
           "Specified layer tying for {} layers, but decoder has {} layers", tiedLayers.size(), decDepth);
  ABORT_IF(!prevLayerStates.empty() && prevLayerStates.size() != decDepth,
           "The decoder state holds {} layer states for {} layers", prevLayerStates.size(), decDepth);
  const long captured = encoderContexts.empty() ? -1 : capturedLayer(decDepth);
  narrowCachedProjections(state->getEncoderStates());

  for(std::size_t i = 0; i < decDepth; ++i) {
    const std::string layerNo = std::to_string(tiedLayers.empty() ? i + 1 : tiedLayers[i]);
    const std::string layerPrefix = prefix_ + "_l" + layerNo;
    rnn::State layerState;
    rnn::State prevLayerState = prevLayerStates.empty() ? rnn::State() : prevLayerStates[i];

    const auto autoreg = opt<std::string>("transformer-decoder-autoreg", "self-attention");
    if(autoreg == "self-attention")
      query =
          selfAttentionDecoderSublayer(layerState, prevLayerState, layerPrefix + "_self", query, selfMask, startPos);
    else if(autoreg == "average-attention")
      query =
          averageAttentionDecoderSublayer(layerState, prevLayerState, layerPrefix + "_aan", query, selfMask, startPos);
    else if(autoreg == "rnn")
      query = recurrentDecoderSublayer(layerState, prevLayerState, layerPrefix + "_rnn", query);
    else
      ABORT("Unknown auto-regressive layer type in transformer decoder {}", autoreg);
    query->markCheckpoint();

    for(std::size_t j = 0; j < encoderContexts.size(); ++j) {
      const std::string attPrefix = contextAttentionPrefix(i, j);
      const bool capture = j == 0 && captured == static_cast<long>(i);
      if(opt<bool>("transformer-pool", false))
        query = contextPoolingSublayer(attPrefix, query, swapTimeAndBatchAxes(encoderContexts[j]));
      else
        query = attentionSublayer(attPrefix, query, encoderContexts[j], encoderContexts[j], encoderMasks[j],
                                  opt<int>("transformer-heads"), /*cache=*/true, capture, /*timeMajorMemory=*/true);
    }
    query->markCheckpoint();
    layerStates.push_back(layerState);

    query = LayerFFN(layerPrefix + "_ffn", query);
    query->markCheckpoint();
  }

  query =
      postProcess(prefix_ + "_top", opt<std::string>("transformer-postprocess-top", ""), query, prevQuery, dropProb);
  NodePtr decoderContext = swapTimeAndBatchAxes(query);

  if(shortlist_)
    output_->setShortlist(shortlist_);
  Logits logits = output_->applyAsLogits(decoderContext);

  std::shared_ptr<DecoderState> next;
  if(opt<std::string>("transformer-decoder-autoreg", "self-attention") == "rnn")
    next = newShared<DecoderState>(layerStates, logits, state->getEncoderStates(), state->getSourceBatch());
  else
    next = newShared<TransformerState>(layerStates, logits, state->getEncoderStates(), state->getSourceBatch());
  next->setTargetPosition(state->getTargetPosition() + 1);
  return next;
}

std::string DecoderTransformer::contextAttentionPrefix(std::size_t layer, std::size_t encoder) const {
  const auto tiedLayers = opt<std::vector<std::size_t>>("transformer-tied-layers", {});
  const std::string layerNo = std::to_string(tiedLayers.empty() ? layer + 1 : tiedLayers[layer]);
  std::string prefix = prefix_ + "_l" + layerNo + "_context";
  if(encoder > 0)
    prefix += "_enc" + std::to_string(encoder + 1);
  return prefix;
}

void DecoderTransformer::narrowCachedProjections(const std::vector<std::shared_ptr<EncoderState>>& encoderStates) {
  if(projectedContexts_.size() < encoderStates.size())
    projectedContexts_.resize(encoderStates.size());
  const auto decDepth = opt<std::size_t>("dec-depth");
  for(std::size_t j = 0; j < encoderStates.size(); ++j) {
    const NodePtr context = encoderStates[j]->getContext();
    NodePtr& projected = projectedContexts_[j];
    if(projected && projected != context) {
      // Finished sentences left the batch: the projections keep their rows, as the context did.
      // Any other context is projected again.
      const bool narrowed = encoderStates[j]->selectedFrom() == projected.get();
      std::set<std::string> keys;  // tied layers share one entry
      for(std::size_t i = 0; i < decDepth; ++i)
        for(const char* suffix : {"_keys", "_values"})
          keys.insert(contextAttentionPrefix(i, j) + suffix);
      for(const auto& key : keys) {
        auto it = attentionCache_.find(key);
        if(it == attentionCache_.end())
          continue;
        if(narrowed)
          it->second = index_select(it->second, -4, encoderStates[j]->selectedEntries());
        else
          attentionCache_.erase(it);
      }
    }
    projected = context;
  }
}

std::vector<NodePtr> DecoderTransformer::getAlignments(int /*layer*/) {
  return savedAttention_;
}

void DecoderTransformer::clear() {
  if(output_)
    output_->clear();
  attentionCache_.clear();
  projectedContexts_.clear();
  savedAttention_.clear();
  recurrentLayerCache_.clear();
}

NodePtr DecoderTransformer::selfAttentionDecoderSublayer(rnn::State& layerState, const rnn::State& prevLayerState,
                                                         const std::string& prefix, NodePtr input, NodePtr selfMask,
                                                         int startPos) {
  NodePtr mask = additiveAttentionMask(selfMask);
  NodePtr values = input;
  if(startPos > 0) {
    ABORT_IF(!prevLayerState.output, "Decoder step {} has no earlier layer state", startPos);
    values = concatenate({prevLayerState.output, input}, -2);
  }
  layerState.output = values;
  return attentionSublayer(prefix, input, values, values, mask, opt<int>("transformer-heads"));
}

NodePtr DecoderTransformer::averageAttentionDecoderSublayer(rnn::State& layerState, const rnn::State& prevLayerState,
                                                            const std::string& prefix, NodePtr input, NodePtr selfMask,
                                                            int startPos) {
  NodePtr output = input;
  if(startPos > 0) {
    ABORT_IF(!prevLayerState.output, "Decoder step {} has no earlier layer state", startPos);
    NodePtr previous =
        startPos == 1 ? prevLayerState.output : multiplyScalar(prevLayerState.output, static_cast<float>(startPos));
    output = multiplyScalar(add(previous, input), 1.f / static_cast<float>(startPos + 1));
  } else if(input->shape()[-2] > 1) {
    NodePtr weights = divide(selfMask, sum(selfMask, -1));
    output = bdot(weights, input);
  }
  layerState.output = output;
  return averageAttentionBody(prefix, input, output);
}

NodePtr DecoderTransformer::averageAttentionBody(const std::string& prefix, NodePtr x, NodePtr y) {
  const int dimModel = x->shape()[-1];
  const float dropProb = dropoutOf("transformer-dropout");
  y = preProcess(prefix + "_ffn", opt<std::string>("transformer-preprocess"), y, dropProb);
  auto act = activationByName(opt<std::string>("transformer-aan-activation"));
  const float aanDrop = dropoutOf("transformer-dropout-ffn");
  const int dimAan = opt<int>("transformer-dim-aan");
  const int depthAan = opt<int>("transformer-aan-depth");
  for(int i = 1; i < depthAan; ++i)
    y = denseWithParams(y, prefix, std::to_string(i), dimAan, act, aanDrop);
  if(y->shape()[-1] != dimModel)
    y = denseWithParams(y, prefix, std::to_string(depthAan), dimModel);
  if(!opt<bool>("transformer-aan-nogate")) {
    auto sig = [](NodePtr z) { return sigmoid(z); };
    NodePtr gi = denseWithParams(x, prefix, "i", dimModel, sig);
    NodePtr gf = denseWithParams(y, prefix, "f", dimModel, sig);
    y = add(multiply(gi, x), multiply(gf, y));
  }
  return postProcess(prefix + "_ffn", opt<std::string>("transformer-postprocess"), y, x, dropProb);
}

NodePtr DecoderTransformer::recurrentDecoderSublayer(rnn::State& layerState, const rnn::State& prevLayerState,
                                                     const std::string& prefix, NodePtr input) {
  const float dropoutRnn = dropoutOf("dropout-rnn");
  auto& rnnLayer = recurrentLayerCache_[prefix];
  if(!rnnLayer) {
    const int dimEmb = opt<int>("dim-emb");
    rnnLayer = Accumulator<rnn::RNNFactory>("type", opt<std::string>("dec-cell"),  //
                                            "prefix", prefix,                      //
                                            "dimInput", dimEmb,                    //
                                            "dimState", dimEmb,                    //
                                            "dropout", dropoutRnn,                 //
                                            "layer-normalization", opt<bool>("layer-normalization"))
                   .appendLayer(Accumulator<rnn::CellFactory>())
                   .construct(graph_);
  }
  ABORT_IF(!prevLayerState.cell, "The recurrent decoder layer {} has no earlier state", prefix);
  const float dropProb = dropoutOf("transformer-dropout");
  NodePtr output = preProcess(prefix, opt<std::string>("transformer-preprocess"), input, dropProb);
  output = rnnLayer->transduce(swapTimeAndBatchAxes(output), prevLayerState);
  layerState = rnnLayer->lastCellStates()[0];
  output = swapTimeAndBatchAxes(output);
  return postProcess(prefix + "_ffn", opt<std::string>("transformer-postprocess"), output, input, dropProb);
}

NodePtr DecoderTransformer::contextPoolingSublayer(const std::string& prefix, NodePtr input, NodePtr context) {
  const int dimOut = input->shape()[-1];
  NodePtr output = slice(context, -2, Slice(0, 1));
  const int dimIn = output->shape()[-1];
  if(!(opt<bool>("transformer-no-projection") && dimIn == dimOut)) {
    NodePtr Wo = graph_->param(prefix + "_Wo", {dimIn, dimOut}, inits::glorotUniform());
    NodePtr bo = graph_->param(prefix + "_bo", {1, dimOut}, inits::fromValue(0.f));
    output = affine(output, Wo, bo);
  }
  return postProcess(prefix + "_Wo", opt<std::string>("transformer-postprocess"), output, input, 0.f);
}

}  // namespace tavrin
