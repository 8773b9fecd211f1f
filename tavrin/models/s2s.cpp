/*
 * Builds the recurrent encoders and the recurrent decoder with attention as graph expressions. An
 * encoder embeds its batch stream, runs it in both directions and hands context and mask on as a
 * state. The decoder starts from the averaged contexts, then advances step by step: the previous
 * word goes through the recurrent layers, the attentions inside the first layer supply source
 * contexts, and an output network turns these into scores. The recurrent network and the output
 * network are kept between steps, so the decoder must be cleared before it moves to another batch.
 * Parameter prefixes are assembled here and must match the names in a stored model.
 */
#include "tavrin/models/s2s.h"

#include <stdexcept>
#include <string>

#include "tavrin/common/logging.h"
#include "tavrin/common/new_shared.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/layers/constructors.h"
#include "tavrin/rnn/attention.h"
#include "tavrin/rnn/cells.h"
#include "tavrin/rnn/constructors.h"
#include "tavrin/rnn/rnn.h"

namespace tavrin {

namespace {

using rnn::dir;

// The prefix of cell j of layer i of the bidirectional stacks (both counted from 1).
std::string stackCellPrefix(const std::string& stack, int i, int j) {
  // The first cell of the first layer keeps the bare stack name. For stack "encoder_bi", (1, 1)
  // gives "encoder_bi", (1, 2) gives "encoder_bi_cell2" and (2, 1) gives "encoder_bi_l2_cell1".
  // Changing the pattern would make stored weights unfindable.
  std::string prefix = stack;
  if(i > 1)
    prefix += "_l" + std::to_string(i);
  if(i > 1 || j > 1)
    prefix += "_cell" + std::to_string(j);
  return prefix;
}

// The recurrent kernels run rows of the state's width: a stored width of 0 or below is refused
// when the model is built, by the option's name.
const std::shared_ptr<Options>& checkedWidths(const std::shared_ptr<Options>& options) {
  // Options that are null or lack one of the names pass unchecked. Returning the same pointer lets
  // the constructors run the check inside the base-class initializer, before anything is built.
  for(const char* name : {"dim-rnn", "dim-emb"})
    if(options && options->has(name)) {
      const int width = options->get<int>(name);
      ABORT_IF(width < 1, "Option '{}' ({}) must be at least 1", name, width);
    }
  return options;
}

// Layer counts come from the model's stored options: past the last layer a model file holds,
// the build would make factories by the million before the first missing weight stopped it. So
// each layer of a loaded model is looked up before the next is added.
void requireStoredLayer(const ExpressionGraph& graph, const std::string& prefix, const char* option,
                        std::int64_t count) {
  // Applies only to a graph filled from a model file. In a fresh graph the parameters don't exist
  // yet, so the lookup would refuse every layer.
  ABORT_IF(graph.reloaded() && !graph.holdsParamsUnder(prefix),
           "Option '{}' ({}) asks for layer '{}', which the model file does not hold", option, count, prefix);
}

}  // namespace

EncoderS2S::EncoderS2S(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : EncoderBase(std::move(graph), checkedWidths(options)) {}

DecoderS2S::DecoderS2S(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : DecoderBase(std::move(graph), checkedWidths(options)) {}

std::shared_ptr<EncoderState> EncoderS2S::build(std::shared_ptr<ExpressionGraph> graph,
                                                std::shared_ptr<data::CorpusBatch> batch) {
  graph_ = graph;
  auto [embeddings, mask] = getEmbeddingLayer()->apply((*batch)[batchIndex_]);
  NodePtr context = buildRNN(graph, embeddings, mask, opt<std::string>("enc-type"));
  return newShared<EncoderState>(context, mask, batch);
}

// Runs a forward and a backward stack and joins them at the end. With enc-depth 6, "bidirectional"
// and "alternating" put all 6 layers in both stacks (first 6, upper 0); any other type has one
// layer in each and a single stack of 5 layers on top (first 1, upper 5).
NodePtr EncoderS2S::buildRNN(std::shared_ptr<ExpressionGraph> graph, NodePtr embeddings, NodePtr mask,
                             const std::string& encoderType) {
  const bool twoStacks = encoderType == "bidirectional" || encoderType == "alternating";
  const int depth = opt<int>("enc-depth");
  const int first = twoStacks ? depth : 1;
  const int upper = twoStacks ? 0 : depth - 1;
  const bool alternating = encoderType == "alternating";
  // The alternating codes replace the plain ones for both stacks, so the two still start in
  // opposite directions.
  const int forwardCode = alternating ? dir::alternating_forward : dir::forward;
  const int backwardCode = alternating ? dir::alternating_backward : dir::backward;
  // In inference the option is not even read, so a model stored without "dropout-rnn" can still be
  // run.
  const float dropout = inference_ ? 0.0f : opt<float>("dropout-rnn");
  const int dimRnn = opt<int>("dim-rnn");

  // Builds one complete stack and applies it to the embeddings. The two stacks differ only in
  // direction and in parameter prefix, so they share no weights.
  auto stackOf = [&](int direction, const std::string& stack) {
    auto factory = Accumulator<rnn::RNNFactory>()("type", opt<std::string>("enc-cell"))  //
        ("direction", direction)                                                         //
        ("dimInput", embeddings->shape()[-1])                                            //
        ("dimState", dimRnn)                                                             //
        ("dropout", dropout)                                                             //
        ("layer-normalization", opt<bool>("layer-normalization"))                        //
        ("skip", opt<bool>("skip"));
    for(int i = 1; i <= first; ++i) {
      Accumulator<rnn::StackedCellFactory> layer;
      for(int j = 1; j <= opt<int>("enc-cell-depth"); ++j) {
        // Looked up before the cell is added, so an oversized depth stops at the first absent
        // layer. The option named is the one that asked for it: a later cell blames
        // "enc-cell-depth", the first cell of a layer blames "enc-depth".
        requireStoredLayer(*graph, stackCellPrefix(stack, i, j), j > 1 ? "enc-cell-depth" : "enc-depth",
                           j > 1 ? opt<int>("enc-cell-depth") : depth);
        layer.push_back(Accumulator<rnn::CellFactory>()("prefix", stackCellPrefix(stack, i, j))("transition", j > 1));
      }
      factory.appendLayer(layer);
    }
    return factory.construct(graph)->transduce(embeddings, mask);
  };

  NodePtr forward = stackOf(forwardCode, prefix_ + "_bi");
  NodePtr backward = stackOf(backwardCode, prefix_ + "_bi_r");
  // Joined along the vector width: with dim-rnn 1024 the context is 2048 wide, which is why the
  // upper layers take 2 * dimRnn as input.
  NodePtr context = concatenate({forward, backward}, -1);

  if(upper > 0) {
    auto factory = Accumulator<rnn::RNNFactory>()("type", opt<std::string>("enc-cell"))  //
        ("dimInput", 2 * dimRnn)                                                         //
        ("dimState", dimRnn)                                                             //
        ("dropout", dropout)                                                             //
        ("layer-normalization", opt<bool>("layer-normalization"))                        //
        ("skip", opt<bool>("skip"));
    // Numbering goes on after the bidirectional layer: with first 1 and upper 5, i runs from 2 to
    // 6. Here the cell number is part of the name even for cell 1, as in "encoder_l2_cell1".
    for(int i = first + 1; i <= first + upper; ++i) {
      Accumulator<rnn::StackedCellFactory> layer;
      for(int j = 1; j <= opt<int>("enc-cell-depth"); ++j) {
        const std::string cell = prefix_ + "_l" + std::to_string(i) + "_cell" + std::to_string(j);
        requireStoredLayer(*graph, cell, j > 1 ? "enc-cell-depth" : "enc-depth",
                           j > 1 ? opt<int>("enc-cell-depth") : depth);
        layer.push_back(Accumulator<rnn::CellFactory>()("prefix", cell));
      }
      factory.appendLayer(layer);
    }
    // The upper layers read padded positions as real ones; attention masks them later.
    context = factory.construct(graph)->transduce(context);
  }
  return context;
}

std::shared_ptr<EncoderState> EncoderLaser::build(std::shared_ptr<ExpressionGraph> graph,
                                                  std::shared_ptr<data::CorpusBatch> batch) {
  graph_ = graph;
  auto [embeddings, mask] = getEmbeddingLayer()->apply((*batch)[batchIndex_]);
  NodePtr context = buildRNN(graph, embeddings, mask);
  return newShared<EncoderState>(context, mask, batch);
}

// Unlike EncoderS2S, the two directions are joined after every layer, so each layer above the
// first reads both directions of the one below, with an input width of twice dim-rnn. A depth of 0
// returns the embeddings unchanged.
NodePtr EncoderLaser::buildRNN(std::shared_ptr<ExpressionGraph> graph, NodePtr embeddings, NodePtr mask) {
  const int depth = opt<int>("enc-depth");
  const float dropout = inference_ ? 0.0f : opt<float>("dropout-rnn");
  const auto cellType = opt<std::string>("enc-cell");
  NodePtr y = embeddings;
  for(int i = 0; i < depth; ++i) {
    // Captures y by reference. Both directions of a layer must run before y is replaced, or the
    // backward one would read the forward one's result.
    auto oneLayer = [&](int direction, const std::string& prefix) {
      auto factory = Accumulator<rnn::RNNFactory>()("type", cellType)  //
          ("direction", direction)                                     //
          ("dimInput", y->shape()[-1])                                 //
          ("dimState", opt<int>("dim-rnn"))                            //
          ("dropout", dropout)                                         //
          ("layer-normalization", opt<bool>("layer-normalization"))    //
          ("skip", opt<bool>("skip"));
      factory.appendLayer(Accumulator<rnn::CellFactory>()("prefix", prefix));
      return factory.construct(graph)->transduce(y, mask);
    };
    // Layers count from 0 here, not from 1: prefix "encoder" and cell "lstm" give
    // "encoder_lstm_l0" and, for the backward direction, "encoder_lstm_l0_reverse".
    const std::string prefix = prefix_ + "_" + cellType + "_l" + std::to_string(i);
    NodePtr forward = oneLayer(dir::forward, prefix);
    NodePtr backward = oneLayer(dir::backward, prefix + "_reverse");
    y = concatenate({forward, backward}, -1);
  }
  return y;
}

// The model type is read from "original-type", and its absence counts as no. The answer has to be
// the same for the recurrent, start-state and output layers, so they all ask here.
bool DecoderS2S::corlathNormalization() const {
  return options_->has("original-type") && opt<std::string>("original-type") == "corlath";
}

// Assembles the recurrent layers around the encoder states. The first layer mixes cells and
// attentions; the layers above contain cells only. The attentions are tied to the encoder states
// of the given decoder state, so the network cannot be reused for other sentences.
std::shared_ptr<rnn::RNN> DecoderS2S::buildRNN(std::shared_ptr<ExpressionGraph> graph,
                                               std::shared_ptr<DecoderState> state) {
  const float dropout = inference_ ? 0.0f : opt<float>("dropout-rnn");
  auto factory = Accumulator<rnn::RNNFactory>()("type", opt<std::string>("dec-cell"))  //
      ("dimInput", opt<int>("dim-emb"))                                                //
      ("dimState", opt<int>("dim-rnn"))                                                //
      ("dropout", dropout)                                                             //
      ("layer-normalization", opt<bool>("layer-normalization"))                        //
      ("corlath-normalization", corlathNormalization())                                //
      ("skip", opt<bool>("skip"));

  const auto decDepth = opt<std::size_t>("dec-depth");
  const auto baseDepth = opt<std::size_t>("dec-cell-base-depth");
  const auto highDepth = opt<std::size_t>("dec-cell-high-depth");

  const auto& encStates = state->getEncoderStates();
  Accumulator<rnn::StackedCellFactory> baseLayer;
  // The order inside this layer is relied on elsewhere: cell 1, then one attention per encoder,
  // then the remaining cells. With two encoders and base depth 2 the elements are 0 cell 1, 1 and
  // 2 the attentions, 3 cell 2. step and getAlignments find the attention of encoder k at position
  // k + 1.
  for(std::size_t i = 1; i <= baseDepth; ++i) {
    requireStoredLayer(*graph, prefix_ + "_cell" + std::to_string(i), "dec-cell-base-depth",
                       static_cast<std::int64_t>(baseDepth));
    baseLayer.push_back(Accumulator<rnn::CellFactory>()("prefix", prefix_ + "_cell" + std::to_string(i))  //
                        ("final", i > 1)                                                                  //
                        ("transition", i > 2));
    if(i == 1)
      for(std::size_t k = 0; k < encStates.size(); ++k) {
        // A single encoder's attention uses the decoder's bare prefix; several are told apart as
        // "_att1", "_att2" and so on.
        const std::string prefix = encStates.size() > 1 ? prefix_ + "_att" + std::to_string(k + 1) : prefix_;
        baseLayer.push_back(Accumulator<rnn::AttentionFactory>()("prefix", prefix).setState(encStates[k]));
      }
  }
  factory.appendLayer(baseLayer);

  // Layer 1 is the base layer above, so a dec-depth of 1 adds nothing here.
  for(std::size_t l = 2; l <= decDepth; ++l) {
    Accumulator<rnn::StackedCellFactory> highLayer;
    for(std::size_t i = 1; i <= highDepth; ++i) {
      const std::string cell = prefix_ + "_l" + std::to_string(l) + "_cell" + std::to_string(i);
      requireStoredLayer(*graph, cell, i > 1 ? "dec-cell-high-depth" : "dec-depth",
                         static_cast<std::int64_t>(i > 1 ? highDepth : decDepth));
      highLayer.push_back(Accumulator<rnn::CellFactory>()("prefix", cell));
    }
    factory.appendLayer(highLayer);
  }
  ++rnnBuilds_;
  return factory.construct(graph);
}

// Gives the state before the first word: recurrent states, no scores yet, and the encoder states
// that later steps attend to.
std::shared_ptr<DecoderState> DecoderS2S::startState(std::shared_ptr<ExpressionGraph> graph,
                                                     std::shared_ptr<data::CorpusBatch> batch,
                                                     std::vector<std::shared_ptr<EncoderState>>& encStates) {
  graph_ = graph;
  const int dimRnn = opt<int>("dim-rnn");
  NodePtr start;
  if(encStates.empty()) {
    // A decoder without encoders, as in a language model, has nothing to average and starts from
    // zeros, one row per sentence.
    start = graph->constant({static_cast<int>(batch->sentenceCount()), dimRnn}, inits::fromValue(0.0f));
  } else {
    std::vector<NodePtr> means;
    // The mask is the weight, so padding does not pull the average of a short sentence. All
    // averages go into one tanh layer that brings them to the width of the recurrent state.
    for(const auto& encState : encStates)
      means.push_back(weightedAverage(encState->getContext(), encState->getMask()));
    auto layer = Accumulator<mlp::DenseFactory>()("prefix", prefix_ + "_ff_state")  //
        ("dim", dimRnn)                                                             //
        ("activation", static_cast<int>(mlp::ActivationCode::tanh))                 //
        ("layer-normalization", opt<bool>("layer-normalization"))                   //
        ("corlath-normalization", corlathNormalization());
    auto mlp = Accumulator<mlp::MLPFactory>().appendLayer(layer).construct(graph);
    start = mlp->apply(means);
  }
  // Each decoder layer starts from the same expression, and both parts of its state are set to it.
  rnn::States states(opt<std::size_t>("dec-depth"), rnn::State{start, start});
  return newShared<DecoderState>(states, Logits(), encStates, batch);
}

// Computes the scores for one advance of the decoder and returns a new state; the given state is
// only read. The previous-word embeddings must have been set on it beforehand, also for the first
// step.
std::shared_ptr<DecoderState> DecoderS2S::step(std::shared_ptr<ExpressionGraph> graph,
                                               std::shared_ptr<DecoderState> state) {
  graph_ = graph;
  NodePtr embeddings = state->getPreviousWordEmbeddings();
  ABORT_IF(!embeddings, "The decoder step has no previous-word embeddings");
  // Axis -2 is the batch. When finished sentences drop out, say from 8 to 6, the attentions still
  // hold contexts for 8 and have to be built anew. An unchanged size keeps the old network, so
  // moving to another batch of equal size needs clear() in between.
  const int dimBatch = embeddings->shape()[-2];
  // The attentions hold the encoder contexts of the sentences still being decoded.
  if(!rnn_ || dimBatch != lastBatchSize_)
    rnn_ = buildRNN(graph, state);
  lastBatchSize_ = dimBatch;

  // Must run before the cell states and the attention contexts are fetched, as both are results of
  // this pass.
  NodePtr recurrent = rnn_->transduce(embeddings, state->getLayerStates());
  rnn::States decoderStates = rnn_->lastCellStates();

  const auto& encStates = state->getEncoderStates();
  NodePtr attended;
  if(!encStates.empty()) {
    auto stacked = rnn_->at(0)->as<rnn::StackedCell>();
    std::vector<NodePtr> contexts;
    for(std::size_t k = 0; k < encStates.size(); ++k) {
      // Position 0 is the first cell, hence the + 1. A layer that is not stacked or an element
      // that is not an attention ends in the error below instead of a null access.
      auto attention = stacked ? stacked->at(static_cast<int>(k) + 1)->as<rnn::GlobalAttention>() : nullptr;
      ABORT_IF(!attention, "Decoder layer 1 has no attention for encoder {}", k);
      contexts.push_back(attention->getContext());
    }
    attended = contexts.size() > 1 ? concatenate(contexts, -1) : contexts[0];
  }

  // Built at the first step and then reused, also after clear(), so the vocabulary and tying
  // options are read just once per decoder.
  if(!output_) {
    const auto dimVocabs = opt<std::vector<int>>("dim-vocabs");
    const auto vocabs = opt<std::vector<std::string>>("vocabs");
    // Both lists are indexed by the decoder's stream, so each is checked first: stream 1 needs at
    // least two entries.
    ABORT_IF(batchIndex_ >= dimVocabs.size(), "Option '{}' has no entry for stream {} (it has {})", "dim-vocabs",
             batchIndex_, dimVocabs.size());
    ABORT_IF(batchIndex_ >= vocabs.size(), "Option '{}' has no entry for stream {} (it has {})", "vocabs", batchIndex_,
             vocabs.size());
    auto hidden = Accumulator<mlp::DenseFactory>()("prefix", prefix_ + "_ff_logit_l1")  //
        ("dim", opt<int>("dim-emb"))                                                    //
        ("activation", static_cast<int>(mlp::ActivationCode::tanh))                     //
        ("layer-normalization", opt<bool>("layer-normalization"))                       //
        ("corlath-normalization", corlathNormalization());
    auto last = Accumulator<mlp::OutputFactory>()("prefix", prefix_ + "_ff_logit_l2")("dim", dimVocabs[batchIndex_]);
    if(opt<bool>("tied-embeddings") || opt<bool>("tied-embeddings-all")) {
      // The output matrix is the transposed embedding matrix. If all embeddings or source and
      // target ones are tied, that matrix is "Wemb"; otherwise it is the decoder's own, such as
      // "decoder_Wemb".
      const bool shared = opt<bool>("tied-embeddings-all") || opt<bool>("tied-embeddings-src");
      last.tieTransposed(shared ? "Wemb" : prefix_ + "_Wemb");
    }
    last("vocab", vocabs[batchIndex_])                   //
        ("lemma-dim-emb", opt<int>("lemma-dim-emb", 0))  //
        ("output-omit-bias", opt<bool>("output-omit-bias", false));
    output_ = Accumulator<mlp::MLPFactory>().appendLayer(hidden).appendLayer(last).construct(graph);
  }
  // Set at each step because the output network outlives the step; a shortlist assigned later
  // still reaches it.
  if(shortlist_)
    output_->setShortlist(shortlist_);

  // The hidden layer gets the previous word, the recurrent output and the attended contexts.
  // Without encoders the third is left out, so such a model has one input fewer.
  std::vector<NodePtr> inputs{embeddings, recurrent};
  if(attended)
    inputs.push_back(attended);
  Logits logits = output_->applyAsLogits(inputs);

  auto next = newShared<DecoderState>(decoderStates, logits, encStates, state->getSourceBatch());
  // The position grows by one per step, counted from the state passed in, so several continuations
  // of one state all get the same position.
  next->setTargetPosition(state->getTargetPosition() + 1);
  return next;
}

// i is the encoder's number from 0. Before the first step, after clear() or for a number that fits
// no attention the result is empty, not an error. With one encoder and base depth 2, i = 1 lands
// on cell 2 and fails the cast, while i = 2 is past the end and is caught as out_of_range.
std::vector<NodePtr> DecoderS2S::getAlignments(int i) {
  if(!rnn_ || i < 0)
    return {};
  auto stacked = rnn_->at(0)->as<rnn::StackedCell>();
  if(!stacked)
    return {};
  std::shared_ptr<rnn::Stackable> element;
  try {
    element = stacked->at(i + 1);
  } catch(const std::out_of_range&) {
    return {};
  }
  auto attention = element->as<rnn::GlobalAttention>();
  return attention ? attention->getAlignments() : std::vector<NodePtr>{};
}

// The recurrent network is dropped because its attentions hold contexts of the old batch. The size
// -1 matches no real batch. The output network stays and only clears what it keeps itself.
void DecoderS2S::clear() {
  rnn_ = nullptr;
  lastBatchSize_ = -1;
  if(output_)
    output_->clear();
}

}  // namespace tavrin
