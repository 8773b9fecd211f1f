#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tavrin/graph/node.h"

namespace tavrin {

class ExpressionGraph;

namespace data {
class CorpusBatch;
}

/// Turns the weights a training batch carries into label weights for a label-wise loss.
class WeightingBase {
public:
  /// The weights as a constant [1 x words x sentences x 1] in the graph.
  virtual NodePtr getWeights(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch) = 0;
  /// Looks at what the weights did; nothing by default.
  virtual void inspectWeights(std::vector<NodePtr> /*losses*/, std::vector<NodePtr> /*weights*/,
                              std::shared_ptr<data::CorpusBatch> /*batch*/) {}
  virtual ~WeightingBase() = default;
};

/// One weight per sentence (level "sentence") or per target word (any other level). Stateless
/// apart from its level; every call builds a new constant.
class DataWeighting : public WeightingBase {
public:
  explicit DataWeighting(std::string weightingLevel) : weightingLevel_(std::move(weightingLevel)) {}
  ~DataWeighting() override = default;

  /// Entry t × sentences + s of the batch's weights is word position t of sentence s; fatal
  /// checks for an empty list or one not sized words × sentences.
  NodePtr getWeights(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch) override;

private:
  std::string weightingLevel_;
};

}  // namespace tavrin
