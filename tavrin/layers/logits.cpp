/*
 * Keeps output scores as one entry per factor group and turns them into readable scores or a loss.
 * Group 0 scores the lemmas; later groups, which need a factored vocabulary, score factors that a
 * word may lack. getFactoredLogits folds the best factor scores into the lemma scores, while
 * applyLossFunction splits the labels by group and sums the masked losses. A null entry stands for
 * a group without scores and keeps its place, so that indices still match the vocabulary.
 * Constants are made in the graph of group 0, so that entry must not be null.
 */
#include "tavrin/layers/logits.h"

#include <atomic>

#include "tavrin/common/logging.h"
#include "tavrin/data/factored_vocab.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"

namespace tavrin {

// The count is spread into a constant of the loss's shape. The loss is copied, not moved, because
// both initialisers need it.
RationalLoss::RationalLoss(NodePtr loss, float count)
    : loss_(loss), count_(constantOfSameShape(loss, inits::fromValue(count))) {}

// Plain scores have no count, so a null node takes its place; applyUnaryFunctions hands it on
// unchanged.
Logits::Logits(NodePtr logits) : Logits(std::make_shared<RationalLoss>(std::move(logits), NodePtr())) {}

Logits::Logits(std::shared_ptr<RationalLoss> entry) {
  groups_.push_back(std::move(entry));
}

Logits::Logits(std::vector<std::shared_ptr<RationalLoss>>&& groups, std::shared_ptr<FactoredVocab> vocab)
    : groups_(std::move(groups)), vocab_(std::move(vocab)) {}

std::shared_ptr<ExpressionGraph> Logits::graph() const {
  ABORT_IF(groups_.empty(), "Empty logits object??");
  return groups_[0]->loss()->graph();
}

NodePtr Logits::getLogits() const {
  ABORT_IF(groups_.empty(), "Attempted to read out logits on empty Logits object");
  ABORT_IF(vocab_, "getLogits() no longer supported for actual factored vocab");
  ABORT_IF(groups_.size() != 1, "Factors without factor mappings??");
  // With a single group and no hypotheses listed, this returns the stored node itself.
  return getFactoredLogits(0, nullptr, {}, 0);
}

NodePtr Logits::getFactoredLogits(std::size_t groupIndex, const std::shared_ptr<data::Shortlist>& shortlist,
                                  const std::vector<std::uint32_t>& hypIndices, std::size_t beamSize) const {
  ABORT_IF(groups_.empty(), "Attempted to read out logits on empty Logits object");
  ABORT_IF(groupIndex >= groups_.size() || !groups_[groupIndex], "Factor group {} out of range: {} groups", groupIndex,
           groups_.size());
  NodePtr scores = groups_[groupIndex]->loss();
  // The two branches fit together so that no factor counts twice. Take a lemma score of 1 and
  // factor scores 2, 5, 3: the lemma is read as 1 + 5 = 6 and the factors as -3, 0, -2. Choosing
  // the third factor gives 6 - 2 = 4, which equals 1 + 3.
  if(groupIndex > 0) {
    scores = subtract(scores, max(scores, -1));  // every row's best factor scores 0
  } else {
    // Each lemma is raised by the row's best score of every factor group it carries.
    for(std::size_t h = 1; h < groups_.size(); ++h) {
      if(!groups_[h])
        continue;
      ABORT_IF(!vocab_, "Factors without factor mappings??");
      NodePtr best = max(groups_[h]->loss(), -1);
      const std::vector<std::uint32_t> none;
      // The mask lines up with the last axis of the lemma scores, so with a shortlist it must
      // cover just the shortlisted lemmas. A 0 leaves the score of a lemma without this group as
      // it was.
      NodePtr presence = floatConstant(groupPresenceMask(h, shortlist ? shortlist->indices() : none));
      scores = add(scores, multiply(best, presence));
    }
  }
  if(hypIndices.empty())
    return scores;
  // The rows of the listed hypotheses, as [beam, 1, batch, units] (one time step).
  ABORT_IF(beamSize == 0 || hypIndices.size() % beamSize != 0, "{} hypothesis indices for a beam of {}",
           hypIndices.size(), beamSize);
  const int cols = scores->shape()[-1];
  // Flattening to rows below would mix time steps with hypotheses if there were more than one
  // step.
  ABORT_IF(scores->shape().size() >= 3 && scores->shape()[-3] != 1, "unexpected time extent for RNN state");
  const auto rows = static_cast<std::uint32_t>(scores->shape().elements() / cols);
  for(auto i : hypIndices)
    ABORT_IF(i >= rows, "Hypothesis index {} out of range for {} rows", i, rows);
  // Beam and batch are flattened into one row axis so that one index names a hypothesis. Six
  // indices with a beam of 3 then come back as [3, 1, 2, cols].
  scores = index_select(reshape(scores, {static_cast<int>(rows), cols}), 0, hypIndices);
  return reshape(scores, {static_cast<int>(beamSize), 1, static_cast<int>(hypIndices.size() / beamSize), cols});
}

// Returns the group's stored values as they are, without the shift or the added factor scores of
// getFactoredLogits.
TensorPtr Logits::getFactoredLogitsTensor(std::size_t groupIndex) const {
  ABORT_IF(groups_.empty(), "Attempted to read out logits on empty Logits object");
  ABORT_IF(groupIndex >= groups_.size() || !groups_[groupIndex], "Factor group {} out of range: {} groups", groupIndex,
           groups_.size());
  return groups_[groupIndex]->loss()->val();
}

NodePtr Logits::applyLossFunction(const Words& labels, const std::function<NodePtr(NodePtr, NodePtr)>& lossFn) const {
  static std::atomic<bool> logged{false};
  // exchange returns the old value, so just one call logs, even when several threads arrive
  // together.
  if(!logged.exchange(true))
    LOG(info, "[logits] Applying loss function for {} factor(s)", groups_.size());
  ABORT_IF(groups_.empty(), "Attempted to read out logits on empty Logits object");

  NodePtr first = groups_[0]->loss();
  const Shape& shape = first->shape();
  // There must be one label per row of scores: 6 labels over 100 units need exactly 600 elements.
  const std::size_t expected = labels.size() * static_cast<std::size_t>(shape[-1]);
  ABORT_IF(expected != static_cast<std::size_t>(shape.elements()), "Labels not matching logits shape ({} != {}, {})??",
           expected, shape.elements(), shape.toString());

  if(!vocab_) {
    ABORT_IF(groups_.size() != 1, "Factors without factor mappings??");
    std::vector<std::uint32_t> indices;
    indices.reserve(labels.size());
    for(const Word& label : labels)
      indices.push_back(label.toWordIndex());
    return lossFn(first, indexConstant(indices));
  }

  // Labels without a factor of a group select unit 0 there, and their mask zeroes that loss.
  const auto factors = factorizeWords(labels);
  NodePtr loss;
  for(std::size_t g = 0; g < vocab_->getNumGroups() && g < groups_.size(); ++g) {
    if(!groups_[g])
      continue;
    NodePtr indices = indexConstant(factors[g].indices);
    NodePtr masks = floatConstant(factors[g].masks);
    NodePtr groupLoss = lossFn(groups_[g]->loss(), indices);
    // The masks are a flat list with one value per label, so lossFn must return one loss per label
    // for this reshape to fit.
    groupLoss = multiply(groupLoss, reshape(masks, groupLoss->shape()));
    loss = loss ? add(loss, groupLoss) : groupLoss;
  }
  return loss;
}

Logits Logits::applyUnaryFunction(const std::function<NodePtr(NodePtr)>& f) const {
  return applyUnaryFunctions(f, f);
}

// Null groups stay null in the result instead of being dropped, since removing one would shift the
// later groups against the vocabulary. Counts and vocabulary carry over unchanged.
Logits Logits::applyUnaryFunctions(const std::function<NodePtr(NodePtr)>& fFirst,
                                   const std::function<NodePtr(NodePtr)>& fOther) const {
  std::vector<std::shared_ptr<RationalLoss>> mapped;
  mapped.reserve(groups_.size());
  for(std::size_t g = 0; g < groups_.size(); ++g) {
    const auto& entry = groups_[g];
    if(!entry) {
      mapped.push_back(nullptr);
      continue;
    }
    const auto& f = g == 0 ? fFirst : fOther;
    mapped.push_back(std::make_shared<RationalLoss>(f(entry->loss()), entry->count()));
  }
  return Logits(std::move(mapped), vocab_);
}

// Gives one label set per group, in word order. Without a vocabulary there is a single set whose
// masks stay empty, so callers must not read them. With one, a group in which three words have
// factors 4, none and 2 yields indices 4, 0, 2 and masks 1, 0, 1.
std::vector<Logits::GroupLabels> Logits::factorizeWords(const Words& words) const {
  if(!vocab_) {
    ABORT_IF(groups_.size() != 1, "Factors without factor mappings??");
    GroupLabels labels;
    labels.indices.reserve(words.size());
    for(const Word& word : words)
      labels.indices.push_back(word.toWordIndex());
    return {std::move(labels)};
  }
  const std::size_t groups = vocab_->getNumGroups();
  std::vector<GroupLabels> result(groups);
  for(std::size_t g = 0; g < groups; ++g) {
    result[g].indices.reserve(words.size());
    result[g].masks.reserve(words.size());
    for(const Word& word : words) {
      const std::size_t f = vocab_->getFactor(word, g);
      const bool valid = FactoredVocab::isFactorValid(f);
      result[g].indices.push_back(valid ? static_cast<std::uint32_t>(f) : 0u);
      result[g].masks.push_back(valid ? 1.0f : 0.0f);
    }
  }
  return result;
}

// Reads vocab_ without a check, so the caller must have made sure it is set.
std::vector<float> Logits::groupPresenceMask(std::size_t groupIndex,
                                             const std::vector<std::uint32_t>& lemmaIndices) const {
  const auto range = vocab_->getGroupRange(0);
  // An empty list means the whole lemma range, so an empty shortlist acts like none.
  const std::size_t n = lemmaIndices.empty() ? range.second - range.first : lemmaIndices.size();
  std::vector<float> mask(n);
  for(std::size_t i = 0; i < n; ++i) {
    // Shortlist entries count from the start of the vocabulary's units, lemmas from 0: with a
    // range starting at 10, entry 12 is lemma 2.
    const std::size_t lemma = lemmaIndices.empty() ? i : lemmaIndices[i] - range.first;
    mask[i] = vocab_->lemmaHasFactorGroup(lemma, groupIndex) ? 1.0f : 0.0f;
  }
  return mask;
}

NodePtr Logits::floatConstant(const std::vector<float>& values) const {
  return floatConstant(Shape({static_cast<int>(values.size())}), values);
}

NodePtr Logits::floatConstant(const Shape& shape, const std::vector<float>& values) const {
  return graph()->constant(shape, inits::fromVector(values), ElementType::float32);
}

NodePtr Logits::indexConstant(const std::vector<std::uint32_t>& values) const {
  return graph()->indices(values);
}

}  // namespace tavrin
