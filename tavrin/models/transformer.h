#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavrin/models/decoder.h"
#include "tavrin/layers/param_cache.h"
#include "tavrin/models/encoder.h"
#include "tavrin/rnn/types.h"

namespace tavrin {

namespace mlp {
class Output;
}
namespace rnn {
class RNN;
}

/// The transformer blocks shared by the encoder and the decoder: pre/post-processing, the
/// feed-forward block, position encodings, masks and multi-head attention with its key/value
/// cache. Builds graph nodes only; parameters are found or created in the graph by name.
/// Instantiated over EncoderBase and DecoderBase. Used by one thread.
template <class Base>
class Transformer : public Base {
public:
  /// Checks "transformer-heads" against "dim-emb" where the options give both.
  Transformer(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  ~Transformer() override = default;

  /// Adds the position signal (sinusoidal, or the learned table "Wpos") to [.., time, batch, width].
  virtual NodePtr addPositionAndTypeEmbeddings(NodePtr input, int start, std::shared_ptr<data::CorpusBatch> batch);

  /// The input through the operations of `ops`: 'd' dropout, 'n' layer normalisation (suffix "_pre").
  NodePtr preProcess(const std::string& prefix, const std::string& ops, NodePtr input, float dropProb) const;
  /// The same with 'a' residual, 'h' highway gate against prevInput, 'n' without suffix.
  NodePtr postProcess(const std::string& prefix, const std::string& ops, NodePtr input, NodePtr prevInput,
                      float dropProb) const;
  /// The position-wise feed-forward block with its pre/post-processing.
  NodePtr LayerFFN(const std::string& prefix, NodePtr input) const;
  /// The same, its parameters kept in `params` (see ParamCache) when given.
  NodePtr LayerFFN(const std::string& prefix, NodePtr input, ParamCache* params) const;
  /// "relu", "swish" or "gelu"; fatal otherwise.
  static std::function<NodePtr(NodePtr)> activationByName(const std::string& name);
  NodePtr addPositionEncodings(NodePtr input, int start, bool trainPositions) const;
  /// A 0/1 mask [.., a, b, c] as [a, 1, b, c] holding 0 and -1e8.
  static NodePtr additiveAttentionMask(NodePtr mask);
  /// The 0/1 lower-triangular mask [1, length, length].
  NodePtr causalMask(int length) const;
  /// [beam, time, batch, width] <-> [beam, batch, time, width].
  static NodePtr swapTimeAndBatchAxes(NodePtr input);

  /// Attention with its pre/post-processing around a residual; keys and values unprocessed.
  /// Keys and values are [beam, batch, steps, model], or with timeMajorMemory [1, steps, batch, model].
  NodePtr attentionSublayer(const std::string& prefix, NodePtr input, NodePtr keys, NodePtr values, NodePtr mask,
                            int dimHeads, bool cache = false, bool saveAttentionWeights = false,
                            bool timeMajorMemory = false, ParamCache* params = nullptr);
  /// Projections, head split, scaled dot-product attention, head merge and output projection.
  NodePtr multiHeadAttention(const std::string& prefix, int dimOut, int dimHeads, NodePtr q, NodePtr keys,
                             NodePtr values, NodePtr mask, bool cache = false, bool saveAttentionWeights = false,
                             bool timeMajorMemory = false, ParamCache* params = nullptr);
  /// [beam, batch, steps, model] -> [beam * batch, heads, steps, model / heads].
  static NodePtr separateHeads(NodePtr input, int dimHeads);
  /// [1, steps, batch, model] -> [batch, heads, steps, model / heads].
  static NodePtr separateTimeMajorHeads(NodePtr input, int dimHeads);
  /// The inverse of separateHeads.
  static NodePtr mergeHeads(NodePtr input, int dimBeam);
  /// Attention of one position's beam over memory shared by the beam (a sentence's context): the
  /// queries [beam * batch, heads, 1, depth] of a sentence and head in one product; the mask
  /// [batch, 1, 1, memory]. The merged heads [beam, batch, 1, model], as mergeHeads gives them.
  NodePtr beamSharedAttention(NodePtr q, NodePtr k, NodePtr v, NodePtr mask, bool saveAttentionWeights, int dimBeam);
  NodePtr scaledDotProductAttention(const std::string& prefix, NodePtr q, NodePtr k, NodePtr v, NodePtr mask,
                                    bool saveAttentionWeights = false, int dimBeam = 1);

protected:
  /// The first head's weights, one [beam, source, batch, 1] expression per target position.
  void collectFirstHeadWeights(NodePtr weights, int dimBeam);
  float dropoutOf(const char* option) const;

  /// The option of that key, read again at every call unless keepsSettings_ (then once, until
  /// forgetSettings).
  template <typename T>
  const T& setting(std::optional<T>& kept, const char* key) const {
    if(!kept || !keepsSettings_)
      kept = this->template opt<T>(key);
    return *kept;
  }
  /// Options are read again from the next use on.
  void forgetSettings() { settings_ = Settings(); }

  /// The options the blocks read, as last read.
  struct Settings {
    std::optional<std::string> preprocess, postprocess, ffnActivation;
    std::optional<int> dimFfn, depthFfn, heads;
    std::optional<bool> noProjection, trainPositions;
  };
  mutable Settings settings_;
  // A decoder reads its options once per batch: they do not change while it decodes one.
  bool keepsSettings_ = false;

  std::unordered_map<std::string, NodePtr> attentionCache_;
  std::vector<NodePtr> savedAttention_;
};

/// The transformer encoder: embeddings with positions, a stack of self-attention and
/// feed-forward layers, and the processing after the stack.
class EncoderTransformer : public Transformer<EncoderBase> {
public:
  EncoderTransformer(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : Transformer(std::move(graph), std::move(options)) {}
  ~EncoderTransformer() override = default;

  /// The encoder state of the batch's source stream, built in the graph.
  std::shared_ptr<EncoderState> build(std::shared_ptr<ExpressionGraph> graph,
                                      std::shared_ptr<data::CorpusBatch> batch) override;
  /// Empties the attention cache.
  void clear() override;

  std::shared_ptr<EncoderState> apply(std::shared_ptr<data::CorpusBatch> batch);

  /// The sentences (indices into `widths`, each its positions up to its last real word) in groups
  /// of similar width, narrowest first: each group's padding stays within a quarter of its words.
  static std::vector<std::vector<std::size_t>> lengthGroups(const std::vector<std::size_t>& widths);

protected:
  /// Whether inference may encode sentences of similar width apart.
  virtual bool groupsByWidth() const { return true; }

private:
  /// The encoder stack over one sub-batch as it is, padding included.
  std::shared_ptr<EncoderState> encode(std::shared_ptr<data::CorpusBatch> batch,
                                       std::shared_ptr<data::SubBatch> subBatch);
};

/// The transformer decoder: stepped one position at a time with cached layer states, or run
/// once over a whole shifted target side; its auto-regressive layer is self-attention, average
/// attention or a recurrent cell.
class DecoderTransformer : public Transformer<DecoderBase> {
public:
  DecoderTransformer(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  ~DecoderTransformer() override;

  std::shared_ptr<DecoderState> startState(std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::CorpusBatch> batch,
                                           std::vector<std::shared_ptr<EncoderState>>& encStates) override;
  std::shared_ptr<DecoderState> step(std::shared_ptr<ExpressionGraph> graph,
                                     std::shared_ptr<DecoderState> state) override;
  /// The weights of the last capturing step, whatever the layer index.
  std::vector<NodePtr> getAlignments(int layer = 0) override;
  /// True for a recurrent decoder: its state keeps its shape from step to step.
  bool stepsReplayable() override;
  /// Drops the output layer's shortlist and every per-batch cache.
  void clear() override;

  NodePtr selfAttentionDecoderSublayer(rnn::State& layerState, const rnn::State& prevLayerState,
                                       const std::string& prefix, NodePtr input, NodePtr selfMask, int startPos);
  /// The same, its parameters kept in `params` when given.
  NodePtr selfAttentionDecoderSublayer(rnn::State& layerState, const rnn::State& prevLayerState,
                                       const std::string& prefix, NodePtr input, NodePtr selfMask, int startPos,
                                       ParamCache* params);
  NodePtr averageAttentionDecoderSublayer(rnn::State& layerState, const rnn::State& prevLayerState,
                                          const std::string& prefix, NodePtr input, NodePtr selfMask, int startPos);
  NodePtr averageAttentionBody(const std::string& prefix, NodePtr x, NodePtr y);
  NodePtr recurrentDecoderSublayer(rnn::State& layerState, const rnn::State& prevLayerState, const std::string& prefix,
                                   NodePtr input);
  /// The same, its processing parameters kept in `params` when given.
  NodePtr recurrentDecoderSublayer(rnn::State& layerState, const rnn::State& prevLayerState, const std::string& prefix,
                                   NodePtr input, ParamCache* params);
  NodePtr contextPoolingSublayer(const std::string& prefix, NodePtr input, NodePtr context);

private:
  void createOutputLayerOnFirstUse();
  /// The layer whose first context attention is captured, or -1 for none.
  long capturedLayer(std::size_t decDepth) const;
  /// The parameter prefix of a layer's (from 0) attention over an encoder's (from 0) context.
  std::string contextAttentionPrefix(std::size_t layer, std::size_t encoder) const;
  /// Keeps the cached key/value projections of each encoder context in step with the context.
  void narrowCachedProjections(const std::vector<std::shared_ptr<EncoderState>>& encoderStates);

  enum class Autoregression { selfAttention, averageAttention, recurrent, unknown };
  /// The options and names of a step, read once per batch (see forgetSettings).
  struct StepSettings {
    std::string postprocessEmb, postprocessTop;
    std::size_t decDepth = 0;
    std::vector<std::size_t> tiedLayers;
    Autoregression autoreg = Autoregression::selfAttention;
    std::string autoregName;
    bool pool = false;
    std::optional<long> captured;           // read at the first step with a context
    std::vector<std::string> autoregPrefixes;  // per layer
    std::vector<std::string> ffnPrefixes;
    std::vector<std::vector<std::string>> contextPrefixes;  // per layer, per encoder
  };
  /// The step settings, read at the first step after startState or clear.
  const StepSettings& stepSettings(std::size_t encoders);

  /// The parameter handles of one layer's sublayers (see ParamCache).
  struct LayerParams {
    ParamCache autoreg, ffn;
    std::vector<ParamCache> context;  // per encoder
  };

  std::optional<StepSettings> stepSettings_;
  std::vector<LayerParams> layerParams_;
  ParamCache embParams_, topParams_;
  std::vector<std::string> paramNames_;  // the prefixes the handles above were found by
  std::weak_ptr<ExpressionGraph> paramsGraph_;  // the graph they were found in

  /// Drops the masks kept between the steps of a batch.
  void forgetStepMasks();

  /// An encoder's additive attention mask of a step and the mask it was made from.
  struct ContextMask {
    NodePtr source;
    int words = 0, batch = 0;
    NodePtr additive;
  };
  std::vector<ContextMask> contextMasks_;  // per encoder
  NodePtr stepSelfMask_;                   // the causal mask of one position

  std::shared_ptr<mlp::Output> output_;
  std::unordered_map<std::string, std::shared_ptr<rnn::RNN>> recurrentLayerCache_;
  std::vector<NodePtr> projectedContexts_;  // per encoder: the context the cached projections are of
};

}  // namespace tavrin
