#include "tavrin/layers/loss.h"

#include <string>

#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"

namespace tavrin {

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
