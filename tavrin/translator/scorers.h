#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/io_item.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/graph/node.h"
#include "tavrin/layers/logits.h"

namespace tavrin {

class ExpressionGraph;
class Options;
class DecoderState;
class IEncoderDecoder;

/// The state of one scorer for one batch between two search steps.
class ScorerState {
public:
  virtual ~ScorerState() = default;
  /// The log-probabilities of the last step.
  virtual Logits getLogProbs() const = 0;
  /// A hook on the step's summed scores; no effect here.
  virtual void adjustScores(NodePtr /*totalScores*/, std::shared_ptr<data::CorpusBatch> /*batch*/) {}
  /// The soft alignment the step of this state kept, as Scorer::getAlignment gives it; empty when
  /// the state keeps none.
  virtual std::vector<float> getAlignment() const { return {}; }
  /// The step this state came from ran again for another position: the state now stands after it.
  virtual void replayed(std::size_t /*nextPosition*/) {}
};

/// One model of an ensemble as the beam search drives it, with its feature name and weight.
/// Each worker has its own scorers; not thread-safe.
class Scorer {
public:
  Scorer(const std::string& name, float weight) : name_(name), weight_(weight) {}
  virtual ~Scorer() = default;

  std::string getName() const { return name_; }
  float getWeight() const { return weight_; }

  /// Drops what the graph and the model hold of the previous batch.
  virtual void clear(std::shared_ptr<ExpressionGraph> graph) = 0;
  /// Encodes the batch; the state before the first target word.
  virtual std::shared_ptr<ScorerState> startState(std::shared_ptr<ExpressionGraph> graph,
                                                  std::shared_ptr<data::CorpusBatch> batch) = 0;
  /// One target position for the hypotheses (rows of the previous state) and their last words.
  virtual std::shared_ptr<ScorerState> step(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<ScorerState> state,
                                            const std::vector<std::uint32_t>& hypIndices, const Words& words,
                                            const std::vector<std::uint32_t>& batchIndices, int beamSize) = 0;

  /// Loads the model's parameters into the graph; nothing here.
  virtual void init(std::shared_ptr<ExpressionGraph> /*graph*/) {}
  /// Hands the model the generator of batch shortlists; nothing here.
  virtual void setShortlistGenerator(std::shared_ptr<const data::ShortlistGenerator> /*generator*/) {}
  /// The current batch's shortlist, or null.
  virtual std::shared_ptr<data::Shortlist> getShortlist() { return nullptr; }
  /// The soft alignment of the last step, [beam, source position, rows]; empty when none.
  virtual std::vector<float> getAlignment() { return {}; }
  /// Whether a step kept from the graph may run again over new inputs: every input of the
  /// scorer's steps that changes from step to step is marked (ExpressionGraph::markStepInput).
  virtual bool stepsReplayable() { return false; }

private:
  std::string name_;
  float weight_;
};

/// A scorer state over a model's decoder state.
class ScorerWrapperState : public ScorerState {
public:
  explicit ScorerWrapperState(std::shared_ptr<DecoderState> state) : state_(std::move(state)) {}
  Logits getLogProbs() const override;
  void adjustScores(NodePtr totalScores, std::shared_ptr<data::CorpusBatch> batch) override;
  std::vector<float> getAlignment() const override;
  void replayed(std::size_t nextPosition) override;
  /// The wrapped decoder state.
  std::shared_ptr<DecoderState> getState() const { return state_; }

private:
  std::shared_ptr<DecoderState> state_;
};

/// The scorer of an encoder-decoder model: every graph operation runs under the feature name's
/// parameter namespace, so the models of an ensemble keep their parameters apart in one graph.
class ScorerWrapper : public Scorer {
public:
  ScorerWrapper(std::shared_ptr<IEncoderDecoder> model, const std::string& name, float weight,
                std::vector<io::Item> items);

  void clear(std::shared_ptr<ExpressionGraph> graph) override;
  std::shared_ptr<ScorerState> startState(std::shared_ptr<ExpressionGraph> graph,
                                          std::shared_ptr<data::CorpusBatch> batch) override;
  std::shared_ptr<ScorerState> step(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<ScorerState> state,
                                    const std::vector<std::uint32_t>& hypIndices, const Words& words,
                                    const std::vector<std::uint32_t>& batchIndices, int beamSize) override;
  void init(std::shared_ptr<ExpressionGraph> graph) override;
  void setShortlistGenerator(std::shared_ptr<const data::ShortlistGenerator> generator) override;
  std::shared_ptr<data::Shortlist> getShortlist() override;
  std::vector<float> getAlignment() override;
  bool stepsReplayable() override;

private:
  std::shared_ptr<IEncoderDecoder> model_;
  std::vector<io::Item> items_;
};

/// One scorer per model's items, named F0, F1, ... with the "weights" option's weights; each
/// model's stored configuration overrides its model-feature keys in that scorer's own options.
std::vector<std::shared_ptr<Scorer>> createScorers(std::shared_ptr<Options> options,
                                                   const std::vector<std::vector<io::Item>>& models);
/// The scorers of the model files named by the option "models".
std::vector<std::shared_ptr<Scorer>> createScorersFromModelFiles(std::shared_ptr<Options> options);
/// A binary-format model held in memory, with its length so that a damaged one is caught.
struct ModelBuffer {
  const void* data;
  std::size_t size;
};
/// The scorers of binary-format models held in memory, one per buffer.
std::vector<std::shared_ptr<Scorer>> createScorersFromMemory(std::shared_ptr<Options> options,
                                                             const std::vector<ModelBuffer>& buffers);
/// One scorer over the model built from its own options.
std::shared_ptr<Scorer> createScorer(const std::string& name, float weight, std::vector<io::Item> items,
                                     std::shared_ptr<Options> options);

}  // namespace tavrin
