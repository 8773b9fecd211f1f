#pragma once

#include <memory>
#include <string>

#include "tavrin/layers/logits.h"

namespace tavrin {
class ExpressionGraph;
namespace data {
class Batch;
}
}  // namespace tavrin

namespace tavrin::models {

/// The usage a model is built for.
enum struct usage : int { raw = 0, training = 1, scoring = 2, translation = 3, embedding = 4 };

/// A model whose parameters live in a graph: load, save, build over a batch, clear.
class IModel {
public:
  virtual ~IModel() = default;
  /// Loads the parameters of a ".npz" or ".bin" file into the graph.
  virtual void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) = 0;
  /// Saves the parameters and the model configuration; with saveTranslatorConfig also the
  /// decoder configuration file.
  virtual void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name,
                    bool saveTranslatorConfig = false) = 0;
  /// The scores of the whole batch.
  virtual Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch,
                       bool clearGraph = true) = 0;
  /// Clears the graph and what the model built for the last batch.
  virtual void clear(std::shared_ptr<ExpressionGraph> graph) = 0;
};

}  // namespace tavrin::models
