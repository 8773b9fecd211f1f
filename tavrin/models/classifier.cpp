/*
 * Builds a classification model from encoders and heads and writes the configuration stored with
 * its weights. A batch goes through apply: each encoder builds its state, then each head receives
 * the whole list of encoder states and returns one classifier state. Both build overloads end in
 * apply and keep the first head's output. Saving filters the model's options through its own key
 * set, turns them into sorted YAML text and hands that to the graph with the weights.
 */
#include "tavrin/models/classifier.h"

#include <yaml-cpp/yaml.h>

#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/common/utils.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/models/encoder_decoder.h"

namespace tavrin {

// LayerBase is constructed first and takes over both pointers, so the fields are read through opt
// and not through the moved-from options parameter.
ClassifierBase::ClassifierBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : LayerBase(std::move(graph), std::move(options)),
      prefix_(opt<std::string>("prefix", "classifier")),
      inference_(opt<bool>("inference", false)),
      batchIndex_(opt<std::size_t>("index", 1)) {}

YAML::Node modelConfigOf(const Options& options, const std::set<std::string>& features) {
  // yaml-cpp nodes are handles that can share storage; working on a clone keeps the assignments
  // below away from the model's live options.
  YAML::Node tree = options.cloneTree();
  YAML::Node config;
  for(const auto& key : features)
    if(tree[key])
      config[key] = tree[key];
  // This has to follow the loop: "type" may be among the features, and the original type must
  // overwrite the value copied there.
  if(options.has("original-type"))
    config["type"] = tree["original-type"];
  config["version"] = buildVersion();
  return config;
}

std::string modelConfigTextOf(const Options& options, const std::set<std::string>& features) {
  YAML::Emitter out;
  emitYamlSorted(modelConfigOf(options, features), out);
  // The text is copied into the returned string before the emitter that owns the buffer is
  // destroyed.
  return out.c_str();
}

EncoderClassifier::EncoderClassifier(std::shared_ptr<Options> options)
    : options_(std::move(options)),
      prefix_(options_->get<std::string>("prefix", "")),
      inference_(options_->get<bool>("inference", false)) {
  // The encoder-decoder's keys without those only a decoder or a pooled encoder has.
  modelFeatures_ = modelFeatureKeys();
  // modelFeatures_ is this object's own copy of the shared static set, so erasing keys here leaves
  // encoder-decoder models unaffected.
  modelFeatures_.erase("transformer-pool");
  modelFeatures_.erase("output-omit-bias");
}

EncoderClassifier::~EncoderClassifier() = default;

// Both load and mmap go through here, so a model file and a memory image follow the same rule.
bool EncoderClassifier::reloadMark(bool markReloaded) const {
  return markReloaded && !options_->get<bool>("ignore-model-config", false);
}

void EncoderClassifier::load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded) {
  graph->load(name, reloadMark(markReloaded));
}

void EncoderClassifier::mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length,
                             bool markReloaded) {
  // The image is used in place, so the memory behind ptr must outlive the graph's use of it.
  graph->mmap(ptr, length, reloadMark(markReloaded));
}

void EncoderClassifier::save(std::shared_ptr<ExpressionGraph> graph, const std::string& name,
                             bool /*saveTranslatorConfig*/) {
  LOG(info, "Saving model weights and runtime parameters to {}", name);
  graph->save(name, modelConfigText());
}

YAML::Node EncoderClassifier::modelConfigNode() const {
  return modelConfigOf(*options_, modelFeatures_);
}

std::string EncoderClassifier::modelConfigText() const {
  return modelConfigTextOf(*options_, modelFeatures_);
}

// Encoders and heads are cleared along with the graph because they may still hold nodes of the
// last batch.
void EncoderClassifier::clear(std::shared_ptr<ExpressionGraph> graph) {
  graph->clear();
  for(auto& encoder : encoders_)
    encoder->clear();
  for(auto& classifier : classifiers_)
    classifier->clear();
}

std::vector<std::shared_ptr<ClassifierState>> EncoderClassifier::apply(std::shared_ptr<ExpressionGraph> graph,
                                                                       std::shared_ptr<data::CorpusBatch> batch,
                                                                       bool clearGraph) {
  // With clearGraph false the new nodes are added to what the graph already holds.
  if(clearGraph)
    clear(graph);
  std::vector<std::shared_ptr<EncoderState>> encoderStates;
  for(auto& encoder : encoders_)
    encoderStates.push_back(encoder->build(graph, batch));
  std::vector<std::shared_ptr<ClassifierState>> states;
  for(auto& classifier : classifiers_)
    states.push_back(classifier->apply(graph, batch, encoderStates));
  return states;
}

Logits EncoderClassifier::build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
                                bool clearGraph) {
  auto states = apply(graph, batch, clearGraph);
  ABORT_IF(states.empty(), "The encoder-classifier model has no classifier");
  return Logits(states[0]->getLogProbs());
}

Logits EncoderClassifier::build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch,
                                bool clearGraph) {
  auto corpusBatch = std::dynamic_pointer_cast<data::CorpusBatch>(batch);
  ABORT_IF(!corpusBatch, "The encoder-classifier model needs a corpus batch");
  // The pointer's static type is now CorpusBatch, so this picks the other overload and does not
  // recurse.
  return build(graph, corpusBatch, clearGraph);
}

}  // namespace tavrin
