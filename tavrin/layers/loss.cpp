/*
 * Builds the graph expressions that turn output scores into losses for training or scoring, and
 * folds several losses into one. A labelwise loss first computes a value per label position, with
 * padding masked out and label weights applied, then sums it over its axes next to a label count.
 * The accumulators take such pairs through add and combine them by plain sum, by rescaling or by
 * means. The two factories at the end pick the variants from the options.
 */
#include "tavrin/layers/loss.h"

#include <string>

#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"

namespace tavrin {

// The total loss is replaced first, so combineCount has to test count_, not loss_, to recognise
// the first part. The part is stored last; from the second call on, partialLosses_.front() is the
// first part.
void MultiRationalLoss::add(const RationalLoss& current) {
  loss_ = combineLoss(current);
  count_ = combineCount(current);
  partialLosses_.push_back(current);
}

NodePtr SumMultiRationalLoss::combineLoss(const RationalLoss& current) const {
  return loss_ ? tavrin::add(loss_, current.loss()) : current.loss();
}

NodePtr SumMultiRationalLoss::combineCount(const RationalLoss& current) const {
  return count_ ? tavrin::add(count_, current.count()) : current.count();
}

NodePtr ScaledMultiRationalLoss::combineLoss(const RationalLoss& current) const {
  if(!loss_)
    return current.loss();
  // With the first count as common base the ratio stays a sum of means: losses 10 and 12 with
  // counts 5 and 3 give 10 + 12 * 5 / 3 = 30 over the count 5, which is 6 = 10/5 + 12/3.
  const NodePtr firstCount = partialLosses_.front().count();
  return tavrin::add(loss_, divide(multiply(current.loss(), firstCount), current.count()));
}

NodePtr ScaledMultiRationalLoss::combineCount(const RationalLoss& current) const {
  return count_ ? count_ : current.count();
}

NodePtr MeanMultiRationalLoss::combineLoss(const RationalLoss& current) const {
  const NodePtr mean = divide(current.loss(), current.count());
  return loss_ ? tavrin::add(loss_, mean) : mean;
}

NodePtr MeanMultiRationalLoss::combineCount(const RationalLoss& current) const {
  if(count_)
    return count_;
  return current.count()->graph()->constant({1}, inits::fromValue(1.f), current.loss()->valueType());
}

RationalLoss LabelwiseLoss::apply(Logits logits, const Words& labels, NodePtr mask, NodePtr labelWeights) {
  NodePtr loss = compute(std::move(logits), labels, mask, std::move(labelWeights));
  // The count is the summed mask, without the label weights: mask 1, 1, 0 counts 2 labels even
  // where a weight halves one of their losses.
  return mask ? reduce(loss, mask) : reduce(loss);
}

RationalLoss LabelwiseLoss::reduce(NodePtr loss, NodePtr labels) const {
  ABORT_IF(!loss, "Loss has not been computed");
  ABORT_IF(!labels, "Labels have not been computed");
  NodePtr lossSum = cast(loss, ElementType::float32);
  NodePtr labelsSum = cast(labels, ElementType::float32);
  for(int axis : axes_) {
    lossSum = sum(lossSum, axis);
    labelsSum = sum(labelsSum, axis);
  }
  return RationalLoss(lossSum, labelsSum);
}

RationalLoss LabelwiseLoss::reduce(NodePtr loss) const {
  ABORT_IF(!loss, "Loss has not been computed");
  NodePtr lossSum = cast(loss, ElementType::float32);
  for(int axis : axes_)
    lossSum = sum(lossSum, axis);
  // Positions merged into one result element: a loss of shape {7, 4, 1} gives 28 when summed over
  // time and batch, and 7 when summed over time alone.
  const float count = static_cast<float>(loss->shape().elements()) / static_cast<float>(lossSum->shape().elements());
  return RationalLoss(lossSum, count);
}

namespace {
// The factor-weight line is written once per process.
bool factorWeightLogged = false;
}  // namespace

NodePtr CrossEntropyLoss::compute(Logits logits, const Words& labels, NodePtr mask, NodePtr labelWeights) {
  // False during the first call of the lambda and true afterwards. Smoothing and factor weight
  // therefore rely on applyLossFunction visiting the first group before the others.
  bool inFactor = false;
  NodePtr ce = logits.applyLossFunction(labels, [&](NodePtr groupLogits, NodePtr indices) {
    groupLogits = ensureAxes(groupLogits, 3);
    const float smoothing = inFactor ? 0.f : labelSmoothing_;
    NodePtr groupCe = crossEntropy(groupLogits, indices, smoothing);
    if(inFactor && factorWeight_ != 1.f) {
      if(!factorWeightLogged) {
        LOG(info, "scaling factor losses with weight {}", factorWeight_);
        factorWeightLogged = true;
      }
      groupCe = multiplyScalar(groupCe, factorWeight_);
    }
    inFactor = true;
    return groupCe;
  });

  if(mask)
    ce = multiply(ce, cast(mask, ElementType::float32));
  if(labelWeights) {
    // A size of one on the time axis means one weight per sentence, which the product spreads over
    // its words.
    const bool wordLevel = labelWeights->shape()[-3] > 1;
    ABORT_IF(wordLevel && logits.getNumFactorGroups() > 1,
             "CE loss with word-level label weights is not implemented for factors");
    ce = multiply(ce, cast(labelWeights, ElementType::float32));
  }
  return ce;
}

NodePtr SequenceUnlikelihoodLoss::compute(Logits logits, const Words& labels, NodePtr mask, NodePtr labelWeights) {
  // The label weights are withheld here because below they act as error flags, not as multipliers.
  NodePtr ce = CrossEntropyLoss::compute(logits, labels, mask, nullptr);
  if(!labelWeights)
    return ce;
  ABORT_IF(logits.getNumFactorGroups() > 1, "Unlikelihood loss is not implemented for factors");
  ABORT_IF(!mask, "mask is required");

  NodePtr errorMask =
      multiply(scalarMinus(1.f, cast(labelWeights, ElementType::float32)), cast(mask, ElementType::float32));
  // The unlikelihood gathers with four-axis indices, so the logits need four axes too.
  NodePtr ul = logits.applyLossFunction(labels, [](NodePtr groupLogits, NodePtr indices) {
    return cast(unlikelihood(ensureAxes(groupLogits, 4), indices), ElementType::float32);
  });
  // This is 1 for a sentence without a flagged word. Weights 1, 0, 1 under mask 1, 1, 0 give the
  // error mask 0, 1, 0 and the sum 1, so the sentence keeps just the unlikelihood of its second
  // word. The test is exact: a weight of 0.9 on a real word already switches its sentence over.
  NodePtr onlyCe = eq(sum(errorMask, -3), 0.f);
  ul = multiply(errorMask, ul);
  return add(multiply(onlyCe, ce), multiply(scalarMinus(1.f, onlyCe), ul));
}

RationalLoss RescorerLoss::apply(Logits logits, const Words& labels, NodePtr mask, NodePtr labelWeights) {
  NodePtr ce = CrossEntropyLoss::compute(std::move(logits), labels, mask, std::move(labelWeights));
  if(!wordScores_)
    return reduce(ce, mask);
  ABORT_IF(!ce, "Loss has not been computed");
  ABORT_IF(!mask, "Word-level CE from rescorer must have mask");
  // The loss stays unsummed while the count is per sentence: 7 words by 4 sentences give 28 losses
  // and 4 counts.
  return RationalLoss(ce, sum(cast(mask, ElementType::float32), -3));
}

std::shared_ptr<LabelwiseLoss> newLoss(std::shared_ptr<Options> options, bool inference) {
  const float smoothing = inference ? 0.f : options->get<float>("label-smoothing", 0.f);
  const float factorWeight = options->get<float>("factor-weight", 1.f);
  if(options->get<std::string>("cost-type", "ce-mean") == "ce-rescore") {
    // One loss per sentence (axis -3 is time), or one per word.
    const bool wordScores = options->get<bool>("word-scores", false);
    return std::make_shared<RescorerLoss>(std::vector<int>{-3}, smoothing, factorWeight, wordScores);
  }
  // Training sums over time and batch; the cost divides by the count where it needs a mean.
  const std::vector<int> axes{-3, -2};
  if(options->get<bool>("unlikelihood-loss", false)) {
    ABORT_IF(!options->hasAndNotEmpty("data-weighting")
                 || options->get<std::string>("data-weighting-type", "sentence") != "word",
             "Unlikelihood loss training requires error annotation in form of per-target-label scores");
    return std::make_shared<SequenceUnlikelihoodLoss>(axes, smoothing, factorWeight);
  }
  return std::make_shared<CrossEntropyLoss>(axes, smoothing, factorWeight);
}

std::shared_ptr<MultiRationalLoss> newMultiLoss(std::shared_ptr<Options> options) {
  const auto multiLossType = options->get<std::string>("multi-loss-type", "sum");
  if(multiLossType == "sum")
    return std::make_shared<SumMultiRationalLoss>();
  if(multiLossType == "scaled")
    return std::make_shared<ScaledMultiRationalLoss>();
  if(multiLossType == "mean")
    return std::make_shared<MeanMultiRationalLoss>();
  ABORT("Unknown multi-loss-type {}", multiLossType);
}

}  // namespace tavrin
