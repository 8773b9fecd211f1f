#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/models/decoder.h"
#include "tavrin/models/encoder.h"

namespace tavrin {

namespace mlp {
class MLP;
}
namespace rnn {
class RNN;
}

/// The recurrent encoder: source embeddings through a forward and a backward stack ("enc-type"
/// "bidirectional" or "alternating"), or one bidirectional layer under forward-only layers (any
/// other value). Keeps nothing between builds; weights are found in the graph by name.
class EncoderS2S : public EncoderBase {
public:
  /// Fatal unless "dim-rnn" and "dim-emb" are at least 1.
  EncoderS2S(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  ~EncoderS2S() override = default;

  std::shared_ptr<EncoderState> build(std::shared_ptr<ExpressionGraph> graph,
                                      std::shared_ptr<data::CorpusBatch> batch) override;
  void clear() override {}

  /// The context of the embeddings [srcLen, batch, dimEmb] under their mask.
  NodePtr buildRNN(std::shared_ptr<ExpressionGraph> graph, NodePtr embeddings, NodePtr mask,
                   const std::string& encoderType);
};

/// The encoder whose every layer is a forward and a backward recurrent layer over the previous
/// layer's joined output.
class EncoderLaser : public EncoderBase {
public:
  EncoderLaser(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : EncoderBase(std::move(graph), std::move(options)) {}
  ~EncoderLaser() override = default;

  std::shared_ptr<EncoderState> build(std::shared_ptr<ExpressionGraph> graph,
                                      std::shared_ptr<data::CorpusBatch> batch) override;
  void clear() override {}

  NodePtr buildRNN(std::shared_ptr<ExpressionGraph> graph, NodePtr embeddings, NodePtr mask);
};

/// The conditional recurrent decoder: a first layer of cells with the attention over every
/// encoder after its first cell, further plain layers, and a two-layer output network over the
/// previous word's embedding, the recurrent output and the attention context. The recurrent
/// layers are built once per search and again when the batch shrinks.
class DecoderS2S : public DecoderBase {
public:
  /// Fatal unless "dim-rnn" and "dim-emb" are at least 1.
  DecoderS2S(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  ~DecoderS2S() override = default;

  std::shared_ptr<DecoderState> startState(std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::CorpusBatch> batch,
                                           std::vector<std::shared_ptr<EncoderState>>& encStates) override;
  std::shared_ptr<DecoderState> step(std::shared_ptr<ExpressionGraph> graph,
                                     std::shared_ptr<DecoderState> state) override;
  /// The weights of attention i in the last step, each [beam, srcLen, batch, 1]; empty before
  /// the first step or without such an attention.
  std::vector<NodePtr> getAlignments(int i = 0) override;
  /// Drops the recurrent layers and the output layer's shortlist state.
  void clear() override;

  /// The recurrent layers over the state's encoder states.
  std::shared_ptr<rnn::RNN> buildRNN(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<DecoderState> state);

  /// How often the recurrent layers were built (for checking that a step reuses them).
  std::size_t rnnBuilds() const { return rnnBuilds_; }

private:
  bool corlathNormalization() const;

  std::shared_ptr<rnn::RNN> rnn_;
  std::shared_ptr<mlp::MLP> output_;
  std::int32_t lastBatchSize_ = -1;
  std::size_t rnnBuilds_ = 0;
};

}  // namespace tavrin
