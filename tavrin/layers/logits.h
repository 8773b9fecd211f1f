#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "tavrin/common/shape.h"
#include "tavrin/data/vocab_base.h"
#include "tavrin/graph/node.h"

namespace tavrin {

class ExpressionGraph;
class FactoredVocab;

namespace data {
class Shortlist;
}

/// A loss carried as two expressions: the loss and the count of labels it stands for. Either
/// may be empty; inside Logits only the loss (a group's scores) is set. Immutable once built.
class RationalLoss {
public:
  RationalLoss() = default;
  /// Both handles as given.
  RationalLoss(NodePtr loss, NodePtr count) : loss_(std::move(loss)), count_(std::move(count)) {}
  /// The count becomes a constant shaped and typed like the (present) loss, every element `count`.
  RationalLoss(NodePtr loss, float count);
  RationalLoss(const RationalLoss&) = default;
  RationalLoss& operator=(const RationalLoss&) = default;
  virtual ~RationalLoss() = default;

  NodePtr loss() const { return loss_; }
  NodePtr count() const { return count_; }

protected:
  // Declared in this order so that the count is released first.
  NodePtr loss_;
  NodePtr count_;
};

/// The scores an output layer returns, one entry per factor group (a single group for a plain
/// vocabulary). A small value type: copies share the entries. Never changed after construction;
/// used by the one thread owning the graph of its expressions.
class Logits {
public:
  /// The labels of one factor group: parallel lists, one element per label word.
  struct GroupLabels {
    std::vector<std::uint32_t> indices;
    std::vector<float> masks;
  };

  /// No groups: what a decoder state holds before its first step.
  Logits() = default;
  /// One group over the expression, without a count.
  explicit Logits(NodePtr logits);
  /// One group sharing an existing entry.
  explicit Logits(std::shared_ptr<RationalLoss> entry);
  /// The groups (taken over) and the factored vocabulary they follow (null for a plain one).
  Logits(std::vector<std::shared_ptr<RationalLoss>>&& groups, std::shared_ptr<FactoredVocab> vocab);

  /// The graph of the first entry; fatal when there are none.
  std::shared_ptr<ExpressionGraph> graph() const;

  /// The whole score expression of a plain vocabulary.
  NodePtr getLogits() const;
  /// The decoding scores of one group, for an optional shortlist and hypothesis selection.
  NodePtr getFactoredLogits(std::size_t groupIndex, const std::shared_ptr<data::Shortlist>& shortlist = nullptr,
                            const std::vector<std::uint32_t>& hypIndices = {}, std::size_t beamSize = 0) const;
  /// The value tensor of a group's scores, read after the forward pass.
  TensorPtr getFactoredLogitsTensor(std::size_t groupIndex) const;

  /// The summed per-label loss that lossFn (scores, label indices) gives for one label per row.
  NodePtr applyLossFunction(const Words& labels,
                            const std::function<NodePtr(NodePtr /*logits*/, NodePtr /*indices*/)>& lossFn) const;
  /// Every present entry mapped through f; counts and vocabulary shared.
  Logits applyUnaryFunction(const std::function<NodePtr(NodePtr)>& f) const;
  /// The first entry mapped through fFirst, every later one through fOther.
  Logits applyUnaryFunctions(const std::function<NodePtr(NodePtr)>& fFirst,
                             const std::function<NodePtr(NodePtr)>& fOther) const;

  /// The labels of every factor group.
  std::vector<GroupLabels> factorizeWords(const Words& words) const;

  /// The number of factor groups (entries).
  std::size_t getNumFactorGroups() const { return groups_.size(); }
  bool empty() const { return groups_.empty(); }
  const std::shared_ptr<FactoredVocab>& getFactoredVocab() const { return vocab_; }

  /// Per lemma (every lemma, or the shortlisted lemma units in order): 1 when it carries the
  /// group, else 0.
  std::vector<float> groupPresenceMask(std::size_t groupIndex, const std::vector<std::uint32_t>& lemmaIndices) const;

  /// A float32 constant of shape {n} (or the given shape) holding a copy of the values.
  NodePtr floatConstant(const std::vector<float>& values) const;
  NodePtr floatConstant(const Shape& shape, const std::vector<float>& values) const;
  /// The one-axis uint32 index constant of the values.
  NodePtr indexConstant(const std::vector<std::uint32_t>& values) const;

private:
  std::vector<std::shared_ptr<RationalLoss>> groups_;
  std::shared_ptr<FactoredVocab> vocab_;
};

}  // namespace tavrin
