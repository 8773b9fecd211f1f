#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tavrin/layers/generic.h"

namespace tavrin {

namespace data {
class Shortlist;
}

namespace mlp {

/// Builds dense layers over its option set ("prefix", "dim", "activation", ...).
class DenseFactory : public LayerFactory {
public:
  using LayerFactory::LayerFactory;
  ~DenseFactory() override = default;
  /// A dense layer sharing this factory's option set.
  std::shared_ptr<IUnaryLayer> construct(std::shared_ptr<ExpressionGraph> graph) override;
};

/// Builds output layers over its option set, optionally tied to a named parameter.
class OutputFactory : public LogitLayerFactory {
public:
  using LogitLayerFactory::LogitLayerFactory;
  ~OutputFactory() override = default;

  /// Ties the built layers' projection to the graph parameter of that name (used transposed).
  Accumulator<OutputFactory> tieTransposed(const std::string& name);

  /// An output layer sharing this factory's option set, tied when the graph holds the named
  /// parameter, with this factory's shortlist (possibly none).
  std::shared_ptr<IUnaryLogitLayer> construct(std::shared_ptr<ExpressionGraph> graph) override;

protected:
  std::string tiedTransposedName_;
  std::shared_ptr<data::Shortlist> shortlist_;
};

/// A chain of one-input layers; the last one may give scores and take a shortlist. Used by the
/// graph's thread only.
class MLP : public IUnaryLogitLayer, public IHasShortList {
public:
  MLP(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : graph_(std::move(graph)), options_(std::move(options)) {}
  ~MLP() override = default;

  void appendLayer(std::shared_ptr<IUnaryLayer> layer) { layers_.push_back(std::move(layer)); }

  /// The layers in order; the first takes the whole list when it holds several inputs.
  NodePtr apply(const std::vector<NodePtr>& inputs) override;
  NodePtr apply(NodePtr input) override { return apply(std::vector<NodePtr>{std::move(input)}); }
  /// As apply, the last layer giving scores; fatal when it cannot.
  Logits applyAsLogits(const std::vector<NodePtr>& inputs) override;
  Logits applyAsLogits(NodePtr input) override { return applyAsLogits(std::vector<NodePtr>{std::move(input)}); }

  /// Hands the shortlist to the last layer; fatal when it takes none.
  void setShortlist(std::shared_ptr<data::Shortlist> shortlist) override;
  /// Clears the last layer when it takes shortlists.
  void clear() override;

private:
  /// Every layer but the last over the inputs (the first one given the whole list).
  NodePtr applyAllButLast(const std::vector<NodePtr>& inputs);

  std::shared_ptr<ExpressionGraph> graph_;
  std::shared_ptr<Options> options_;
  std::vector<std::shared_ptr<IUnaryLayer>> layers_;
};

/// Builds an MLP from a list of layer factories; its own options fill the gaps of each member's
/// options just before that member is built.
class MLPFactory : public Factory {
public:
  using Factory::Factory;
  ~MLPFactory() override = default;

  /// Lets an output (logit-layer) factory stand in the list of layer factories.
  template <class WrappedFactory>
  class AsLayerFactory : public LayerFactory {
  public:
    /// Keeps a copy of the factory, sharing its option set; the wrapper's own options are fresh.
    explicit AsLayerFactory(const WrappedFactory& wrapped) : wrapped_(wrapped) {}
    ~AsLayerFactory() override = default;

    /// The wrapped factory's layer, as a one-input layer.
    std::shared_ptr<IUnaryLayer> construct(std::shared_ptr<ExpressionGraph> graph) override;

    /// The wrapped factory, whose options the MLP factory merges into.
    WrappedFactory& wrapped() { return wrapped_; }

  private:
    WrappedFactory wrapped_;
  };

  /// Appends a shared copy of a one-input layer factory (sharing its option set).
  template <class F, typename = std::enable_if_t<std::is_base_of_v<LayerFactory, F>>>
  Accumulator<MLPFactory> appendLayer(const F& factory);
  /// Appends an output factory, wrapped.
  Accumulator<MLPFactory> appendLayer(const OutputFactory& factory);

  /// The MLP of every member's layer, in order, sharing this factory's option set.
  std::shared_ptr<MLP> construct(std::shared_ptr<ExpressionGraph> graph);

protected:
  std::vector<std::shared_ptr<LayerFactory>> layers_;
};

/// The layer itself; fatal when the wrapped factory built nothing.
std::shared_ptr<IUnaryLayer> checkedLayer(std::shared_ptr<IUnaryLayer> layer);

template <class WrappedFactory>
std::shared_ptr<IUnaryLayer> MLPFactory::AsLayerFactory<WrappedFactory>::construct(
    std::shared_ptr<ExpressionGraph> graph) {
  return checkedLayer(wrapped_.construct(std::move(graph)));
}

template <class F, typename>
Accumulator<MLPFactory> MLPFactory::appendLayer(const F& factory) {
  layers_.push_back(newShared<F>(factory));
  return Accumulator<MLPFactory>(*this);
}

}  // namespace mlp
}  // namespace tavrin
