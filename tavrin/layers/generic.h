#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/common/shape.h"
#include "tavrin/data/vocab_base.h"
#include "tavrin/graph/node.h"
#include "tavrin/layers/factory.h"
#include "tavrin/layers/logits.h"

namespace tavrin {

class ExpressionGraph;

namespace data {
class Shortlist;
class SubBatch;
}  // namespace data

class IUnaryLayer;
class IUnaryLogitLayer;

namespace mlp {

/// A factory of one-input layers.
class LayerFactory : public Factory {
public:
  using Factory::Factory;
  ~LayerFactory() override = default;
  /// Builds the layer into the graph over this factory's option set.
  virtual std::shared_ptr<IUnaryLayer> construct(std::shared_ptr<ExpressionGraph> graph) = 0;
};

/// A factory of layers whose output is scores.
class LogitLayerFactory : public Factory {
public:
  using Factory::Factory;
  ~LogitLayerFactory() override = default;
  /// Builds the layer into the graph over this factory's option set.
  virtual std::shared_ptr<IUnaryLogitLayer> construct(std::shared_ptr<ExpressionGraph> graph) = 0;
};

}  // namespace mlp

/// The graph a layer builds into and the options it reads (for a layer built by a factory,
/// the factory's own option set). Used by the one thread owning the graph.
class LayerBase {
public:
  LayerBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : graph_(std::move(graph)), options_(std::move(options)) {}

  /// An option; a missing key is a fatal check.
  template <typename T>
  T opt(const std::string& key) const {
    return options_->get<T>(key);
  }
  /// An option, or the default when the key is absent.
  template <typename T>
  T opt(const std::string& key, T defaultValue) const {
    return options_->get<T>(key, std::move(defaultValue));
  }

protected:
  // In this order, so that the options go first when the layer is destroyed. The graph handle
  // is not fixed: an encoder or decoder made before its graph takes each build's graph.
  std::shared_ptr<ExpressionGraph> graph_;
  std::shared_ptr<Options> options_;
};

/// A layer of one input expression and one output expression.
class IUnaryLayer {
public:
  virtual ~IUnaryLayer() = default;
  /// A one-element list goes to apply(expression); more is "Not implemented".
  virtual NodePtr apply(const std::vector<NodePtr>& inputs);
  virtual NodePtr apply(NodePtr input) = 0;
};

/// A one-input layer whose output is scores (Logits); its plain apply reads them whole.
class IUnaryLogitLayer : public IUnaryLayer {
public:
  ~IUnaryLogitLayer() override = default;
  NodePtr apply(const std::vector<NodePtr>& inputs) override;
  NodePtr apply(NodePtr input) override;
  /// A one-element list goes to applyAsLogits(expression); more is "Not implemented".
  virtual Logits applyAsLogits(const std::vector<NodePtr>& inputs);
  virtual Logits applyAsLogits(NodePtr input) = 0;
};

/// A layer turning word ids into embeddings.
class IEmbeddingLayer {
public:
  /// The embeddings of the words, laid out in the shape (last dimension the embedding width).
  virtual NodePtr apply(const Words& words, const Shape& shape) = 0;
  /// The embeddings [width x sentences x dimEmb] and mask [width x sentences x 1] of a stream.
  virtual std::pair<NodePtr, NodePtr> apply(std::shared_ptr<data::SubBatch> subBatch) = 0;
  /// The embeddings of the word indices, laid out in the shape.
  virtual NodePtr applyIndices(const std::vector<WordIndex>& indices, const Shape& shape) = 0;
  virtual ~IEmbeddingLayer() = default;
};

/// A layer that takes a per-batch output shortlist.
class IHasShortList {
public:
  virtual void setShortlist(std::shared_ptr<data::Shortlist> shortlist) = 0;
  /// Forgets the shortlist and what was built for it.
  virtual void clear() = 0;

protected:
  ~IHasShortList() = default;
};

/// The common base of encoders and decoders: parameter prefix, input stream, inference flag and
/// one embedding layer per stream, made on first use. Used by the thread owning the graph.
class EncoderDecoderLayerBase : public LayerBase {
public:
  /// "prefix" and "index" in the options win over the given prefix and stream index.
  EncoderDecoderLayerBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options,
                          const std::string& prefix, std::size_t batchIndex, float dropoutEmbeddings,
                          bool embeddingFix);
  virtual ~EncoderDecoderLayerBase();

  /// The embedding layer of this object's stream, created on the first request.
  std::shared_ptr<IEmbeddingLayer> getEmbeddingLayer(bool ulr = false);

protected:
  std::string prefix_;
  bool embeddingFix_;
  float embeddingDropout_;
  bool inference_;
  std::size_t batchIndex_;
  std::vector<std::shared_ptr<IEmbeddingLayer>> embeddingLayers_;  // by stream index, filled on first use

private:
  std::shared_ptr<IEmbeddingLayer> createWordEmbeddingLayer();
  std::shared_ptr<IEmbeddingLayer> createULREmbeddingLayer();
};

namespace mlp {

/// The dense layer's "activation" codes; any other value counts as linear.
enum class ActivationCode : int { linear = 0, tanh = 1, sigmoid = 2, relu = 3, leakyRelu = 4, pRelu = 5, swish = 6 };

/// A fully connected layer over one or several inputs, each with its own projection (and
/// optional layer normalisation), combined by the activation. Reads its options at each apply.
class Dense : public LayerBase, public IUnaryLayer {
public:
  Dense(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : LayerBase(std::move(graph), std::move(options)) {}
  ~Dense() override = default;

  NodePtr apply(const std::vector<NodePtr>& inputs) override;
  NodePtr apply(NodePtr input) override { return apply(std::vector<NodePtr>{std::move(input)}); }
};

}  // namespace mlp

/// affine(x, prefix_W<suffix>, prefix_b<suffix>) to outDim, then the activation (when given)
/// and dropout (when dropProb is not 0).
NodePtr denseWithParams(NodePtr x, const std::string& prefix, const std::string& suffix, int outDim,
                        const std::function<NodePtr(NodePtr)>& activation = {}, float dropProb = 0.0f);
/// The same with the weight and bias at hand.
NodePtr denseWith(NodePtr x, const NodePtr& W, const NodePtr& b, const std::function<NodePtr(NodePtr)>& activation,
                  float dropProb);

/// Layer normalisation over the last axis with prefix_ln_scale<suffix> and prefix_ln_bias<suffix>,
/// epsilon 1e-6.
NodePtr layerNormWithParams(NodePtr x, const std::string& prefix, const std::string& suffix);

}  // namespace tavrin
