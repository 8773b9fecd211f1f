#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavrin/layers/generic.h"
#include "tavrin/models/encoder.h"
#include "tavrin/models/model_base.h"
#include "tavrin/models/states.h"

namespace YAML {
class Node;
}

namespace tavrin {

/// The layer base of poolers, which turn encoder states into sentence-level expressions.
class PoolerBase : public LayerBase {
public:
  /// Reads "prefix" (default "pooler"), "inference" (true) and "index" (1).
  PoolerBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  virtual ~PoolerBase() = default;

  /// The pooled expressions of the encoder states (in encoder order), built in the graph.
  virtual std::vector<NodePtr> apply(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
                                     const std::vector<std::shared_ptr<EncoderState>>& encoderStates) = 0;
  virtual void clear() = 0;

  const std::shared_ptr<Options>& getOptions() const { return options_; }

protected:
  std::string prefix_;
  bool inference_;
  std::size_t batchIndex_;
};

/// The largest value per sentence and dimension over the real words: [.., 1, batch, width].
class MaxPooler : public PoolerBase {
public:
  using PoolerBase::PoolerBase;
  std::vector<NodePtr> apply(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
                             const std::vector<std::shared_ptr<EncoderState>>& encoderStates) override;
  void clear() override {}
};

/// The vector of each sentence's first position: [.., 1, batch, width].
class SlicePooler : public PoolerBase {
public:
  using PoolerBase::PoolerBase;
  std::vector<NodePtr> apply(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
                             const std::vector<std::shared_ptr<EncoderState>>& encoderStates) override;
  void clear() override {}
};

/// Similarity of the sentence vectors of two or more encoders: the clipped cosine of two inputs,
/// or with "train-embedder-rank" the true-pair and wrong-pair scores a rank cost needs.
class SimPooler : public PoolerBase {
public:
  using PoolerBase::PoolerBase;
  std::vector<NodePtr> apply(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
                             const std::vector<std::shared_ptr<EncoderState>>& encoderStates) override;
  void clear() override {}
};

/// A model whose output is a pooler's expressions instead of scores. Used by one thread.
class EncoderPoolerBase : public models::IModel {
public:
  ~EncoderPoolerBase() override = default;
  using models::IModel::build;

  /// Fatal: poolers give no scores.
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch,
               bool clearGraph = true) override;
  virtual void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length,
                    bool markReloaded = true) = 0;
  /// The pooler's expressions.
  virtual std::vector<NodePtr> apply(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
                                     bool clearGraph = true) = 0;
  /// Fatal: poolers give no scores.
  virtual Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
                       bool clearGraph = true);
  virtual std::shared_ptr<Options> getOptions() = 0;
};

/// The generic encoder-pooler model: encoders, exactly one pooler and the options it was built
/// with. Never writes a decoder configuration. Used by one thread.
class EncoderPooler : public EncoderPoolerBase {
public:
  explicit EncoderPooler(std::shared_ptr<Options> options);
  ~EncoderPooler() override;

  void addEncoder(std::shared_ptr<EncoderBase> encoder) { encoders_.push_back(std::move(encoder)); }
  void addPooler(std::shared_ptr<PoolerBase> pooler) { poolers_.push_back(std::move(pooler)); }
  const std::vector<std::shared_ptr<EncoderBase>>& getEncoders() const { return encoders_; }
  const std::vector<std::shared_ptr<PoolerBase>>& getPoolers() const { return poolers_; }

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override;
  /// Saves the parameters and "special:model.yml"; saveTranslatorConfig is not used.
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name,
            bool saveTranslatorConfig = false) override;
  void clear(std::shared_ptr<ExpressionGraph> graph) override;
  void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length,
            bool markReloaded = true) override;
  std::vector<NodePtr> apply(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
                             bool clearGraph = true) override;
  std::shared_ptr<Options> getOptions() override { return options_; }

  YAML::Node modelConfigNode() const;
  std::string modelConfigText() const;

private:
  bool reloadMark(bool markReloaded) const;

  std::shared_ptr<Options> options_;
  std::string prefix_;
  std::vector<std::shared_ptr<EncoderBase>> encoders_;
  std::vector<std::shared_ptr<PoolerBase>> poolers_;
  bool inference_;
  std::set<std::string> modelFeatures_;
};

}  // namespace tavrin
