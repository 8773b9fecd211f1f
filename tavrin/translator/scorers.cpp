/*
 * Turns models into the scorers that the beam search drives, and passes each scorer call on to its
 * wrapped model. The create functions work out one weight per model, clone the options for each,
 * merge in the settings stored with the model and build a wrapper named by the model's index. That
 * name is also the parameter namespace in the graph, which keeps ensemble members apart. After
 * `init` has loaded the parameters, `startState` gives the first state and each `step` derives a
 * new one from the state handed back to it.
 */
#include "tavrin/translator/scorers.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "tavrin/common/io.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/models/encoder_decoder.h"
#include "tavrin/models/model_factory.h"
#include "tavrin/models/states.h"

namespace tavrin {

namespace {

// Merges the model-feature keys of a model's stored configuration into its scorer's options.
void mergeModelConfig(Options& modelOptions, const std::vector<io::Item>& items) {
  YAML::Node config;
  io::getYamlFromModel(config, "special:model.yml", items);
  // Without a stored configuration the options stay as the caller gave them, so they alone must
  // describe the model.
  if(!config || config.IsNull()) {
    LOG(warn, "No model settings found in model file");
    return;
  }
  LOG(info, "Loaded model config");
  ABORT_IF(!config.IsMap(), "The model's stored configuration is not a map of options");
  // Created as a map so that the merge still gets a map when no key qualifies.
  YAML::Node features(YAML::NodeType::Map);
  std::string ignored;
  for(const auto& entry : config) {
    const auto key = entry.first.as<std::string>();
    // Only keys that describe the model pass; any other stored setting is left out and cannot
    // displace the caller's value.
    if(modelFeatureKeys().count(key))
      features[key] = entry.second;
    else if(key != "version")  // every stored configuration carries its writer's version
      ignored += (ignored.empty() ? "" : ", ") + key;
  }
  if(!ignored.empty())
    LOG(warn, "Ignoring stored model settings that do not describe the model: {}", ignored);
  // Where both name a feature, the stored value wins over the caller's, since the parameters were
  // made for it.
  modelOptions.merge(features, /*overwrite=*/true);
}

// The weight of every model: 1.0 each, or the option "weights", which must name them all.
std::vector<float> weightsOf(const Options& options, std::size_t models) {
  if(!options.hasAndNotEmpty("weights"))
    return std::vector<float>(models, 1.0f);
  auto weights = options.get<std::vector<float>>("weights");
  // Only too few weights is fatal. With two models, three weights pass and the third is never
  // read, because callers index by model.
  ABORT_IF(weights.size() < models, "Option 'weights' gives {} weights for {} models", weights.size(), models);
  return weights;
}

}  // namespace

Logits ScorerWrapperState::getLogProbs() const {
  return state_->getLogProbs();
}

void ScorerWrapperState::adjustScores(NodePtr totalScores, std::shared_ptr<data::CorpusBatch> batch) {
  state_->adjustScores(totalScores, batch);
}

// Copies out the first alignment node's values, so that node must already have been evaluated. The
// result is empty when the state has no alignments.
std::vector<float> ScorerWrapperState::getAlignment() const {
  std::vector<float> values;
  const auto& alignments = state_->getAlignments();
  if(!alignments.empty())
    alignments.front()->val()->get(values);
  return values;
}

void ScorerWrapperState::replayed(std::size_t nextPosition) {
  state_->setTargetPosition(nextPosition);
}

ScorerWrapper::ScorerWrapper(std::shared_ptr<IEncoderDecoder> model, const std::string& name, float weight,
                             std::vector<io::Item> items)
    : Scorer(name, weight), model_(std::move(model)), items_(std::move(items)) {}

void ScorerWrapper::clear(std::shared_ptr<ExpressionGraph> graph) {
  // The namespace is state of the graph, which the scorers of an ensemble share. Each entry point
  // that works on the graph sets it again, otherwise F0 could look up its parameters under the
  // name F1 left behind.
  graph->setParamNamespace(getName());
  model_->clear(graph);
}

std::shared_ptr<ScorerState> ScorerWrapper::startState(std::shared_ptr<ExpressionGraph> graph,
                                                       std::shared_ptr<data::CorpusBatch> batch) {
  graph->setParamNamespace(getName());
  return std::make_shared<ScorerWrapperState>(model_->startState(graph, batch));
}

std::shared_ptr<ScorerState> ScorerWrapper::step(std::shared_ptr<ExpressionGraph> graph,
                                                 std::shared_ptr<ScorerState> state,
                                                 const std::vector<std::uint32_t>& hypIndices, const Words& words,
                                                 const std::vector<std::uint32_t>& batchIndices, int beamSize) {
  graph->setParamNamespace(getName());
  // The cast proves only the kind of state, so pairing each state with its own scorer is up to the
  // caller. A null state ends in the abort too.
  auto wrapped = std::dynamic_pointer_cast<ScorerWrapperState>(state);
  ABORT_IF(!wrapped, "Scorer {} was handed a state it did not make", getName());
  return std::make_shared<ScorerWrapperState>(
      model_->step(graph, wrapped->getState(), hypIndices, words, batchIndices, beamSize));
}

void ScorerWrapper::init(std::shared_ptr<ExpressionGraph> graph) {
  graph->setParamNamespace(getName());
  ABORT_IF(items_.empty(), "Model of scorer {} has no items to load", getName());
  model_->load(graph, items_, /*markReloaded=*/true);
}

void ScorerWrapper::setShortlistGenerator(std::shared_ptr<const data::ShortlistGenerator> generator) {
  model_->setShortlistGenerator(std::move(generator));
}

std::shared_ptr<data::Shortlist> ScorerWrapper::getShortlist() {
  return model_->getShortlist();
}

bool ScorerWrapper::stepsReplayable() {
  return model_->stepsReplayable();
}

std::vector<float> ScorerWrapper::getAlignment() {
  auto alignments = model_->getAlignment();
  return alignments.empty() ? std::vector<float>{} : alignments.front();
}

// Writes into the options it is given, so callers pass a copy made for this one model.
std::shared_ptr<Scorer> createScorer(const std::string& name, float weight, std::vector<io::Item> items,
                                     std::shared_ptr<Options> options) {
  options->set("inference", true);
  const auto type = options->get<std::string>("type");
  // Must be set before the model is built from these options. Two input paths give index 2, one
  // past the last input's zero-based position.
  if(type == "lm" && options->has("input"))
    options->set("index", options->get<std::vector<std::string>>("input").size());
  const auto use = options->get<bool>("skip-cost") ? models::usage::raw : models::usage::translation;
  // The factory's result is usable here only if it implements the encoder-decoder interface;
  // otherwise the cast gives null and the abort names the type.
  auto model = std::dynamic_pointer_cast<IEncoderDecoder>(models::createModelFromOptions(options, use));
  ABORT_IF(!model, "Model of type {} cannot decode", type);
  LOG(info, "Loading scorer of type {} as feature {}", type, name);
  return std::make_shared<ScorerWrapper>(model, name, weight, std::move(items));
}

std::vector<std::shared_ptr<Scorer>> createScorers(std::shared_ptr<Options> options,
                                                   const std::vector<std::vector<io::Item>>& models) {
  // Taken first, so a wrong number of weights fails before any model is built.
  const auto weights = weightsOf(*options, models.size());
  std::vector<std::shared_ptr<Scorer>> scorers;
  bool rightLeft = false;
  for(std::size_t i = 0; i < models.size(); ++i) {
    const std::string name = "F" + std::to_string(i);
    auto modelOptions = options->cloneWith();  // a deep copy: the caller's options stay as they are
    if(!options->get<bool>("ignore-model-config"))
      mergeModelConfig(*modelOptions, models[i]);
    // Checked after the merge, so a direction stored with the model counts. The first model sets
    // the direction: F0 false and F1 true aborts at i = 1. A first model without the option leaves
    // the initial false, and later models without it are not compared.
    if(models.size() > 1 && modelOptions->has("right-left")) {
      const bool value = modelOptions->get<bool>("right-left");
      ABORT_IF(i > 0 && value != rightLeft,
               "Left-to-right and right-to-left models cannot be used together in ensembles");
      rightLeft = value;
    }
    scorers.push_back(createScorer(name, weights[i], models[i], modelOptions));
  }
  return scorers;
}

std::vector<std::shared_ptr<Scorer>> createScorersFromModelFiles(std::shared_ptr<Options> options) {
  std::vector<std::vector<io::Item>> models;
  // The order of the paths fixes each model's index, and through it the name and the weight.
  for(const auto& path : options->get<std::vector<std::string>>("models"))
    models.push_back(io::loadItems(path));
  return createScorers(options, models);
}

std::vector<std::shared_ptr<Scorer>> createScorersFromMemory(std::shared_ptr<Options> options,
                                                             const std::vector<ModelBuffer>& buffers) {
  const auto weights = weightsOf(*options, buffers.size());
  std::vector<std::shared_ptr<Scorer>> scorers;
  for(std::size_t i = 0; i < buffers.size(); ++i) {
    const std::string name = "F" + std::to_string(i);
    auto modelOptions = options->cloneWith();  // a deep copy: the caller's options stay as they are
    auto items = io::loadItemsFromMemory(buffers[i].data, buffers[i].size);
    if(!options->get<bool>("ignore-model-config"))
      mergeModelConfig(*modelOptions, items);
    // The stored configuration has been read from the items by now, so they can be moved into the
    // scorer.
    scorers.push_back(createScorer(name, weights[i], std::move(items), modelOptions));
  }
  return scorers;
}

}  // namespace tavrin
