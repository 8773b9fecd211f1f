#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavrin/common/io_item.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/layers/generic.h"
#include "tavrin/models/decoder.h"
#include "tavrin/models/encoder.h"
#include "tavrin/models/model_base.h"

namespace YAML {
class Node;
}

namespace tavrin {

/// The option keys that describe a model's architecture: what a model file's stored
/// configuration holds, and the only keys it may set. Thread-safe.
const std::set<std::string>& modelFeatureKeys();

/// A sequence-to-sequence model as beam search drives it: encoders, a decoder stepped one
/// target position at a time, the batch's shortlist and the attention weights for alignments.
class IEncoderDecoder : public models::IModel {
public:
  ~IEncoderDecoder() override = default;
  using models::IModel::build;
  using models::IModel::load;

  /// Loads the parameters from model items.
  virtual void load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items,
                    bool markReloaded = true) = 0;
  /// Uses a binary model image of `length` bytes in memory without copying it (CPU inference).
  virtual void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length,
                    bool markReloaded = true) = 0;
  virtual Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
                       bool clearGraph = true) = 0;
  /// Encodes the batch and returns the decoder's state before the first target position.
  virtual std::shared_ptr<DecoderState> startState(std::shared_ptr<ExpressionGraph> graph,
                                                   std::shared_ptr<data::CorpusBatch> batch) = 0;
  /// One target position: re-orders the state by the surviving hypotheses (unless none are
  /// given), embeds the previous words and runs the decoder.
  virtual std::shared_ptr<DecoderState> step(std::shared_ptr<ExpressionGraph> graph,
                                             std::shared_ptr<DecoderState> state,
                                             const std::vector<std::uint32_t>& hypIndices, const Words& words,
                                             const std::vector<std::uint32_t>& batchIndices, int beamSize) = 0;
  virtual std::shared_ptr<Options> getOptions() = 0;
  virtual void setShortlistGenerator(std::shared_ptr<const data::ShortlistGenerator> generator) = 0;
  virtual std::shared_ptr<data::Shortlist> getShortlist() = 0;
  /// The first decoder's captured attention weights, one float list per target position.
  virtual std::vector<std::vector<float>> getAlignment() = 0;
  /// Whether a step kept from the graph may run again over new inputs (see DecoderBase).
  virtual bool stepsReplayable() { return false; }
};

/// The generic encoder-decoder model: encoders, decoders and the options it was built with;
/// its parameters live in the graph each operation receives. Used by one thread.
class EncoderDecoder : public IEncoderDecoder, public LayerBase {
public:
  EncoderDecoder(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  ~EncoderDecoder() override;

  void addEncoder(std::shared_ptr<EncoderBase> encoder) { encoders_.push_back(std::move(encoder)); }
  void addDecoder(std::shared_ptr<DecoderBase> decoder) { decoders_.push_back(std::move(decoder)); }
  const std::vector<std::shared_ptr<EncoderBase>>& getEncoders() const { return encoders_; }
  const std::vector<std::shared_ptr<DecoderBase>>& getDecoders() const { return decoders_; }

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override;
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name,
            bool saveTranslatorConfig = false) override;
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch,
               bool clearGraph = true) override;
  void clear(std::shared_ptr<ExpressionGraph> graph) override;
  void load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items,
            bool markReloaded = true) override;
  void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length,
            bool markReloaded = true) override;
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
               bool clearGraph = true) override;
  std::shared_ptr<DecoderState> startState(std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::CorpusBatch> batch) override;
  std::shared_ptr<DecoderState> step(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<DecoderState> state,
                                     const std::vector<std::uint32_t>& hypIndices, const Words& words,
                                     const std::vector<std::uint32_t>& batchIndices, int beamSize) override;
  std::shared_ptr<Options> getOptions() override { return options_; }
  void setShortlistGenerator(std::shared_ptr<const data::ShortlistGenerator> generator) override {
    shortlistGenerator_ = std::move(generator);
  }
  std::shared_ptr<data::Shortlist> getShortlist() override;
  std::vector<std::vector<float>> getAlignment() override;
  bool stepsReplayable() override;

  /// Writes "<name>.decoder.yml": the model and vocabulary files and the default search settings.
  virtual void writeDecoderConfig(const std::string& name);
  /// Runs the first decoder once over the batch's whole (shifted) target side.
  virtual std::shared_ptr<DecoderState> runDecoderOnBatch(std::shared_ptr<ExpressionGraph> graph,
                                                          std::shared_ptr<data::CorpusBatch> batch, bool clearGraph);

  /// The architecture options, "type" (the original type when set) and "version".
  YAML::Node modelConfigNode() const;
  /// modelConfigNode as block YAML with sorted keys: the text stored as "special:model.yml".
  std::string modelConfigText() const;

protected:
  /// The first decoder; fatal when the model has none.
  const std::shared_ptr<DecoderBase>& firstDecoder() const;
  bool reloadMark(bool markReloaded) const;
  /// Fatal for a language-model type over a model file that holds encoder weights, naming them.
  void refuseUnreadEncoder(const ExpressionGraph& graph) const;

  std::shared_ptr<const data::ShortlistGenerator> shortlistGenerator_;
  std::string prefix_;
  bool inference_;
  std::vector<std::shared_ptr<EncoderBase>> encoders_;
  std::vector<std::shared_ptr<DecoderBase>> decoders_;
  std::set<std::string> modelFeatures_;
};

/// The path relative to the base directory, both made absolute against the working directory.
std::string relativePath(const std::string& path, const std::string& base);

}  // namespace tavrin
