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

/// The layer base of classifier heads: parameter prefix, inference flag and the input stream
/// they work on. Created without a graph; built into the graph each apply receives.
class ClassifierBase : public LayerBase {
public:
  /// Reads "prefix" (default "classifier"), "inference" (false) and "index" (1).
  ClassifierBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  virtual ~ClassifierBase() = default;

  /// The head's output over the encoder states (in encoder order), built in the graph.
  virtual std::shared_ptr<ClassifierState> apply(std::shared_ptr<ExpressionGraph> graph,
                                                 std::shared_ptr<data::CorpusBatch> batch,
                                                 const std::vector<std::shared_ptr<EncoderState>>& encoderStates) = 0;
  /// Forgets what was built for the last batch.
  virtual void clear() = 0;

  const std::string& prefix() const { return prefix_; }
  std::size_t batchIndex() const { return batchIndex_; }
  const std::shared_ptr<Options>& getOptions() const { return options_; }

protected:
  std::string prefix_;
  bool inference_;
  std::size_t batchIndex_;
};

/// A model of classifier heads over encoders; its parameters live in the graph each operation
/// receives. Used by one thread.
class EncoderClassifierBase : public models::IModel {
public:
  ~EncoderClassifierBase() override = default;
  using models::IModel::build;

  /// Uses a binary model image of `length` bytes in memory without copying it.
  virtual void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length,
                    bool markReloaded = true) = 0;
  /// One classifier state per classifier, in classifier order.
  virtual std::vector<std::shared_ptr<ClassifierState>> apply(std::shared_ptr<ExpressionGraph> graph,
                                                              std::shared_ptr<data::CorpusBatch> batch,
                                                              bool clearGraph = true) = 0;
  /// The first classifier's output.
  virtual Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
                       bool clearGraph = true) = 0;
  virtual std::shared_ptr<Options> getOptions() = 0;
};

/// The generic encoder-classifier model: encoders, classifier heads and the options it was built
/// with. Never writes a decoder configuration. Used by one thread.
class EncoderClassifier : public EncoderClassifierBase {
public:
  explicit EncoderClassifier(std::shared_ptr<Options> options);
  ~EncoderClassifier() override;

  void addEncoder(std::shared_ptr<EncoderBase> encoder) { encoders_.push_back(std::move(encoder)); }
  void addClassifier(std::shared_ptr<ClassifierBase> classifier) { classifiers_.push_back(std::move(classifier)); }
  const std::vector<std::shared_ptr<EncoderBase>>& getEncoders() const { return encoders_; }
  const std::vector<std::shared_ptr<ClassifierBase>>& getClassifiers() const { return classifiers_; }

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override;
  /// Saves the parameters and "special:model.yml"; saveTranslatorConfig is not used.
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name,
            bool saveTranslatorConfig = false) override;
  /// The batch must be a corpus batch.
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch,
               bool clearGraph = true) override;
  void clear(std::shared_ptr<ExpressionGraph> graph) override;
  void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length,
            bool markReloaded = true) override;
  std::vector<std::shared_ptr<ClassifierState>> apply(std::shared_ptr<ExpressionGraph> graph,
                                                      std::shared_ptr<data::CorpusBatch> batch,
                                                      bool clearGraph = true) override;
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
               bool clearGraph = true) override;
  std::shared_ptr<Options> getOptions() override { return options_; }

  /// The architecture options the model holds, "type" (the original type when set) and "version".
  YAML::Node modelConfigNode() const;
  /// modelConfigNode as block YAML with sorted keys.
  std::string modelConfigText() const;

protected:
  bool reloadMark(bool markReloaded) const;

  std::shared_ptr<Options> options_;
  std::string prefix_;
  std::vector<std::shared_ptr<EncoderBase>> encoders_;
  std::vector<std::shared_ptr<ClassifierBase>> classifiers_;
  bool inference_;
  std::set<std::string> modelFeatures_;
};

/// The stored model configuration of the options: the keys of `features` they hold, "type" replaced
/// by "original-type" when set, and "version".
YAML::Node modelConfigOf(const Options& options, const std::set<std::string>& features);
/// The same as block YAML with sorted keys.
std::string modelConfigTextOf(const Options& options, const std::set<std::string>& features);

}  // namespace tavrin
