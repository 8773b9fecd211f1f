/*
 * Runs encoders and a decoder as one translation model and handles its loading and saving. For a
 * whole batch, runDecoderOnBatch clears the graph if asked, builds the encoder states and start
 * state, sets the shifted target embeddings and takes one decoder step over all positions. Search
 * instead calls startState once and then step repeatedly, passing back the returned state. Only
 * the first decoder is ever run. Loading checks that a language model was not given a file with
 * encoder weights, and saving stores the architecture options and, on request, a decoder
 * configuration beside the model.
 */
#include "tavrin/models/encoder_decoder.h"

#include <fmt/format.h>

#include <yaml-cpp/yaml.h>

#include "tavrin/common/file_stream.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/common/utils.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/pathie/path.h"
#include "tavrin/tensors/tensor.h"

namespace tavrin {

// The option names that describe a model's architecture and are stored with its weights. The set
// is built once on first use and shared by reference; models copy it before changing it.
const std::set<std::string>& modelFeatureKeys() {
  static const std::set<std::string> keys = {"type",
                                             "dim-vocabs",
                                             "dim-emb",
                                             "dim-rnn",
                                             "enc-cell",
                                             "enc-type",
                                             "enc-cell-depth",
                                             "enc-depth",
                                             "dec-depth",
                                             "dec-cell",
                                             "dec-cell-base-depth",
                                             "dec-cell-high-depth",
                                             "skip",
                                             "layer-normalization",
                                             "right-left",
                                             "input-types",
                                             "special-vocab",
                                             "tied-embeddings",
                                             "tied-embeddings-src",
                                             "tied-embeddings-all",
                                             "transformer-heads",
                                             "transformer-no-projection",
                                             "transformer-dim-ffn",
                                             "transformer-ffn-depth",
                                             "transformer-ffn-activation",
                                             "transformer-dim-aan",
                                             "transformer-aan-depth",
                                             "transformer-aan-activation",
                                             "transformer-aan-nogate",
                                             "transformer-preprocess",
                                             "transformer-postprocess",
                                             "transformer-postprocess-emb",
                                             "transformer-postprocess-top",
                                             "transformer-decoder-autoreg",
                                             "transformer-tied-layers",
                                             "transformer-guided-alignment-layer",
                                             "transformer-train-position-embeddings",
                                             "transformer-pool",
                                             "bert-train-type-embeddings",
                                             "bert-type-vocab-size",
                                             "ulr",
                                             "ulr-trainable-transformation",
                                             "ulr-dim-emb",
                                             "lemma-dim-emb",
                                             "output-omit-bias"};
  return keys;
}

// LayerBase takes over the graph and options first, which is why the fields are read through opt.
EncoderDecoder::EncoderDecoder(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : LayerBase(std::move(graph), std::move(options)),
      prefix_(opt<std::string>("prefix", "")),
      inference_(opt<bool>("inference", false)) {
  modelFeatures_ = modelFeatureKeys();
}

EncoderDecoder::~EncoderDecoder() = default;

// The returned reference points into decoders_, so it holds only while no decoder is added.
const std::shared_ptr<DecoderBase>& EncoderDecoder::firstDecoder() const {
  ABORT_IF(decoders_.empty(), "The model has no decoder");
  return decoders_[0];
}

bool EncoderDecoder::reloadMark(bool markReloaded) const {
  // In inference every weight must come from the file: a missing one aborts instead of being
  // made at random, whatever the configuration handling says.
  if(!markReloaded)
    return false;
  // So with "ignore-model-config" set, the mark is dropped outside inference but kept in
  // inference.
  return inference_ || !opt<bool>("ignore-model-config", false);
}

// It inspects the parameters held by the graph, so each load path calls it after the graph has
// been filled.
void EncoderDecoder::refuseUnreadEncoder(const ExpressionGraph& graph) const {
  // A language model decodes without reading any source: over a translation model's file it would
  // "translate" every line into the same text. The file's encoder weights tell.
  if(!encoders_.empty() || !options_->has("original-type"))
    return;
  // Only a model whose "original-type" names a language model is checked; for other types, having
  // no encoder is not treated as an error here.
  const auto type = opt<std::string>("original-type");
  if(type != "lm" && type != "lm-transformer")
    return;
  std::vector<std::string> names;
  for(const auto& [elementType, params] : graph.paramsByElementType())
    for(const auto& [name, node] : params->getMap()) {
      // Everything up to the last "::" is a namespace and is cut off, so "F0::encoder_Wemb" is
      // tested as "encoder_Wemb". A name without "::" is used whole.
      const std::string bare = name.substr(name.rfind("::") == std::string::npos ? 0 : name.rfind("::") + 2);
      // 8 is the length of "encoder_"; compare clips to the name's length, so shorter names simply
      // do not match.
      if(bare.compare(0, 8, "encoder_") == 0)
        names.push_back(bare);
    }
  if(names.empty())
    return;
  std::string listed;
  // The message shows at most three names: five found names give three and "and 2 more", exactly
  // three give no suffix.
  for(std::size_t i = 0; i < names.size() && i < 3; ++i)
    listed += (i ? ", " : "") + names[i];
  if(names.size() > 3)
    listed += fmt::format(" and {} more", names.size() - 3);
  ABORT("Model type '{}' reads no source, but the model file holds encoder weights ({}): a translation model needs its "
        "own type",
        type, listed);
}

void EncoderDecoder::load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded) {
  graph->load(name, reloadMark(markReloaded));
  refuseUnreadEncoder(*graph);
}

// Takes items already read into memory, with the same reload rule and the same check as loading by
// name.
void EncoderDecoder::load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items,
                          bool markReloaded) {
  graph->load(items, reloadMark(markReloaded));
  refuseUnreadEncoder(*graph);
}

void EncoderDecoder::mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length,
                          bool markReloaded) {
  // The graph works on the caller's memory, which therefore has to stay valid while the graph uses
  // it.
  graph->mmap(ptr, length, reloadMark(markReloaded));
  refuseUnreadEncoder(*graph);
}

void EncoderDecoder::save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig) {
  LOG(info, "Saving model weights and runtime parameters to {}", name);
  // The configuration text goes into the same save call as the weights, so the model can be
  // rebuilt from what is stored with it.
  graph->save(name, modelConfigText());
  if(saveTranslatorConfig)
    writeDecoderConfig(name);
}

YAML::Node EncoderDecoder::modelConfigNode() const {
  // The clone shields the live options, since yaml-cpp nodes can share storage when assigned. Keys
  // the options do not hold are left out and not written as null.
  YAML::Node tree = options_->cloneTree();
  YAML::Node config;
  for(const auto& key : modelFeatures_)
    if(tree[key])
      config[key] = tree[key];
  // "type" is among the feature keys, so this must come after the loop to replace the copied
  // value.
  if(options_->has("original-type"))
    config["type"] = tree["original-type"];
  config["version"] = buildVersion();
  return config;
}

std::string EncoderDecoder::modelConfigText() const {
  YAML::Emitter out;
  // Sorted keys make the text independent of the order in which options were set.
  emitYamlSorted(modelConfigNode(), out);
  return out.c_str();
}

// Expresses path as seen from the directory base. Both are made absolute first, with relative ones
// taken from the current directory, so that they can be compared. For example, "/data/vocab.yml"
// seen from "/data/model" is "../vocab.yml".
std::string relativePath(const std::string& path, const std::string& base) {
  const Pathie::Path cwd = Pathie::Path::currentDirectory();
  auto absoluteOf = [&](const std::string& text) {
    // A leading slash or a colon as second character, as in "C:", marks an absolute path.
    const bool isAbsolute = (!text.empty() && text[0] == '/') || (text.size() > 1 && text[1] == ':');
    Pathie::Path p = isAbsolute ? Pathie::Path(text) : Pathie::Path(cwd.text() + "/" + text);
    return p.absolute();
  };
  return absoluteOf(path).relative(absoluteOf(base)).text();
}

// Writes the settings needed to translate with the saved model to a file named after it:
// "model.npz" gives "model.npz.decoder.yml".
void EncoderDecoder::writeDecoderConfig(const std::string& name) {
  // Every option is read before the file is opened, so a missing one leaves no file behind.
  const bool relative = opt<bool>("relative-paths");
  const auto vocabs = opt<std::vector<std::string>>("vocabs");
  std::vector<std::string> models{name};
  std::vector<std::string> vocabPaths = vocabs;
  if(relative) {
    // The configuration lies in the model's own directory, so the bare file name is enough for the
    // model, while the vocabularies are rewritten as seen from that directory.
    models = {Pathie::Path(name).basename().text()};
    const std::string dir = Pathie::Path(name).parent().text();
    vocabPaths.clear();
    for(const auto& vocab : vocabs)
      vocabPaths.push_back(relativePath(vocab, dir));
  }
  const auto beamSize = opt<std::size_t>("beam-size");
  const auto normalize = opt<float>("normalize");
  const auto wordPenalty = opt<float>("word-penalty");
  const auto miniBatch = opt<std::size_t>("valid-mini-batch");

  YAML::Emitter out;
  // Seven significant digits print a float such as 0.6 as 0.6 and not as 0.600000024.
  out.SetFloatPrecision(7);
  out << YAML::BeginMap;
  out << YAML::Key << "relative-paths" << YAML::Value << relative;
  out << YAML::Key << "models" << YAML::Value << YAML::BeginSeq;
  for(const auto& m : models)
    out << m;
  out << YAML::EndSeq;
  out << YAML::Key << "vocabs" << YAML::Value << YAML::BeginSeq;
  for(const auto& v : vocabPaths)
    out << v;
  out << YAML::EndSeq;
  out << YAML::Key << "beam-size" << YAML::Value << beamSize;
  out << YAML::Key << "normalize" << YAML::Value << normalize;
  out << YAML::Key << "word-penalty" << YAML::Value << wordPenalty;
  out << YAML::Key << "mini-batch" << YAML::Value << miniBatch;
  // Sentences are gathered and sorted by source length only when batches hold more than one. A
  // "valid-mini-batch" of 32 gives a maxi-batch of 100 with "src"; a value of 1 gives 1 with
  // "none".
  out << YAML::Key << "maxi-batch" << YAML::Value << (miniBatch > 1 ? 100 : 1);
  out << YAML::Key << "maxi-batch-sort" << YAML::Value << (miniBatch > 1 ? "src" : "none");
  out << YAML::EndMap;

  io::OutputFileStream file(name + ".decoder.yml");
  file << out.c_str() << std::endl;
}

// The layers are cleared too, because what they keep from the last batch refers to nodes the graph
// has just dropped.
void EncoderDecoder::clear(std::shared_ptr<ExpressionGraph> graph) {
  graph->clear();
  for(auto& encoder : encoders_)
    encoder->clear();
  for(auto& decoder : decoders_)
    decoder->clear();
}

// Encodes the batch and returns the state before the first target word. It does not clear the
// graph; a caller that wants a fresh one must do that beforehand.
std::shared_ptr<DecoderState> EncoderDecoder::startState(std::shared_ptr<ExpressionGraph> graph,
                                                         std::shared_ptr<data::CorpusBatch> batch) {
  // Fetched first so that a model without a decoder aborts before any encoder is built.
  const auto& decoder = firstDecoder();
  std::vector<std::shared_ptr<EncoderState>> encoderStates;
  for(auto& encoder : encoders_)
    encoderStates.push_back(encoder->build(graph, batch));
  // Without a generator the batch has no shortlist; the previous batch's must not stay.
  decoder->setShortlist(shortlistGenerator_ ? shortlistGenerator_->generate(batch) : nullptr);
  // The shortlist has to be in place before this call, so that the decoder sees the current
  // batch's list from its first use.
  return decoder->startState(graph, batch, encoderStates);
}

// Advances the search by one target word. The number of batchIndices is the batch size, so when
// words is not empty it must hold that many times beamSize entries: 3 sentences with beam 4 need
// 12.
std::shared_ptr<DecoderState> EncoderDecoder::step(std::shared_ptr<ExpressionGraph> graph,
                                                   std::shared_ptr<DecoderState> state,
                                                   const std::vector<std::uint32_t>& hypIndices, const Words& words,
                                                   const std::vector<std::uint32_t>& batchIndices, int beamSize) {
  const auto& decoder = firstDecoder();
  // The state is reordered first, so that each row continues the hypothesis its previous word
  // belongs to. Empty hypIndices, as at the first step, keep the state as it is, and the
  // embeddings are then set on the caller's own state object.
  if(!hypIndices.empty())
    state = state->select(hypIndices, batchIndices, beamSize);
  decoder->embeddingsFromPreviousWords(graph, state, words, static_cast<int>(batchIndices.size()), beamSize);
  return decoder->step(graph, state);
}

std::shared_ptr<DecoderState> EncoderDecoder::runDecoderOnBatch(std::shared_ptr<ExpressionGraph> graph,
                                                                std::shared_ptr<data::CorpusBatch> batch,
                                                                bool clearGraph) {
  // Clearing must come before startState; afterwards it would discard the encoder states just
  // built.
  if(clearGraph)
    clear(graph);
  auto start = startState(graph, batch);
  const auto& decoder = firstDecoder();
  // This aborts if startState gave the decoder a shortlist, so a model run this way must have none
  // for the batch.
  decoder->embeddingsFromBatch(graph, start, batch);
  auto next = decoder->step(graph, start);
  // embeddingsFromBatch put the mask and words on the start state. They are copied to the result
  // because the cross-entropy cost reads them from there.
  next->setTargetMask(start->getTargetMask());
  next->setTargetWords(start->getTargetWords());
  return next;
}

Logits EncoderDecoder::build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
                             bool clearGraph) {
  return runDecoderOnBatch(graph, batch, clearGraph)->getLogProbs();
}

Logits EncoderDecoder::build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch,
                             bool clearGraph) {
  auto corpusBatch = std::dynamic_pointer_cast<data::CorpusBatch>(batch);
  ABORT_IF(!corpusBatch, "The encoder-decoder model needs a corpus batch");
  // The cast pointer selects the CorpusBatch overload, so this does not call itself.
  return build(graph, corpusBatch, clearGraph);
}

std::shared_ptr<data::Shortlist> EncoderDecoder::getShortlist() {
  return firstDecoder()->getShortlist();
}

bool EncoderDecoder::stepsReplayable() {
  // The size test comes first, so a model without decoders answers false where firstDecoder would
  // abort.
  return decoders_.size() == 1 && decoders_.front()->stepsReplayable();
}

// Copies the attention weights of the first decoder out of the graph, one flat vector per kept
// node. The values exist only once the graph has been computed; a decoder that keeps no alignments
// gives an empty result.
std::vector<std::vector<float>> EncoderDecoder::getAlignment() {
  std::vector<std::vector<float>> alignments;
  for(auto& weights : firstDecoder()->getAlignments(0)) {
    std::vector<float> values;
    weights->val()->get(values);
    alignments.push_back(std::move(values));
  }
  return alignments;
}

}  // namespace tavrin
