/*
 * Builds the expression graphs of a transformer encoder and decoder, whose sublayers are wrapped
 * in operations spelled as strings of letters. Attention, feed-forward and position code is shared
 * through a template over the base class, and encoder and decoder add the loops over layers. The
 * encoder turns a batch into a context and a mask inside an EncoderState; the decoder reads these
 * at each step, together with the layer states left by the step before. startState must run before
 * step, because step refuses a graph other than the one stored there. Between steps the decoder
 * keeps parameter handles, projected encoder contexts, masks and settings, and each of these has
 * its own condition for being dropped.
 */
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
  // The order of the two tests matters: with a head count of 0 the first is already true, so the
  // remainder is not computed and no division by zero happens. Width 512 with 8 heads passes; with
  // 7 heads the remainder is 1 and construction aborts.
  ABORT_IF(heads < 1 || width % heads != 0,
           "Option 'transformer-heads' ({}) must be at least 1 and divide 'dim-emb' ({})", heads, width);
}

// Where a sublayer's parameters are kept in its ParamCache: processing around it, the attention
// projections, then two per feed-forward layer.
enum Slot : std::size_t {
  // Each weight or scale is directly followed by its bias, because the helpers receive one slot
  // and store the bias at `slot + 1`. A new entry has to keep these pairs together.
  kPreScale,
  kPreBias,
  kPostScale,
  kPostBias,
  kGateWeight,
  kGateBias,
  kQueryWeight,
  kQueryBias,
  kKeyWeight,
  kKeyBias,
  kValueWeight,
  kValueBias,
  kOutputWeight,
  kOutputBias,
  // Must stay last, since the feed-forward layers take an open number of slots from here on: layer
  // i uses kFeedForward + 2 * (i - 1) and the one after it. This value is 14, so a depth of 2
  // occupies slots 14 to 17.
  kFeedForward
};

// The parameter `lookup` gives, kept in the slot when there is a cache.
template <class Lookup>
NodePtr cachedParam(ParamCache* params, ExpressionGraph& graph, std::size_t slot, const Shape& shape,
                    Lookup&& lookup) {
  // A null cache means the lookup runs on every call, which is how the callers without a
  // ParamCache work.
  return params ? params->get(graph, slot, shape, lookup) : lookup();
}

// layerNormWithParams(x, prefix + infix, suffix); the names are built only for a lookup.
NodePtr cachedLayerNorm(NodePtr x, const std::string& prefix, const char* infix, const char* suffix,
                        ParamCache* params, std::size_t slot) {
  if(!params)
    return layerNormWithParams(x, prefix + infix, suffix);
  const int dim = x->shape()[-1];
  const auto graph = x->graph();
  const Shape shape({1, dim});
  // Scale starts at 1 and bias at 0, so newly created parameters leave the normalized values as
  // they are.
  NodePtr scale = params->get(*graph, slot, shape, [&] {
    return graph->param(prefix + infix + "_ln_scale" + suffix, shape, inits::fromValue(1.0f));
  });
  NodePtr bias = params->get(*graph, slot + 1, shape, [&] {
    return graph->param(prefix + infix + "_ln_bias" + suffix, shape, inits::fromValue(0.0f));
  });
  return layerNorm(x, scale, bias, 1e-6f);
}

// denseWithParams(x, prefix + infix, suffix(), ...), likewise.
template <class Suffix>
NodePtr cachedDense(NodePtr x, const std::string& prefix, const char* infix, Suffix&& suffix, int outDim,
                    const std::function<NodePtr(NodePtr)>& activation, float dropProb, ParamCache* params,
                    std::size_t slot) {
  if(!params)
    return denseWithParams(x, prefix + infix, suffix(), outDim, activation, dropProb);
  const auto graph = x->graph();
  // The weight maps the last axis of x to outDim: an input of width 512 and an outDim of 2048 give
  // a [512, 2048] weight and a [1, 2048] bias.
  const Shape weightShape({x->shape()[-1], outDim});
  const Shape biasShape({1, outDim});
  NodePtr W = params->get(*graph, slot, weightShape, [&] {
    return graph->param(prefix + infix + "_W" + suffix(), weightShape, inits::glorotUniform(false, false, 1.0f));
  });
  NodePtr b = params->get(*graph, slot + 1, biasShape, [&] {
    return graph->param(prefix + infix + "_b" + suffix(), biasShape, inits::fromValue(0.0f));
  });
  return denseWith(x, W, b, activation, dropProb);
}

// The processing operations of `ops` before ('n' with suffix "_pre") or after a sublayer, the
// parameters named from prefix + infix.
NodePtr processWith(const std::string& prefix, const char* infix, const std::string& ops, NodePtr input,
                    NodePtr prevInput, float dropProb, bool before, ParamCache* params) {
  // Operations run from left to right, each on the result of the one before. After a sublayer,
  // "dan" applies dropout to the output, adds the sublayer's input and normalizes the sum. An
  // empty string returns the input node unchanged.
  NodePtr output = input;
  for(char op : ops) {
    // With a probability of 0, as dropoutOf gives in inference, 'd' is accepted but adds no node.
    if(op == 'd') {
      if(dropProb != 0.f)
        output = dropout(output, dropProb, output->shape());
    } else if(op == 'n') {
      // The flag picks both the name suffix and the slot, so a sublayer that normalizes before and
      // after has two separate sets of parameters in one cache.
      output = before ? cachedLayerNorm(output, prefix, infix, "_pre", params, kPreScale)
                      : cachedLayerNorm(output, prefix, infix, "", params, kPostScale);
    } else if(!before && op == 'a') {
      output = add(output, prevInput);
    } else if(!before && op == 'h') {
      // The gate is computed from the sublayer's input, not from its output, and is as wide as the
      // output it will mix.
      NodePtr gate = cachedDense(
          prevInput, prefix, infix, [] { return std::string("h"); }, input->shape()[-1], {}, 0.f, params, kGateWeight);
      output = highway(output, prevInput, gate);
    } else {
      // Before a sublayer there is no earlier input to combine with, so 'a' and 'h' end here too,
      // like any unknown letter.
      ABORT("Unknown pre-processing operation '{}'", op);
    }
  }
  return output;
}

}  // namespace

template <class Base>
Transformer<Base>::Transformer(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : Base(std::move(graph), std::move(options)) {
  // The parameter `options` was moved into the base and may be empty by now, so the check reads
  // the member instead.
  checkHeads(*this->options_);
}

template <class Base>
float Transformer<Base>::dropoutOf(const char* option) const {
  // In inference the option is not even read. Callers that compare the result with 0 then leave
  // the dropout node out of the graph.
  return this->inference_ ? 0.f : this->template opt<float>(option);
}

// Form without infix or parameter cache, for callers that pass the complete prefix; parameters are
// looked up by name on each call. There is no previous input, so only 'd' and 'n' are accepted in
// `ops`.
template <class Base>
NodePtr Transformer<Base>::preProcess(const std::string& prefix, const std::string& ops, NodePtr input,
                                      float dropProb) const {
  return processWith(prefix, "", ops, input, NodePtr(), dropProb, /*before=*/true, nullptr);
}

// Counterpart of preProcess for after a sublayer: `prevInput` is what 'a' adds and what 'h' mixes
// in through its gate.
template <class Base>
NodePtr Transformer<Base>::postProcess(const std::string& prefix, const std::string& ops, NodePtr input,
                                       NodePtr prevInput, float dropProb) const {
  return processWith(prefix, "", ops, input, prevInput, dropProb, /*before=*/false, nullptr);
}

// The name is resolved while the graph is being built, so an unknown one aborts at the first layer
// that asks for it.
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
  return LayerFFN(prefix, input, nullptr);
}

// Runs the pre-operations, `depthFfn` dense layers and the post-operations, with the untouched
// input as the residual. For a model width of 512, an inner width of 2048 and depth 2 the widths
// go 512, 2048, 512. At depth 1 a single layer maps the model width to itself without activation.
template <class Base>
NodePtr Transformer<Base>::LayerFFN(const std::string& prefix, NodePtr input, ParamCache* params) const {
  const int dimModel = input->shape()[-1];
  const float dropProb = dropoutOf("transformer-dropout");
  const std::string& opsPre = setting(settings_.preprocess, "transformer-preprocess");
  // The infix is added to a prefix that callers already end in "_ffn", so the norm's scale is
  // named "..._ffn_ffn_ln_scale_pre" while the first dense weight is "..._ffn_W1". Shortening
  // either would look up different parameters.
  NodePtr output = processWith(prefix, "_ffn", opsPre, input, NodePtr(), dropProb, /*before=*/true, params);

  const int dimFfn = setting(settings_.dimFfn, "transformer-dim-ffn");
  const int depthFfn = setting(settings_.depthFfn, "transformer-ffn-depth");
  auto act = activationByName(setting(settings_.ffnActivation, "transformer-ffn-activation"));
  const float ffnDropProb = dropoutOf("transformer-dropout-ffn");
  // With a depth below 1 the loop would not run, and the pre-processed input would pass for the
  // sublayer's result.
  ABORT_IF(depthFfn < 1, "Filter depth {} is smaller than 1", depthFfn);

  for(int i = 1; i <= depthFfn; ++i) {
    // The last layer returns to the model width so that the residual can be added, and it gets
    // neither activation nor dropout.
    const bool last = i == depthFfn;
    output = cachedDense(
        output, prefix, "", [i] { return std::to_string(i); }, last ? dimModel : dimFfn,
        last ? std::function<NodePtr(NodePtr)>() : act, last ? 0.f : ffnDropProb, params, kFeedForward + 2 * (i - 1));
  }

  const std::string& opsPost = setting(settings_.postprocess, "transformer-postprocess");
  // The residual is `input` as it came in, before the pre-operations, so the sum carries the
  // unnormalized value on to the next sublayer.
  return processWith(prefix, "_ffn", opsPost, output, input, dropProb, /*before=*/false, params);
}

template <class Base>
NodePtr Transformer<Base>::addPositionAndTypeEmbeddings(NodePtr input, int start,
                                                        std::shared_ptr<data::CorpusBatch> /*batch*/) {
  // A model that keeps its settings reads the option only while the field is empty; any other
  // model reads it again on each call.
  if(!settings_.trainPositions || !keepsSettings_)
    settings_.trainPositions = this->template opt<bool>("transformer-train-positions", false);
  return addPositionEncodings(input, start, *settings_.trainPositions);
}

// Expects time-major input, with words on axis -3 and the embedding on axis -1. Learned positions
// are added to the input as it is, while sinusoidal ones are added after scaling it. In both cases
// the signal has a batch axis of 1 and is broadcast over the sentences.
template <class Base>
NodePtr Transformer<Base>::addPositionEncodings(NodePtr input, int start, bool trainPositions) const {
  const int dimEmb = input->shape()[-1];
  const int dimWords = input->shape()[-3];
  auto graph = input->graph();

  if(trainPositions) {
    // The option sets the size only when the graph has no "Wpos" table yet. An existing table's
    // own row count wins, so the clamp below fits the rows that are really there.
    int maxLength = this->template opt<int>("max-length");
    if(NodePtr table = graph->get("Wpos"))
      maxLength = table->shape()[-2];
    auto positionLayer =
        ConstructingFactory<Embedding>("prefix", std::string("Wpos"), "dimVocab", maxLength, "dimEmb", dimEmb)
            .construct(graph);
    // Positions count from the start, so a decoding step reads the row of its own position;
    // positions past the table repeat its last row.
    std::vector<WordIndex> positions(dimWords);
    // For a table of 4 rows, start 2 and 3 words the rows read are 2, 3 and 3, because position 4
    // is clamped to the last row.
    for(int i = 0; i < dimWords; ++i)
      positions[i] = static_cast<WordIndex>(std::min(start + i, maxLength - 1));
    NodePtr signal = positionLayer->applyIndices(positions, {dimWords, 1, dimEmb});
    return add(input, signal);
  }

  // Scaling by the root of the width multiplies an embedding of width 256 by 16. At width 1 the
  // factor would be 1, so the node is left out.
  NodePtr scaled = dimEmb == 1 ? input : multiplyScalar(input, std::sqrt(static_cast<float>(dimEmb)));
  NodePtr signal = graph->constant({dimWords, 1, dimEmb}, inits::sinusoidalPositionEmbeddings(start));
  // The constant's values depend on `start`, so the graph is told which node holds the position
  // and for which start it was made.
  graph->markStepInput(signal, StepInput::position, start);
  return add(scaled, signal);
}

// Turns a mask of ones and zeros into one that is added to attention scores: 1 becomes (1 - 1) *
// limit = 0 and 0 becomes the limit itself. After the softmax, a position at the limit has
// practically no weight.
template <class Base>
NodePtr Transformer<Base>::additiveAttentionMask(NodePtr mask) {
  const float lowest = NumericLimits<float>(mask->valueType()).lowest;
  // The limit must be representable in the mask's own type. For 32-bit floats it is -1e8; for
  // 16-bit half floats, whose lowest value is -65504, it is -32752. Taking half of the lowest
  // value leaves room for the negative scores it is added to.
  const float limit = std::max(-1e8f, lowest / 2.f);
  NodePtr m = multiplyScalar(scalarMinus(1.f, mask), limit);
  const Shape& s = mask->shape();
  // Inserts an axis of 1 that is broadcast over the heads: [1, batch, 1, source] becomes [batch,
  // 1, 1, source]. The axis before the batch is dropped, so it has to be 1.
  return reshape(m, {s[-3], 1, s[-2], s[-1]});
}

// Row i marks the positions that position i may see, which are itself and those before it. Length
// 3 gives the rows 1 0 0, 1 1 0 and 1 1 1.
template <class Base>
NodePtr Transformer<Base>::causalMask(int length) const {
  // The cast comes before the product, so the multiplication is done in std::size_t and not in
  // int.
  std::vector<float> values(static_cast<std::size_t>(length) * length, 0.f);
  for(int i = 0; i < length; ++i)
    for(int j = 0; j <= i; ++j)
      values[static_cast<std::size_t>(i) * length + j] = 1.f;
  return this->graph_->constant({1, length, length}, inits::fromVector(values));
}

// Exchanges the two middle axes, [beam, time, batch, dim] to [beam, batch, time, dim] or back. It
// is its own inverse, which is why the same call serves before and after the layers.
template <class Base>
NodePtr Transformer<Base>::swapTimeAndBatchAxes(NodePtr input) {
  // A decoding step has one position, a single sentence one batch entry: swapping an axis of 1
  // is a reshape, which copies nothing.
  if(input->shape().size() == 4)
    return swapAxes(input, 1, 2);
  return transpose(input, {0, 2, 1, 3});
}

// Takes [beam, batch, steps, model] to [batch * beam, heads, steps, depth], so that a batched
// product handles each head of each entry apart. Width 512 with 8 heads gives a depth of 64. The
// division is exact because checkHeads ran at construction.
template <class Base>
NodePtr Transformer<Base>::separateHeads(NodePtr input, int dimHeads) {
  const Shape& s = input->shape();
  const int dimModel = s[-1];
  const int dimSteps = s[-2];
  const int dimBatch = s[-3];
  const int dimBeam = s[-4];
  const int dimDepth = dimModel / dimHeads;
  // A single step's heads are one reshape: the exchange of its axis of 1 moves no data.
  if(dimSteps == 1)
    return reshape(input, {dimBatch * dimBeam, dimHeads, 1, dimDepth});
  // The last axis has to be split first and the axes exchanged afterwards. Reshaping several steps
  // straight to the final shape would mix values of different steps and heads.
  NodePtr output = reshape(input, {dimBatch * dimBeam, dimSteps, dimHeads, dimDepth});
  return swapAxes(output, 1, 2);
}

// Takes [1, steps, batch, model] to [batch, heads, steps, depth], the layout separateHeads gives
// for batch-major input, with one transpose in place of two.
template <class Base>
NodePtr Transformer<Base>::separateTimeMajorHeads(NodePtr input, int dimHeads) {
  const Shape& s = input->shape();
  const int dimModel = s[-1];
  const int dimBatch = s[-2];
  const int dimSteps = s[-3];
  // The reshape below has no place for a beam axis: the memory exists once per sentence, whatever
  // the beam size.
  ABORT_IF(s[-4] != 1, "Time-major attention memory with {} beam entries", s[-4]);
  NodePtr output = reshape(input, {dimSteps, dimBatch, dimHeads, dimModel / dimHeads});
  return transpose(output, {1, 2, 0, 3});
}

// Inverse of separateHeads. The beam size has to be passed in because beam and batch were merged
// into one axis: 12 entries with a beam of 4 are 3 sentences.
template <class Base>
NodePtr Transformer<Base>::mergeHeads(NodePtr input, int dimBeam) {
  const Shape& s = input->shape();
  const int dimDepth = s[-1];
  const int dimSteps = s[-2];
  const int dimHeads = s[-3];
  const int dimBeamBatch = s[-4];
  const int dimBatch = dimBeamBatch / dimBeam;
  // Heads must lie next to depth before the reshape, or it would join values of different steps.
  NodePtr output = s.size() == 4 ? swapAxes(input, 1, 2) : transpose(input, {0, 2, 1, 3});
  return reshape(output, {dimBeam, dimBatch, dimSteps, dimDepth * dimHeads});
}

// Keeps the weights of head 0 as one node per target position, each [beam, source, batch, 1].
// Earlier contents are replaced, so savedAttention_ describes the latest call that saved weights.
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

// Computes softmax(q * k^T / sqrt(depth) + mask) * v per head. A depth of 64 gives a scale of
// 0.125, which keeps the scores from growing with the depth.
template <class Base>
NodePtr Transformer<Base>::scaledDotProductAttention(const std::string& /*prefix*/, NodePtr q, NodePtr k, NodePtr v,
                                                     NodePtr mask, bool saveAttentionWeights, int dimBeam) {
  const int dk = k->shape()[-1];
  const float scale = 1.f / std::sqrt(static_cast<float>(dk));
  NodePtr scores = bdot(q, k, false, true, scale);
  // The mask goes in before the softmax, so the weights of the visible positions still sum to 1.
  scores = add(scores, mask);
  NodePtr weights = softmax(scores);
  // Weights are saved before dropout, so the stored alignment has no entries knocked out.
  if(saveAttentionWeights)
    collectFirstHeadWeights(weights, dimBeam);
  const float dropProb = dropoutOf("transformer-dropout-attention");
  if(dropProb != 0.f)
    weights = dropout(weights, dropProb, weights->shape());
  return bdot(weights, v);
}

// Attention for one target position and a beam of hypotheses over memory that exists once per
// sentence. The beam takes the place of the target axis, so keys and values need not be repeated
// for each hypothesis. The result already has its heads merged, as [beam, batch, 1, model].
template <class Base>
NodePtr Transformer<Base>::beamSharedAttention(NodePtr q, NodePtr k, NodePtr v, NodePtr mask, bool saveAttentionWeights,
                                               int dimBeam) {
  const Shape& s = q->shape();  // [beam * batch, heads, 1, depth]
  const int dimHeads = s[-3];
  const int dimDepth = s[-1];
  const int dimBatch = s[-4] / dimBeam;
  // The beam's queries of one sentence and head side by side: [batch, heads, beam, depth].
  NodePtr queries = transpose(reshape(q, {dimBeam, dimBatch * dimHeads, 1, dimDepth}), {1, 0, 2, 3});
  // Beam and batch were merged with the beam outermost, so the beam had to be moved behind the
  // sentences and heads first; a reshape of q alone would pair hypotheses with the wrong
  // sentences.
  queries = reshape(queries, {dimBatch, dimHeads, dimBeam, dimDepth});

  const float scale = 1.f / std::sqrt(static_cast<float>(k->shape()[-1]));
  // The mask's row [batch, 1, 1, source] is broadcast over heads and beam, as hypotheses of one
  // sentence share its source padding.
  NodePtr weights = softmax(add(bdot(queries, k, false, true, scale), mask));  // [batch, heads, beam, source]
  if(saveAttentionWeights) {
    // As collectFirstHeadWeights: the first head as [beam, source, batch, 1].
    NodePtr head0 = slice(weights, -3, Slice(0, 1));
    savedAttention_.clear();
    // There is a single target position, so one node is stored, in the layout
    // collectFirstHeadWeights uses.
    savedAttention_.push_back(transpose(head0, {2, 3, 0, 1}));
  }
  const float dropProb = dropoutOf("transformer-dropout-attention");
  if(dropProb != 0.f)
    weights = dropout(weights, dropProb, weights->shape());
  NodePtr output = transpose(bdot(weights, v), {2, 0, 1, 3});  // [beam, batch, heads, depth]
  return reshape(output, {dimBeam, dimBatch, 1, dimHeads * dimDepth});
}

// Projects queries, keys and values, attends, and projects the joined heads to `dimOut`. Keys and
// values must be as wide as the query, because all three use a square weight of the query's width.
// The query is projected on each call; only keys and values can come from attentionCache_.
template <class Base>
NodePtr Transformer<Base>::multiHeadAttention(const std::string& prefix, int dimOut, int dimHeads, NodePtr q,
                                              NodePtr keys, NodePtr values, NodePtr mask, bool cache,
                                              bool saveAttentionWeights, bool timeMajorMemory, ParamCache* params) {
  auto graph = q->graph();
  const int dimModel = q->shape()[-1];
  const Shape square({dimModel, dimModel});
  const Shape row({1, dimModel});

  // A projection's weight and bias (slots `slot` and `slot + 1`), named prefix + w and prefix + b.
  auto projection = [&](NodePtr x, const char* w, const char* b, std::size_t slot, const Shape& wShape,
                        const Shape& bShape) {
    NodePtr W = cachedParam(params, *graph, slot, wShape,
                            [&] { return graph->param(prefix + w, wShape, inits::glorotUniform()); });
    NodePtr bias = cachedParam(params, *graph, slot + 1, bShape,
                               [&] { return graph->param(prefix + b, bShape, inits::fromValue(0.f)); });
    return affine(x, W, bias);
  };
  NodePtr qh = separateHeads(projection(q, "_Wq", "_bq", kQueryWeight, square, row), dimHeads);

  // With a cache, the projection of the raw keys (values) is reused while their element count
  // stays the same; without one, nothing outlives the expression that reads it.
  auto project = [&](const char* key, const char* w, const char* b, std::size_t slot, NodePtr raw) {
    // narrowCachedProjections builds the same strings from contextAttentionPrefix and these
    // suffixes, so both places have to change together.
    const std::string cacheKey = prefix + key;
    auto it = attentionCache_.find(cacheKey);
    // Splitting heads keeps the element count: [1, 7, 2, 512] and its projection [2, 8, 7, 64]
    // both hold 7168. Equal counts do not prove equal content, so a caller that caches has to
    // update or drop entries when its memory changes, as narrowCachedProjections does.
    if(cache && it != attentionCache_.end() && it->second->shape().elements() == raw->shape().elements())
      return it->second;
    NodePtr projected = projection(raw, w, b, slot, square, row);
    projected = timeMajorMemory ? separateTimeMajorHeads(projected, dimHeads) : separateHeads(projected, dimHeads);
    if(cache)
      attentionCache_[cacheKey] = projected;
    return projected;
  };
  NodePtr kh = project("_keys", "_Wk", "_bk", kKeyWeight, keys);
  NodePtr vh = project("_values", "_Wv", "_bv", kValueWeight, values);

  const int dimBeam = q->shape()[-4];
  NodePtr output;
  // The shared form needs a real beam, memory stored once per sentence and a single query
  // position, because it uses the target axis for the beam.
  if(timeMajorMemory && dimBeam > 1 && qh->shape()[-2] == 1)
    output = beamSharedAttention(qh, kh, vh, mask, saveAttentionWeights, dimBeam);
  else
    output = mergeHeads(scaledDotProductAttention(prefix, qh, kh, vh, mask, saveAttentionWeights, dimBeam), dimBeam);
  const int dimAtt = output->shape()[-1];

  // The output projection can be left out only if the joined heads already have the requested
  // width; otherwise the option is overruled.
  const bool noProjection = setting(settings_.noProjection, "transformer-no-projection");
  if(noProjection && dimAtt == dimOut)
    return output;
  const Shape outShape({dimAtt, dimOut});
  const Shape outRow({1, dimOut});
  return projection(output, "_Wo", "_bo", kOutputWeight, outShape, outRow);
}

// Wraps multiHeadAttention in the pre- and post-operations. The pre-operations touch the query
// alone; keys and values are used as the caller passed them. The unprocessed input is the
// residual.
template <class Base>
NodePtr Transformer<Base>::attentionSublayer(const std::string& prefix, NodePtr input, NodePtr keys, NodePtr values,
                                             NodePtr mask, int dimHeads, bool cache, bool saveAttentionWeights,
                                             bool timeMajorMemory, ParamCache* params) {
  const int dimModel = input->shape()[-1];
  const float dropProb = dropoutOf("transformer-dropout");
  const std::string& opsPre = setting(settings_.preprocess, "transformer-preprocess");
  // "_Wo" belongs to the names of the norm's parameters, such as "..._Wo_ln_scale_pre", and must
  // be the same before and after the sublayer.
  NodePtr output = processWith(prefix, "_Wo", opsPre, input, NodePtr(), dropProb, /*before=*/true, params);
  output = multiHeadAttention(prefix, dimModel, dimHeads, output, keys, values, mask, cache, saveAttentionWeights,
                              timeMajorMemory, params);
  const std::string& opsPost = setting(settings_.postprocess, "transformer-postprocess");
  return processWith(prefix, "_Wo", opsPost, output, input, dropProb, /*before=*/false, params);
}

// The member bodies live here, so other translation units link against these two instantiations. A
// further base class needs a line of its own.
template class Transformer<EncoderBase>;
template class Transformer<DecoderBase>;

// ---------------------------------------------------------------------------------------------
// Encoder

std::shared_ptr<EncoderState> EncoderTransformer::build(std::shared_ptr<ExpressionGraph> graph,
                                                        std::shared_ptr<data::CorpusBatch> batch) {
  // Stored before apply, which creates its constants in graph_.
  graph_ = graph;
  return apply(batch);
}

void EncoderTransformer::clear() {
  attentionCache_.clear();
}

namespace {

// The number of positions up to the last real word of each sentence of a sub-batch.
std::vector<std::size_t> usedWidths(const data::SubBatch& sub) {
  // Positions are visited in ascending order, so the last nonzero mask entry decides: a mask of 1
  // 1 0 1 0 gives 4, gap included. A sentence without any real word keeps 0, which apply tests
  // for.
  std::vector<std::size_t> widths(sub.sentences(), 0);
  for(std::size_t k = 0; k < sub.width(); ++k)
    for(std::size_t i = 0; i < sub.sentences(); ++i)
      if(sub.mask()[sub.indexOf(i, k)] != 0.f)
        widths[i] = k + 1;
  return widths;
}

}  // namespace

// Returns sentence indices split into groups of similar width, narrowest first. Widths 10, 9, 4
// and 5 give the groups {2, 3} and {1, 0}.
std::vector<std::vector<std::size_t>> EncoderTransformer::lengthGroups(const std::vector<std::size_t>& widths) {
  std::vector<std::size_t> order(widths.size());
  for(std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // The stable sort keeps sentences of equal width in batch order, so the same batch is split the
  // same way each time.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return widths[a] < widths[b]; });

  // Sentences in order of width; a group grows while its padding stays within a quarter of its
  // words, so short sentences are not computed at the batch's longest width.
  std::vector<std::vector<std::size_t>> groups;
  std::size_t words = 0;
  for(std::size_t i : order) {
    const std::size_t w = widths[i];
    // Widths ascend, so w is the widest of the group and (size + 1) * w its padded area. For
    // sorted widths 4, 5, 9, 10: adding 5 compares 40 with 45 and joins; adding 9 compares 108
    // with 90 and starts a new group; adding 10 compares 80 with 95 and joins.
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
  // One group would only repeat the whole batch, and no groups means that grouping does not apply.
  if(groups.size() <= 1)
    return encode(batch, subBatch);

  std::vector<NodePtr> contexts;
  // position[i] is the row of sentence i once the group contexts are joined. Groups {2, 0} and {1}
  // give 1, 2, 0, and selecting these rows restores the batch order.
  std::vector<std::uint32_t> position(subBatch->sentences());
  std::uint32_t next = 0;
  for(const auto& group : groups) {
    std::size_t groupWidth = 0;
    for(std::size_t i : group) {
      position[i] = next++;
      groupWidth = std::max(groupWidth, widths[i]);
    }
    // Cells are copied through indexOf of each sub-batch, because the same sentence and position
    // have a different offset in the narrower part.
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
    // Only the encoder's own stream is replaced. The reduced batch serves this encoding alone: its
    // context is kept, and the returned state refers to the full batch.
    for(std::size_t s = 0; s < streams.size(); ++s)
      streams[s] = s == batchIndex_ ? part : (*batch)[s];
    NodePtr context = encode(std::make_shared<data::CorpusBatch>(streams), part)->getContext();
    // Contexts are joined along the batch axis, so they all need the same number of positions. The
    // zeros added here lie where the full mask is 0.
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
  // Built from the full sub-batch, since each group's mask covers just its own sentences and
  // width.
  NodePtr mask = graph_->constant({static_cast<int>(width), static_cast<int>(subBatch->sentences()), 1},
                                  inits::fromVector(subBatch->mask()), graph_->getDefaultElementType());
  return newShared<EncoderState>(context, ensureAxes(mask, 4), batch);
}

// Embeddings arrive time-major, the layers work batch-major, and the context is turned back to
// time-major at the end because the decoder reads it that way.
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
  // Taken before the embedding operations, so a residual in "transformer-postprocess-top" adds the
  // raw embeddings with their positions.
  NodePtr prevLayer = layer;

  const auto opsEmb = opt<std::string>("transformer-postprocess-emb");
  const float dropProb = dropoutOf("transformer-dropout");
  layer = preProcess(prefix_ + "_emb", opsEmb, layer, dropProb);

  // One of the two last axes is 1, so this reshape moves the source positions to the last axis
  // without reordering them. Each query position is then given the same row of visible keys.
  layerMask = reshape(layerMask, {1, dimBatch, 1, srcLength});
  layerMask = additiveAttentionMask(layerMask);

  const int encDepth = opt<int>("enc-depth");
  for(int i = 1; i <= encDepth; ++i) {
    const int heads = opt<int>("transformer-heads");
    const std::string layerPrefix = prefix_ + "_l" + std::to_string(i);
    // One node serves as query, keys and values; within the sublayer only the query goes through
    // the pre-operations.
    layer = attentionSublayer(layerPrefix + "_self", layer, layer, layer, layerMask, heads);
    layer = LayerFFN(layerPrefix + "_ffn", layer);
    layer->markCheckpoint();
  }

  const auto opsTop = opt<std::string>("transformer-postprocess-top", "");
  layer = postProcess(prefix_ + "_top", opsTop, layer, prevLayer, dropProb);

  NodePtr context = swapTimeAndBatchAxes(layer);
  // The state gets the mask of ones and zeros, not the additive form, which the decoder derives
  // for itself.
  return newShared<EncoderState>(context, mask, batch);
}

// ---------------------------------------------------------------------------------------------
// Decoder

DecoderTransformer::DecoderTransformer(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : Transformer(std::move(graph), std::move(options)) {
  // Lets settings survive from step to step rather than being read for each layer. startState and
  // clear call forgetSettings to drop them.
  keepsSettings_ = true;
}

DecoderTransformer::~DecoderTransformer() = default;

// Stores the graph that step will insist on and drops settings and masks of an earlier run. The
// kind of layer decides the first state: recurrent layers need a state to start from, while the
// others begin with an empty list.
std::shared_ptr<DecoderState> DecoderTransformer::startState(std::shared_ptr<ExpressionGraph> graph,
                                                             std::shared_ptr<data::CorpusBatch> batch,
                                                             std::vector<std::shared_ptr<EncoderState>>& encStates) {
  graph_ = graph;
  forgetSettings();
  stepSettings_.reset();
  forgetStepMasks();
  const auto autoreg = opt<std::string>("transformer-decoder-autoreg", "self-attention");
  if(autoreg == "rnn") {
    // Zeros of [1, 1, batch, dim] stand for a beam of one and a single position. The same node
    // serves as output and cell of each layer; without a cell, recurrentDecoderSublayer would
    // abort at the first step.
    const int dimBatch = static_cast<int>(batch->sentenceCount());
    const int dim = opt<int>("dim-emb");
    NodePtr start = graph->constant({1, 1, dimBatch, dim}, inits::fromValue(0.f));
    start->setName("decoder_start_state_" + std::to_string(batchIndex_));
    rnn::States startStates(opt<std::size_t>("dec-depth"), {start, start});
    return newShared<DecoderState>(startStates, Logits(), encStates, batch);
  }
  return newShared<TransformerState>(rnn::States(), Logits(), encStates, batch);
}

// The layer is built once and then kept; clear() resets its contents but leaves the object in
// place.
void DecoderTransformer::createOutputLayerOnFirstUse() {
  if(output_)
    return;
  const auto dimVocabs = opt<std::vector<int>>("dim-vocabs");
  const auto vocabs = opt<std::vector<std::string>>("vocabs");
  // Both lists are indexed by this decoder's stream number, so their lengths are checked before
  // either is read.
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
    // With "tied-embeddings-all" or "tied-embeddings-src" the output reuses "Wemb", shared by both
    // sides; with "tied-embeddings" alone it uses the decoder's own table. "tied-embeddings-src"
    // by itself does not tie the output, since the outer condition does not test it.
    const bool shared = opt<bool>("tied-embeddings-all") || opt<bool>("tied-embeddings-src");
    factory.tieTransposed(shared ? "Wemb" : prefix_ + "_Wemb");
  }
  output_ = std::dynamic_pointer_cast<mlp::Output>(factory.construct(graph_));
  ABORT_IF(!output_, "The output factory built no output layer");
}

// Gives the zero-based layer whose attention is kept as the alignment, or -1 if no alignment is
// asked for. With 6 layers "last" gives 5 and "3" gives 2.
long DecoderTransformer::capturedLayer(std::size_t decDepth) const {
  const bool capture = opt<std::string>("guided-alignment", "none") != "none" || options_->hasAndNotEmpty("alignment");
  if(!capture)
    return -1;
  const auto layerText = opt<std::string>("transformer-guided-alignment-layer", "last");
  std::size_t chosen = decDepth - 1;
  if(layerText != "last") {
    // A checked decimal conversion: anything but a whole number is the option's own error.
    std::size_t number = 0;
    // Nineteen decimal digits stay below 10^19, which fits an unsigned 64-bit number, so
    // std::stoull cannot fail with a range error.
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

// Reads the decoder's options and builds its name prefixes once, then returns the stored copy as
// long as the number of encoders is unchanged. The reference points into stepSettings_ and is
// invalid once that is reset.
const DecoderTransformer::StepSettings& DecoderTransformer::stepSettings(std::size_t encoders) {
  if(stepSettings_ && stepSettings_->contextPrefixes.size() == stepSettings_->decDepth &&
     (stepSettings_->decDepth == 0 || stepSettings_->contextPrefixes[0].size() == encoders))
    return *stepSettings_;
  StepSettings s;
  s.postprocessEmb = opt<std::string>("transformer-postprocess-emb");
  s.decDepth = opt<std::size_t>("dec-depth");
  s.tiedLayers = opt<std::vector<std::size_t>>("transformer-tied-layers", {});
  ABORT_IF(!s.tiedLayers.empty() && s.tiedLayers.size() != s.decDepth,
           "Specified layer tying for {} layers, but decoder has {} layers", s.tiedLayers.size(), s.decDepth);
  s.autoregName = opt<std::string>("transformer-decoder-autoreg", "self-attention");
  const char* autoregSuffix = "";
  if(s.autoregName == "self-attention") {
    s.autoreg = Autoregression::selfAttention;
    autoregSuffix = "_self";
  } else if(s.autoregName == "average-attention") {
    s.autoreg = Autoregression::averageAttention;
    autoregSuffix = "_aan";
  } else if(s.autoregName == "rnn") {
    s.autoreg = Autoregression::recurrent;
    autoregSuffix = "_rnn";
  } else {
    // An unknown name is kept rather than refused here; step aborts with it when it reaches the
    // first layer.
    s.autoreg = Autoregression::unknown;
  }
  s.pool = opt<bool>("transformer-pool", false);
  s.postprocessTop = opt<std::string>("transformer-postprocess-top", "");

  std::vector<std::string> names{prefix_ + "_emb", prefix_ + "_top"};
  for(std::size_t i = 0; i < s.decDepth; ++i) {
    // Tied layers take the number of the layer they share: {1, 1, 2} gives the first two layers
    // the prefix "_l1" and so the same parameters.
    const std::string layerNo = std::to_string(s.tiedLayers.empty() ? i + 1 : s.tiedLayers[i]);
    const std::string layerPrefix = prefix_ + "_l" + layerNo;
    s.autoregPrefixes.push_back(layerPrefix + autoregSuffix);
    s.ffnPrefixes.push_back(layerPrefix + "_ffn");
    s.contextPrefixes.emplace_back();
    for(std::size_t j = 0; j < encoders; ++j)
      s.contextPrefixes.back().push_back(contextAttentionPrefix(i, j));
    names.push_back(s.autoregPrefixes.back());
    names.push_back(s.ffnPrefixes.back());
    names.insert(names.end(), s.contextPrefixes.back().begin(), s.contextPrefixes.back().end());
  }
  // Handles found under other names are of no use.
  if(names != paramNames_) {
    // Caches find a parameter by slot, not by name. If the names change, the same slot would
    // return a handle that belongs to another name, so all handles are dropped.
    paramNames_ = std::move(names);
    layerParams_.clear();
    embParams_.clear();
    topParams_.clear();
  }
  // Existing entries survive the resize, so handles found earlier remain in use when the names are
  // the same.
  layerParams_.resize(s.decDepth);
  for(auto& layer : layerParams_)
    layer.context.resize(encoders);
  stepSettings_ = std::move(s);
  return *stepSettings_;
}

// Computes one decoding step: embeddings with positions, the masks, the layers and the logits, and
// returns a new state one position further on. Each layer runs its autoregressive sublayer, then
// attention over each encoder, then the feed-forward sublayer.
std::shared_ptr<DecoderState> DecoderTransformer::step(std::shared_ptr<ExpressionGraph> graph,
                                                       std::shared_ptr<DecoderState> state) {
  ABORT_IF(graph != graph_, "An inconsistent graph parameter was passed to step()");
  createOutputLayerOnFirstUse();
  // Parameter handles belong to the graph they were found in.
  const bool sameGraph = !paramsGraph_.expired() && !paramsGraph_.owner_before(graph_) &&
                         !graph_.owner_before(paramsGraph_);
  // Ownership is compared instead of addresses, so a new graph that happens to lie where a
  // destroyed one did is still recognized as new. The settings and masks go together with the
  // handles.
  if(!sameGraph) {
    paramsGraph_ = graph_;
    layerParams_.clear();
    embParams_.clear();
    topParams_.clear();
    stepSettings_.reset();
    forgetStepMasks();
  }

  NodePtr embeddings = state->getPreviousWordEmbeddings();
  NodePtr decoderMask = state->getTargetMask();
  ABORT_IF(!embeddings, "The decoder state holds no input embeddings");
  // Embeddings with fewer than four axes have no beam axis and count as a beam of one.
  const int dimBeam = embeddings->shape().size() > 3 ? embeddings->shape()[-4] : 1;
  const int startPos = static_cast<int>(state->getTargetPosition());

  NodePtr x = addPositionAndTypeEmbeddings(embeddings, startPos, nullptr);
  x = ensureAxes(x, 4);
  NodePtr query = swapTimeAndBatchAxes(x);
  // Taken before the embedding operations, as the residual for the top operations after the last
  // layer.
  NodePtr prevQuery = query;

  const auto& encoderStates = state->getEncoderStates();
  const StepSettings& settings = stepSettings(encoderStates.size());
  const float dropProb = dropoutOf("transformer-dropout");
  query = processWith(prefix_, "_emb", settings.postprocessEmb, query, NodePtr(), dropProb, /*before=*/true,
                      &embParams_);

  const int dimTrgWords = query->shape()[-2];
  const int dimBatch = query->shape()[-3];
  // One position's mask is the same at every step.
  NodePtr selfMask;
  if(dimTrgWords == 1) {
    if(!stepSelfMask_)
      stepSelfMask_ = causalMask(1);
    selfMask = stepSelfMask_;
  } else {
    selfMask = causalMask(dimTrgWords);
  }
  if(decoderMask) {
    decoderMask = swapTimeAndBatchAxes(ensureAxes(decoderMask, 4));
    // Moves the target positions to the last axis, so the product with the causal mask is [1,
    // batch, words, words]: a position is visible if it is neither later nor padding.
    decoderMask = reshape(decoderMask, {1, dimBatch, 1, dimTrgWords});
    selfMask = multiply(selfMask, decoderMask);
  }

  std::vector<NodePtr> encoderContexts;
  std::vector<NodePtr> encoderMasks;
  if(contextMasks_.size() < encoderStates.size())
    contextMasks_.resize(encoderStates.size());
  for(std::size_t j = 0; j < encoderStates.size(); ++j) {
    const auto& encoderState = encoderStates[j];
    // Time-major [1, positions, batch, width]: the projections of the keys and values split the
    // heads straight from it, so no batch-major copy is made at every step.
    NodePtr context = encoderState->getContext();
    NodePtr sourceMask = encoderState->getMask();
    const int srcWords = context->shape()[-3];
    const int contextBatch = context->shape()[-2];
    ABORT_IF(contextBatch != dimBatch, "Context and query batch dimension do not match {} != {}", contextBatch,
             dimBatch);
    // A single position's beam shares one mask row per sentence (see beamSharedAttention), the
    // same at every step until the sentences change.
    const bool shared = !(dimBeam > 1 && dimTrgWords > 1);
    ContextMask& kept = contextMasks_[j];
    NodePtr mask;
    // The mask is reused only for the same source mask node and the same sizes. A batch that lost
    // sentences differs in size, so its mask is built again.
    if(shared && kept.additive && kept.source == sourceMask && kept.words == srcWords && kept.batch == dimBatch) {
      mask = kept.additive;
    } else {
      mask = swapTimeAndBatchAxes(ensureAxes(sourceMask, 4));
      mask = additiveAttentionMask(reshape(mask, {1, dimBatch, 1, srcWords}));
      // Several target positions with a beam use the ordinary attention, whose first axis merges
      // beam and batch. The mask is therefore repeated: beam 3 and batch 2 give 6 rows, ordered
      // with the beam outermost.
      if(shared)
        kept = {sourceMask, srcWords, dimBatch, mask};
      else
        mask = concatenate(std::vector<NodePtr>(dimBeam, mask), -4);
    }
    context->markCheckpoint();
    mask->markCheckpoint();
    encoderContexts.push_back(context);
    encoderMasks.push_back(mask);
  }

  const rnn::States& prevLayerStates = state->getLayerStates();
  rnn::States layerStates;
  const std::size_t decDepth = settings.decDepth;
  // An empty list is accepted as the start; otherwise there must be one state per layer, because
  // the loop below reads them by layer index.
  ABORT_IF(!prevLayerStates.empty() && prevLayerStates.size() != decDepth,
           "The decoder state holds {} layer states for {} layers", prevLayerStates.size(), decDepth);
  long captured = -1;
  if(!encoderContexts.empty()) {
    // Worked out at the first step that has an encoder and then kept with the settings. Without an
    // encoder there is no source to align to, and -1 stays.
    if(!stepSettings_->captured)
      stepSettings_->captured = capturedLayer(decDepth);
    captured = *stepSettings_->captured;
  }
  // Must come before the layers: their cached attention compares element counts only, so entries
  // of another context have to be gone or narrowed by then.
  narrowCachedProjections(encoderStates);

  for(std::size_t i = 0; i < decDepth; ++i) {
    LayerParams& params = layerParams_[i];
    const std::string& autoregPrefix = settings.autoregPrefixes[i];
    rnn::State layerState;
    rnn::State prevLayerState = prevLayerStates.empty() ? rnn::State() : prevLayerStates[i];

    switch(settings.autoreg) {
      case Autoregression::selfAttention:
        query = selfAttentionDecoderSublayer(layerState, prevLayerState, autoregPrefix, query, selfMask, startPos,
                                             &params.autoreg);
        break;
      case Autoregression::averageAttention:
        query = averageAttentionDecoderSublayer(layerState, prevLayerState, autoregPrefix, query, selfMask, startPos);
        break;
      case Autoregression::recurrent:
        query = recurrentDecoderSublayer(layerState, prevLayerState, autoregPrefix, query, &params.autoreg);
        break;
      default:
        ABORT("Unknown auto-regressive layer type in transformer decoder {}", settings.autoregName);
    }
    query->markCheckpoint();

    // Encoders are attended one after another, each query being the result of the one before. Only
    // the first encoder can supply the alignment, and only in the chosen layer.
    for(std::size_t j = 0; j < encoderContexts.size(); ++j) {
      const std::string& attPrefix = settings.contextPrefixes[i][j];
      const bool capture = j == 0 && captured == static_cast<long>(i);
      if(settings.pool)
        query = contextPoolingSublayer(attPrefix, query, swapTimeAndBatchAxes(encoderContexts[j]));
      else
        query = attentionSublayer(attPrefix, query, encoderContexts[j], encoderContexts[j], encoderMasks[j],
                                  setting(settings_.heads, "transformer-heads"), /*cache=*/true, capture,
                                  /*timeMajorMemory=*/true, &params.context[j]);
    }
    query->markCheckpoint();
    layerStates.push_back(layerState);

    query = LayerFFN(settings.ffnPrefixes[i], query, &params.ffn);
    query->markCheckpoint();
  }

  query = processWith(prefix_, "_top", settings.postprocessTop, query, prevQuery, dropProb, /*before=*/false,
                      &topParams_);
  // The output layer is given time-major input, like the embeddings this step began with.
  NodePtr decoderContext = swapTimeAndBatchAxes(query);

  // The shortlist has to be set before the logits are built, since it limits what they are
  // computed for.
  if(shortlist_)
    output_->setShortlist(shortlist_);
  Logits logits = output_->applyAsLogits(decoderContext);

  std::shared_ptr<DecoderState> next;
  // Makes the same choice of state class as startState, so the kind of state does not change
  // between steps.
  if(settings.autoreg == Autoregression::recurrent)
    next = newShared<DecoderState>(layerStates, logits, encoderStates, state->getSourceBatch());
  else
    next = newShared<TransformerState>(layerStates, logits, encoderStates, state->getSourceBatch());
  next->setTargetPosition(state->getTargetPosition() + 1);
  if(captured >= 0)
    next->setAlignments(savedAttention_);
  return next;
}

// True for the recurrent decoder alone. Self-attention joins a longer history at each step, and
// average attention multiplies by factors taken from the position, so their expressions differ
// from step to step.
bool DecoderTransformer::stepsReplayable() {
  return opt<std::string>("transformer-decoder-autoreg", "self-attention") == "rnn";
}

// Gives the name of one context attention from zero-based indices. Layer 1 and encoder 1 give
// "_l2_context_enc2" after the decoder's prefix; encoder 0 gets no suffix.
std::string DecoderTransformer::contextAttentionPrefix(std::size_t layer, std::size_t encoder) const {
  const auto tiedLayers = opt<std::vector<std::size_t>>("transformer-tied-layers", {});
  const std::string layerNo = std::to_string(tiedLayers.empty() ? layer + 1 : tiedLayers[layer]);
  std::string prefix = prefix_ + "_l" + layerNo + "_context";
  if(encoder > 0)
    prefix += "_enc" + std::to_string(encoder + 1);
  return prefix;
}

// Brings the cached projections in line with the current contexts. projectedContexts_ remembers,
// per encoder, the context the cache entries were computed from, and nothing is done while that
// node is the same.
void DecoderTransformer::narrowCachedProjections(const std::vector<std::shared_ptr<EncoderState>>& encoderStates) {
  if(projectedContexts_.size() < encoderStates.size())
    projectedContexts_.resize(encoderStates.size());
  const std::size_t decDepth = stepSettings_ ? stepSettings_->decDepth : opt<std::size_t>("dec-depth");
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
      // Visiting each key once is essential: selecting twice from an entry shared by tied layers
      // would apply the indices to rows that were already narrowed.
      for(const auto& key : keys) {
        auto it = attentionCache_.find(key);
        if(it == attentionCache_.end())
          continue;
        // Axis -4 of a cached projection is the sentence. If entries 0 and 2 of three were kept,
        // these two rows are selected and no new projection is needed.
        if(narrowed)
          it->second = index_select(it->second, -4, encoderStates[j]->selectedEntries());
        else
          attentionCache_.erase(it);
      }
    }
    projected = context;
  }
}

// The layer argument has no effect: the weights are those saved last, from the layer that
// capturedLayer chose.
std::vector<NodePtr> DecoderTransformer::getAlignments(int /*layer*/) {
  return savedAttention_;
}

// Drops the cached nodes, the recurrent layers and the settings. Parameter handles are left alone;
// step discards them when it meets another graph.
void DecoderTransformer::clear() {
  if(output_)
    output_->clear();
  attentionCache_.clear();
  projectedContexts_.clear();
  savedAttention_.clear();
  recurrentLayerCache_.clear();
  forgetSettings();
  stepSettings_.reset();
  forgetStepMasks();
}

void DecoderTransformer::forgetStepMasks() {
  contextMasks_.clear();
  stepSelfMask_ = nullptr;
}

NodePtr DecoderTransformer::selfAttentionDecoderSublayer(rnn::State& layerState, const rnn::State& prevLayerState,
                                                         const std::string& prefix, NodePtr input, NodePtr selfMask,
                                                         int startPos) {
  return selfAttentionDecoderSublayer(layerState, prevLayerState, prefix, input, selfMask, startPos, nullptr);
}

// The layer state is the history of this sublayer's inputs, which serves as keys and values. At
// position 3 the stored 3 inputs and the new one give 4 keys for a single query. That step's 1 by
// 1 causal mask is broadcast over all of them, as none lies in the future.
NodePtr DecoderTransformer::selfAttentionDecoderSublayer(rnn::State& layerState, const rnn::State& prevLayerState,
                                                         const std::string& prefix, NodePtr input, NodePtr selfMask,
                                                         int startPos, ParamCache* params) {
  NodePtr mask = additiveAttentionMask(selfMask);
  NodePtr values = input;
  if(startPos > 0) {
    ABORT_IF(!prevLayerState.output, "Decoder step {} has no earlier layer state", startPos);
    values = concatenate({prevLayerState.output, input}, -2);
  }
  // Inputs are stored as they came, before the pre-operations.
  layerState.output = values;
  // The projections are not cached, because the history grows at each step.
  return attentionSublayer(prefix, input, values, values, mask, setting(settings_.heads, "transformer-heads"),
                           /*cache=*/false, /*saveAttentionWeights=*/false, /*timeMajorMemory=*/false, params);
}

// Replaces attention by the mean of all inputs so far, which is also the layer state. With inputs
// 2 and 4 the state at position 2 is 3; a new input of 6 gives (3 * 2 + 6) / 3 = 4, the mean of
// the three.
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
    // Dividing each row by its sum turns the mask into averaging weights: 1 1 0 becomes 0.5 0.5 0.
    // This handles a whole target sequence at once, starting at position 0.
    NodePtr weights = divide(selfMask, sum(selfMask, -1));
    output = bdot(weights, input);
  }
  layerState.output = output;
  return averageAttentionBody(prefix, input, output);
}

// Passes the average y through dense layers, optionally gates it against the input x, and applies
// the post-operations with x as the residual.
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
  // The closing layer is added only if the width is not yet the model's. With a depth of 1 the
  // loop does not run and y still has the right width, so no dense layer is built at all.
  if(y->shape()[-1] != dimModel)
    y = denseWithParams(y, prefix, std::to_string(depthAan), dimModel);
  // Two independent gates between 0 and 1 weight the input and the average. They need not add up
  // to 1.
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
  return recurrentDecoderSublayer(layerState, prevLayerState, prefix, input, nullptr);
}

// Runs one recurrent cell layer in place of self-attention, continuing from the previous cell
// state.
NodePtr DecoderTransformer::recurrentDecoderSublayer(rnn::State& layerState, const rnn::State& prevLayerState,
                                                     const std::string& prefix, NodePtr input, ParamCache* params) {
  const float dropoutRnn = dropoutOf("dropout-rnn");
  // Keyed by prefix, so tied layers share one recurrent layer. It is built at first use, with the
  // dropout in force at that time, and stays until clear().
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
  // The infix is empty here but "_ffn" after the layer, so the two norms take different base names
  // as well as different suffixes.
  NodePtr output = processWith(prefix, "", setting(settings_.preprocess, "transformer-preprocess"), input, NodePtr(),
                               dropProb, /*before=*/true, params);
  // The recurrent layer runs over the time axis, so its input is turned to time-major and its
  // output is turned back afterwards.
  output = rnnLayer->transduce(swapTimeAndBatchAxes(output), prevLayerState);
  // Exactly one layer was appended when it was built, hence index 0.
  layerState = rnnLayer->lastCellStates()[0];
  // A cell that reads only its cell state would otherwise have the beam search reorder the
  // output at every step for nothing.
  if(!rnnLayer->at(0)->readsStateOutput())
    layerState.output = nullptr;
  output = swapTimeAndBatchAxes(output);
  return processWith(prefix, "_ffn", setting(settings_.postprocess, "transformer-postprocess"), output, input,
                     dropProb, /*before=*/false, params);
}

// Stands in for attention by taking the first source position of each sentence as a summary. The
// context must be batch-major, with positions on axis -2. The result does not depend on the input,
// which comes in through the post-operations only.
NodePtr DecoderTransformer::contextPoolingSublayer(const std::string& prefix, NodePtr input, NodePtr context) {
  const int dimOut = input->shape()[-1];
  NodePtr output = slice(context, -2, Slice(0, 1));
  const int dimIn = output->shape()[-1];
  // As in multiHeadAttention, the projection is skipped only when the option asks for it and the
  // widths already match.
  if(!(opt<bool>("transformer-no-projection") && dimIn == dimOut)) {
    NodePtr Wo = graph_->param(prefix + "_Wo", {dimIn, dimOut}, inits::glorotUniform());
    NodePtr bo = graph_->param(prefix + "_bo", {1, dimOut}, inits::fromValue(0.f));
    output = affine(output, Wo, bo);
  }
  // A probability of 0 is passed, so a 'd' among the post-operations has no effect in this
  // sublayer.
  return postProcess(prefix + "_Wo", opt<std::string>("transformer-postprocess"), output, input, 0.f);
}

}  // namespace tavrin
