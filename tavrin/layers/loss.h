#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "tavrin/layers/logits.h"

namespace tavrin {

class Options;

/// Folds several losses, each with its label count, into one total loss and one total count;
/// how depends on the variant. Filled part by part with add, then read; used by the one thread
/// owning the graph of its expressions.
class MultiRationalLoss : public RationalLoss {
public:
  MultiRationalLoss() = default;
  ~MultiRationalLoss() override = default;

  /// Folds the part (which must carry a loss and a count) into the totals, then keeps a copy.
  virtual void add(const RationalLoss& current);

  /// Every part added, in order.
  const std::vector<RationalLoss>& parts() const { return partialLosses_; }

protected:
  /// The new total loss; sees the parts before the current one.
  virtual NodePtr combineLoss(const RationalLoss& current) const = 0;
  /// The new total count; runs after the total loss has been replaced.
  virtual NodePtr combineCount(const RationalLoss& current) const = 0;

  std::vector<RationalLoss> partialLosses_;
};

/// Loss L1 + L2 + ..., count C1 + C2 + ...
class SumMultiRationalLoss : public MultiRationalLoss {
public:
  ~SumMultiRationalLoss() override = default;

protected:
  NodePtr combineLoss(const RationalLoss& current) const override;
  NodePtr combineCount(const RationalLoss& current) const override;
};

/// Every later loss rescaled to the label count of the first: loss L1 + L2·C1/C2 + ..., count C1.
class ScaledMultiRationalLoss : public MultiRationalLoss {
public:
  ~ScaledMultiRationalLoss() override = default;

protected:
  NodePtr combineLoss(const RationalLoss& current) const override;
  NodePtr combineCount(const RationalLoss& current) const override;
};

/// A sum of per-part means: loss L1/C1 + L2/C2 + ..., count a constant 1 of shape {1}.
class MeanMultiRationalLoss : public MultiRationalLoss {
public:
  ~MeanMultiRationalLoss() override = default;

protected:
  NodePtr combineLoss(const RationalLoss& current) const override;
  NodePtr combineCount(const RationalLoss& current) const override;
};

/// A loss per label position, summed over `axes` into a loss and its label count. Built once and
/// then only read; each call builds nodes in the graph of the logits. Held by shared pointers made
/// from the concrete type (the class has no virtual destructor).
class LabelwiseLoss {
public:
  explicit LabelwiseLoss(std::vector<int> axes) : axes_(std::move(axes)) {}

  /// The masked, weighted loss per label position; mask and label weights may be empty.
  virtual NodePtr compute(Logits logits, const Words& labels, NodePtr mask, NodePtr labelWeights) = 0;
  /// The reduced compute result; the label count is the summed mask, or without a mask the
  /// number of positions summed.
  virtual RationalLoss apply(Logits logits, const Words& labels, NodePtr mask, NodePtr labelWeights);

  const std::vector<int>& axes() const { return axes_; }

  /// The loss and the labels, both float32, each summed over every axis in order.
  RationalLoss reduce(NodePtr loss, NodePtr labels) const;
  /// The float32 loss summed over every axis, with the number of positions per result element.
  RationalLoss reduce(NodePtr loss) const;

protected:
  ~LabelwiseLoss() = default;

  std::vector<int> axes_;
};

/// Cross-entropy: label smoothing on the first factor group, factorWeight on every later one.
class CrossEntropyLoss : public LabelwiseLoss {
public:
  CrossEntropyLoss(std::vector<int> axes, float labelSmoothing, float factorWeight)
      : LabelwiseLoss(std::move(axes)), labelSmoothing_(labelSmoothing), factorWeight_(factorWeight) {}
  virtual ~CrossEntropyLoss() = default;

  NodePtr compute(Logits logits, const Words& labels, NodePtr mask, NodePtr labelWeights) override;

  float labelSmoothing() const { return labelSmoothing_; }
  float factorWeight() const { return factorWeight_; }

protected:
  float labelSmoothing_;
  float factorWeight_;
};

/// Label weights of 0 flag wrong target words: a sentence without one gets its cross-entropy, a
/// sentence with some only the unlikelihood of its flagged words. Plain vocabularies only.
class SequenceUnlikelihoodLoss : public CrossEntropyLoss {
public:
  using CrossEntropyLoss::CrossEntropyLoss;
  NodePtr compute(Logits logits, const Words& labels, NodePtr mask, NodePtr labelWeights) override;
};

/// Cross-entropy for scoring: summed per sentence, or with wordScores one loss per word and the
/// count of real words of each sentence.
class RescorerLoss : public CrossEntropyLoss {
public:
  RescorerLoss(std::vector<int> axes, float labelSmoothing, float factorWeight, bool wordScores)
      : CrossEntropyLoss(std::move(axes), labelSmoothing, factorWeight), wordScores_(wordScores) {}

  RationalLoss apply(Logits logits, const Words& labels, NodePtr mask, NodePtr labelWeights) override;

  bool wordScores() const { return wordScores_; }

private:
  bool wordScores_;
};

/// The label-wise loss a run needs: the rescorer's for "cost-type" "ce-rescore" (per sentence, or
/// per word with "word-scores"), the sequence unlikelihood with "unlikelihood-loss" (which needs
/// word-level data weights), else the cross-entropy summed over time and batch. Smoothing from
/// "label-smoothing" outside inference, factor weight from "factor-weight".
std::shared_ptr<LabelwiseLoss> newLoss(std::shared_ptr<Options> options, bool inference);

/// An empty accumulator of the kind "multi-loss-type" names: "sum" (also when absent), "scaled"
/// or "mean"; fatal check for anything else.
std::shared_ptr<MultiRationalLoss> newMultiLoss(std::shared_ptr<Options> options);

}  // namespace tavrin
