#pragma once

#include <memory>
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

/// An empty accumulator of the kind "multi-loss-type" names: "sum" (also when absent), "scaled"
/// or "mean"; fatal check for anything else.
std::shared_ptr<MultiRationalLoss> newMultiLoss(std::shared_ptr<Options> options);

}  // namespace tavrin
