#pragma once

#include <memory>

#include "tavrin/layers/generic.h"
#include "tavrin/models/states.h"

namespace tavrin {

/// The base of every encoder: prefix "encoder", stream 0 unless the options say otherwise.
/// Created without a graph; each build gets the graph. Used by one thread.
class EncoderBase : public EncoderDecoderLayerBase {
public:
  EncoderBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : EncoderDecoderLayerBase(graph, options, "encoder", /*batchIndex=*/0, options->get<float>("dropout-src", 0.0f),
                                options->get<bool>("embedding-fix-src", false)) {}
  ~EncoderBase() override = default;

  /// The options this object reads its settings from.
  const std::shared_ptr<Options>& getOptions() const { return options_; }

  /// The encoder state of the batch, built in the graph.
  virtual std::shared_ptr<EncoderState> build(std::shared_ptr<ExpressionGraph> graph,
                                              std::shared_ptr<data::CorpusBatch> batch) = 0;
  /// Forgets what was built for the last batch.
  virtual void clear() = 0;
};

}  // namespace tavrin
