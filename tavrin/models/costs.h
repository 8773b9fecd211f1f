#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "tavrin/layers/loss.h"
#include "tavrin/layers/weight.h"
#include "tavrin/models/model_base.h"

namespace tavrin {

class Options;

namespace data {
class CorpusBatch;
}

/// The guided-alignment loss of the decoder's attention [1, source, sentences, target] against
/// the batch's alignments ("guided-alignment-cost" "ce", "mse" or "mult"), weighted by
/// "guided-alignment-weight"; under "multi-loss-type" "sum" the label count is weighted too.
RationalLoss guidedAlignmentCost(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
                                 std::shared_ptr<Options> options, NodePtr attention);

namespace models {

/// Turns one batch into a loss by running a model on it. Keeps no state between calls; used by
/// one thread with one graph.
class ICost {
public:
  virtual std::shared_ptr<MultiRationalLoss> apply(std::shared_ptr<IModel> model,
                                                   std::shared_ptr<ExpressionGraph> graph,
                                                   std::shared_ptr<data::Batch> batch, bool clearGraph = true) = 0;
  virtual ~ICost() = default;
};

/// Cross-entropy of an encoder-decoder model over the target words, with the guided-alignment
/// part when "guided-alignment" is not "none" outside inference.
class EncoderDecoderCECost : public ICost {
public:
  /// Inference from "inference", data weights when "data-weighting" is set (at the level
  /// "data-weighting-type"), the label-wise loss of newLoss.
  explicit EncoderDecoderCECost(std::shared_ptr<Options> options);
  ~EncoderDecoderCECost() override = default;

  std::shared_ptr<MultiRationalLoss> apply(std::shared_ptr<IModel> model, std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::Batch> batch, bool clearGraph = true) override;

protected:
  std::shared_ptr<Options> options_;
  bool inference_;
  bool toBeWeighted_;
  std::shared_ptr<LabelwiseLoss> loss_;
  std::shared_ptr<WeightingBase> weighter_;
};

/// Cross-entropy of every classifier of an encoder-classifier model, one part each in classifier
/// order.
class EncoderClassifierCECost : public ICost {
public:
  explicit EncoderClassifierCECost(std::shared_ptr<Options> options);
  ~EncoderClassifierCECost() override = default;

  std::shared_ptr<MultiRationalLoss> apply(std::shared_ptr<IModel> model, std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::Batch> batch, bool clearGraph = true) override;

protected:
  std::shared_ptr<Options> options_;
  std::shared_ptr<LabelwiseLoss> loss_;
};

/// The margin ranking loss over the three score tensors of an encoder-pooler model in rank
/// training: true pairs against the wrong pairs of both directions.
class EncoderPoolerRankCost : public ICost {
public:
  EncoderPoolerRankCost(bool inference, float margin, float normalizer)
      : inference_(inference), margin_(margin), normalizer_(normalizer) {}
  /// Inference from "inference"; margin and normalizer the two values of "train-embedder-rank"
  /// (0.3 and 0 when it gives fewer).
  explicit EncoderPoolerRankCost(std::shared_ptr<Options> options);
  ~EncoderPoolerRankCost() override = default;

  std::shared_ptr<MultiRationalLoss> apply(std::shared_ptr<IModel> model, std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::Batch> batch, bool clearGraph = true) override;

protected:
  bool inference_;
  float margin_;
  float normalizer_;
};

/// A model and its loss as one training criterion.
class ICriterionFunction {
public:
  virtual ~ICriterionFunction() = default;
  virtual void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) = 0;
  virtual void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name,
                    bool saveTranslatorConfig = false) = 0;
  virtual std::shared_ptr<MultiRationalLoss> build(std::shared_ptr<ExpressionGraph> graph,
                                                   std::shared_ptr<data::Batch> batch, bool clearGraph = true) = 0;
  virtual void clear(std::shared_ptr<ExpressionGraph> graph) = 0;
};

/// Binds one model to one cost: loading, saving and clearing go to the model, build to the cost.
class Trainer : public ICriterionFunction {
public:
  Trainer(std::shared_ptr<IModel> model, std::shared_ptr<ICost> cost)
      : model_(std::move(model)), cost_(std::move(cost)) {}
  ~Trainer() override = default;

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override {
    model_->load(graph, name, markReloaded);
  }
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name,
            bool saveTranslatorConfig = false) override {
    model_->save(graph, name, saveTranslatorConfig);
  }
  std::shared_ptr<MultiRationalLoss> build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch,
                                           bool clearGraph = true) override {
    return cost_->apply(model_, graph, batch, clearGraph);
  }
  void clear(std::shared_ptr<ExpressionGraph> graph) override { model_->clear(graph); }

  std::shared_ptr<IModel> getModel() const { return model_; }

private:
  std::shared_ptr<IModel> model_;
  std::shared_ptr<ICost> cost_;
};

}  // namespace models
}  // namespace tavrin
