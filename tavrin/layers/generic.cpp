/*
 * Turns option values into named graph parameters and expressions for the basic layers, and makes
 * the embedding layer of an encoder or decoder on demand. The list forms of apply check their
 * input and pass a single element on; logit layers go through applyAsLogits and then read the
 * scores out whole. getEmbeddingLayer calls one of two builders, which copy the needed settings
 * into a fresh option set, so the embedding layer does not share the options of its owner.
 * Parameters are requested by name, so the prefix, suffix and input number decide which weights a
 * layer gets.
 */
#include "tavrin/layers/generic.h"

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/layers/embedding.h"

namespace tavrin {

NodePtr IUnaryLayer::apply(const std::vector<NodePtr>& inputs) {
  ABORT_IF(inputs.empty(), "No inputs");
  ABORT_IF(inputs.size() > 1, "Not implemented");
  return apply(inputs[0]);
}

// getLogits aborts on scores that carry a factored vocabulary or more than one group, so both
// apply forms suit plain scores only; callers with factors need applyAsLogits.
NodePtr IUnaryLogitLayer::apply(const std::vector<NodePtr>& inputs) {
  return applyAsLogits(inputs).getLogits();
}

NodePtr IUnaryLogitLayer::apply(NodePtr input) {
  return applyAsLogits(std::move(input)).getLogits();
}

Logits IUnaryLogitLayer::applyAsLogits(const std::vector<NodePtr>& inputs) {
  ABORT_IF(inputs.empty(), "No inputs");
  ABORT_IF(inputs.size() > 1, "Not implemented");
  return applyAsLogits(inputs[0]);
}

// The initialisers call opt, which reads options_ in the LayerBase part built before them; the
// options parameter has already been moved from by then.
EncoderDecoderLayerBase::EncoderDecoderLayerBase(std::shared_ptr<ExpressionGraph> graph,
                                                 std::shared_ptr<Options> options, const std::string& prefix,
                                                 std::size_t batchIndex, float dropoutEmbeddings, bool embeddingFix)
    : LayerBase(std::move(graph), std::move(options)),
      prefix_(opt<std::string>("prefix", prefix)),
      embeddingFix_(embeddingFix),
      embeddingDropout_(dropoutEmbeddings),
      inference_(opt<bool>("inference", false)),
      batchIndex_(opt<std::size_t>("index", batchIndex)) {}

EncoderDecoderLayerBase::~EncoderDecoderLayerBase() = default;

// The ulr flag counts only while the stream's slot is empty. Once a layer is stored, later calls
// return it whatever flag they pass.
std::shared_ptr<IEmbeddingLayer> EncoderDecoderLayerBase::getEmbeddingLayer(bool ulr) {
  // Growing to batchIndex_ + 1 makes the slot below valid: stream 2 gives three slots, with 0 and
  // 1 left null.
  if(embeddingLayers_.size() < batchIndex_ + 1)
    embeddingLayers_.resize(batchIndex_ + 1);
  auto& layer = embeddingLayers_[batchIndex_];
  if(!layer)
    layer = ulr ? createULREmbeddingLayer() : createWordEmbeddingLayer();
  return layer;
}

namespace {

// The entry of a per-stream option list; the lists come from a configuration file.
template <typename T>
T streamEntry(const std::vector<T>& list, const char* option, std::size_t index) {
  // The lists are configured apart from the stream count, so a short one must stop here rather
  // than be read past its end.
  ABORT_IF(index >= list.size(), "Option '{}' has no entry for stream {} (it has {})", option, index, list.size());
  return list[index];
}

}  // namespace

std::shared_ptr<IEmbeddingLayer> EncoderDecoderLayerBase::createWordEmbeddingLayer() {
  std::string name;
  // With either option set, every stream asks for the one name "Wemb" and so for the same matrix.
  // Otherwise the prefix keeps them apart: "encoder" gives "encoder_Wemb".
  if(opt<bool>("tied-embeddings-src") || opt<bool>("tied-embeddings-all"))
    name = "Wemb";
  else
    name = prefix_ + "_Wemb";

  const int dimEmb = opt<int>("dim-emb");
  const auto vocabs = opt<std::vector<std::string>>("vocabs");
  const auto dimVocabs = opt<std::vector<int>>("dim-vocabs");

  auto options = std::make_shared<Options>("dimVocab", streamEntry(dimVocabs, "dim-vocabs", batchIndex_),  //
                                           "dimEmb", dimEmb,                                               //
                                           "prefix", name,                                                 //
                                           "fixed", embeddingFix_,                                         //
                                           "vocab", streamEntry(vocabs, "vocabs", batchIndex_));
  // The file keys are set only for a non-empty list, and only then must "embedding-normalization"
  // be present, since it is read without a default.
  if(options_->hasAndNotEmpty("embedding-vectors")) {
    const auto files = opt<std::vector<std::string>>("embedding-vectors");
    options->set("embFile", streamEntry(files, "embedding-vectors", batchIndex_));
    options->set("normalization", opt<bool>("embedding-normalization"));
  }
  return std::make_shared<Embedding>(graph_, options);
}

// All options read here lack a default, so a missing one is fatal. Because entries 0 and 1 of
// "dim-vocabs" are both used, a list with a single size fails too.
std::shared_ptr<IEmbeddingLayer> EncoderDecoderLayerBase::createULREmbeddingLayer() {
  const bool trainTransform = opt<bool>("ulr-trainable-transformation");
  const float ulrDropout = opt<float>("ulr-dropout");
  const int dimEmb = opt<int>("dim-emb");
  const int dimUlrEmb = opt<int>("ulr-dim-emb");
  const auto keysFile = opt<std::string>("ulr-keys-vectors");
  const auto queryFile = opt<std::string>("ulr-query-vectors");
  const auto dimVocabs = opt<std::vector<int>>("dim-vocabs");
  // The source and the target vocabulary sizes, whatever the stream.
  auto options = std::make_shared<Options>("dimSrcVoc", streamEntry(dimVocabs, "dim-vocabs", 0),  //
                                           "dimTgtVoc", streamEntry(dimVocabs, "dim-vocabs", 1),  //
                                           "dimUlrEmb", dimUlrEmb,                                //
                                           "dimEmb", dimEmb,                                      //
                                           "ulr-dropout", ulrDropout,                             //
                                           "dropout-embeddings", embeddingDropout_,               //
                                           "inference", inference_,                               //
                                           "ulrTrainTransform", trainTransform,                   //
                                           "ulrQueryFile", queryFile,                             //
                                           "ulrKeysFile", keysFile);
  return std::make_shared<ULREmbedding>(graph_, options);
}

namespace mlp {

// Projects each input to dim with its own weights, collects the results, and lets the activation
// reduce the list to one node. The inputs may differ in width, as each weight matrix takes its row
// count from the last axis of its input.
NodePtr Dense::apply(const std::vector<NodePtr>& inputs) {
  ABORT_IF(inputs.empty(), "No inputs");

  const auto prefix = opt<std::string>("prefix");
  const auto dim = opt<int>("dim");
  const bool ln = opt<bool>("layer-normalization", false);
  const bool cn = opt<bool>("corlath-normalization", false);
  const auto activation = static_cast<ActivationCode>(opt<int>("activation", 0));

  std::vector<NodePtr> outputs;
  outputs.reserve(inputs.size());
  for(std::size_t i = 0; i < inputs.size(); ++i) {
    const NodePtr& input = inputs[i];
    // The number goes into the parameter names only when there are several inputs: one input uses
    // prefix_W, two use prefix_W0 and prefix_W1. Going from one input to two therefore asks for
    // different parameters.
    const std::string num = inputs.size() > 1 ? std::to_string(i) : "";
    NodePtr W = graph_->param(prefix + "_W" + num, {input->shape()[-1], dim}, inits::glorotUniform(false, false, 1.0f));
    NodePtr b = graph_->param(prefix + "_b" + num, {1, dim}, inits::fromValue(0.0f));

    // "corlath-normalization" has an effect only together with "layer-normalization"; alone it
    // leads to the plain affine branch. Here the product keeps its bias b, and the normalisation
    // has a separate scale and bias.
    if(ln && cn) {
      NodePtr lnS = graph_->param(prefix + "_ln_s" + num, {1, dim}, inits::fromValue(1.0f));
      NodePtr lnB = graph_->param(prefix + "_ln_b" + num, {1, dim}, inits::fromValue(0.0f));
      outputs.push_back(layerNorm(affine(input, W, b, false, false, 1.0f), lnS, lnB, 1e-5f));
    } else if(ln) {
      // The bias serves as the normalisation's bias; the product itself adds none.
      NodePtr gamma = graph_->param(prefix + "_gamma" + num, {1, dim}, inits::fromValue(1.0f));
      outputs.push_back(layerNorm(dot(input, W, false, false, 1.0f), gamma, b, 1e-9f));
    } else {
      outputs.push_back(affine(input, W, b, false, false, 1.0f));
    }
  }

  // The calls take the whole list, so even a single input passes through the list overloads.
  switch(activation) {
    case ActivationCode::tanh:
      return tanh(outputs);
    case ActivationCode::sigmoid:
      return sigmoid(outputs);
    case ActivationCode::relu:
      return relu(outputs);
    case ActivationCode::leakyRelu:
      return leakyrelu(outputs);
    case ActivationCode::pRelu:
      return prelu(outputs);
    case ActivationCode::swish:
      return swish(outputs);
    // Code 0 and any value outside the enum, such as 9, end here: the projections are summed with
    // no nonlinearity.
    case ActivationCode::linear:
    default:
      return plus(outputs);
  }
}

}  // namespace mlp

// Creates or looks up the parameters in the graph of x, then leaves the computation to denseWith.
// The weight's row count comes from the last axis of x, so calls that share a prefix and suffix
// need inputs of equal width and the same outDim.
NodePtr denseWithParams(NodePtr x, const std::string& prefix, const std::string& suffix, int outDim,
                        const std::function<NodePtr(NodePtr)>& activation, float dropProb) {
  auto graph = x->graph();
  NodePtr W = graph->param(prefix + "_W" + suffix, {x->shape()[-1], outDim}, inits::glorotUniform(false, false, 1.0f));
  NodePtr b = graph->param(prefix + "_b" + suffix, {1, outDim}, inits::fromValue(0.0f));
  return denseWith(x, W, b, activation, dropProb);
}

NodePtr denseWith(NodePtr x, const NodePtr& W, const NodePtr& b, const std::function<NodePtr(NodePtr)>& activation,
                  float dropProb) {
  x = affine(x, W, b, false, false, 1.0f);
  // An empty std::function tests false, which leaves the output linear.
  if(activation)
    x = activation(x);
  // Dropout comes after the activation, and its mask has the full shape of x, so no axis shares
  // mask values.
  if(dropProb != 0.0f)
    x = dropout(x, dropProb, x->shape());
  return x;
}

NodePtr layerNormWithParams(NodePtr x, const std::string& prefix, const std::string& suffix) {
  const int dim = x->shape()[-1];
  auto graph = x->graph();
  // A scale of 1 and a bias of 0 make a newly created layer start as plain normalisation. Both
  // hold one value per unit of the last axis and are shared by all other positions.
  NodePtr scale = graph->param(prefix + "_ln_scale" + suffix, {1, dim}, inits::fromValue(1.0f));
  NodePtr bias = graph->param(prefix + "_ln_bias" + suffix, {1, dim}, inits::fromValue(0.0f));
  return layerNorm(x, scale, bias, 1e-6f);
}

}  // namespace tavrin
