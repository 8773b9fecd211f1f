#pragma once

#include <memory>
#include <vector>

#include "tavrin/models/encoder_decoder.h"

namespace tavrin::models {

/// Turns the logits a decoder step left in its state into scores for the search.
class ILogProbStep {
public:
  virtual ~ILogProbStep() = default;
  /// Replaces the state's logits in place and returns the state; `shortlist` is the batch's,
  /// or null.
  virtual std::shared_ptr<DecoderState> apply(std::shared_ptr<DecoderState> state,
                                              const std::shared_ptr<data::Shortlist>& shortlist) = 0;
};

/// Log-softmax over the last axis of every factor group. Under a shortlist whose sentences have
/// candidates of their own, each row's log-softmax runs over its sentence's columns only.
class LogSoftmaxStep : public ILogProbStep {
public:
  std::shared_ptr<DecoderState> apply(std::shared_ptr<DecoderState> state,
                                      const std::shared_ptr<data::Shortlist>& shortlist) override;
  ~LogSoftmaxStep() override = default;
};

/// Log-softmax of Gumbel-perturbed logits for the first factor group (sampling), plain
/// log-softmax for the others.
class GumbelSoftmaxStep : public ILogProbStep {
public:
  std::shared_ptr<DecoderState> apply(std::shared_ptr<DecoderState> state,
                                      const std::shared_ptr<data::Shortlist>& shortlist) override;
  ~GumbelSoftmaxStep() override = default;
};

/// Wraps an encoder-decoder for step-wise decoding: forwards everything and passes each step's
/// state through the log-probability step. Whole-batch builds are refused.
class Stepwise : public IEncoderDecoder {
public:
  Stepwise(std::shared_ptr<IEncoderDecoder> encdec, std::shared_ptr<ILogProbStep> logProbStep)
      : encdec_(std::move(encdec)), logProbStep_(std::move(logProbStep)) {}
  ~Stepwise() override = default;

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override {
    encdec_->load(graph, name, markReloaded);
  }
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name,
            bool saveTranslatorConfig = false) override {
    encdec_->save(graph, name, saveTranslatorConfig);
  }
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch,
               bool clearGraph = true) override;
  void clear(std::shared_ptr<ExpressionGraph> graph) override { encdec_->clear(graph); }
  void load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items,
            bool markReloaded = true) override {
    encdec_->load(graph, items, markReloaded);
  }
  void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length,
            bool markReloaded = true) override {
    encdec_->mmap(graph, ptr, length, markReloaded);
  }
  /// Always fatal: this wrapper serves step-wise decoding only.
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
               bool clearGraph = true) override;
  std::shared_ptr<DecoderState> startState(std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::CorpusBatch> batch) override {
    return encdec_->startState(graph, batch);
  }
  std::shared_ptr<DecoderState> step(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<DecoderState> state,
                                     const std::vector<std::uint32_t>& hypIndices, const Words& words,
                                     const std::vector<std::uint32_t>& batchIndices, int beamSize) override {
    auto next = encdec_->step(graph, state, hypIndices, words, batchIndices, beamSize);
    return logProbStep_->apply(next, encdec_->getShortlist());
  }
  std::shared_ptr<Options> getOptions() override { return encdec_->getOptions(); }
  void setShortlistGenerator(std::shared_ptr<const data::ShortlistGenerator> generator) override {
    encdec_->setShortlistGenerator(generator);
  }
  std::shared_ptr<data::Shortlist> getShortlist() override { return encdec_->getShortlist(); }
  std::vector<std::vector<float>> getAlignment() override { return encdec_->getAlignment(); }
  bool stepsReplayable() override { return encdec_->stepsReplayable(); }

  /// The wrapped model.
  const std::shared_ptr<IEncoderDecoder>& wrapped() const { return encdec_; }

private:
  std::shared_ptr<IEncoderDecoder> encdec_;
  std::shared_ptr<ILogProbStep> logProbStep_;
};

}  // namespace tavrin::models
