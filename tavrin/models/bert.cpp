/*
 * Prepares batches and builds the graph parts for BERT-style training: masked-word prediction and
 * classification over the first position. BertEncoderClassifier::apply wraps each batch in a
 * BertBatch, which replaces words and numbers sentences, before the base class runs encoders and
 * classifiers on it. The encoder then reads the sentence numbers, and the masked-word predictor
 * the masked positions and original words. What ties them together is the flat cell order,
 * position times batch size plus line.
 */
#include "tavrin/models/bert.h"

#include <algorithm>
#include <cmath>

#include "tavrin/common/config.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/layers/constructors.h"
#include "tavrin/layers/embedding.h"

namespace tavrin {

namespace {

// The entry of a per-stream size list for a stream.
int dimOfStream(const LayerBase& layer, std::size_t stream) {
  const auto dims = layer.opt<std::vector<int>>("dim-vocabs");
  ABORT_IF(stream >= dims.size(), "Option 'dim-vocabs' has no entry for stream {} ({} entries)", stream, dims.size());
  return dims[stream];
}

}  // namespace

namespace data {

const Vocab& BertBatch::vocab() const {
  const auto& v = front()->vocab();
  ABORT_IF(!v, "BERT batches need the vocabulary of their first stream");
  return *v;
}

BertBatch::BertBatch(std::shared_ptr<CorpusBatch> batch, std::mt19937& engine, float maskFraction,
                     const std::string& maskSymbol, const std::string& sepSymbol, const std::string& clsSymbol,
                     int dimTypeVocab)
    : CorpusBatch(*batch), maskSymbol_(maskSymbol), sepSymbol_(sepSymbol), clsSymbol_(clsSymbol) {
  const Vocab& v = vocab();
  const std::size_t vocabSize = v.size();
  ABORT_IF(vocabSize == 0, "BERT masking needs a vocabulary with at least one entry");
  // Both bounds are inclusive, hence size minus one; for an empty vocabulary that would wrap
  // around, which the check above rules out.
  wordDistribution_ =
      std::make_unique<std::uniform_int_distribution<WordIndex>>(0, static_cast<WordIndex>(vocabSize - 1));
  percentDistribution_ = std::make_unique<std::uniform_real_distribution<float>>(0.f, 1.f);

  const Word unk = v.getUnkId();
  const Word maskId = v[maskSymbol];
  const Word clsId = v[clsSymbol];
  const Word sepId = v[sepSymbol];
  // Every symbol is checked before a word changes: a failure leaves the batch as it was.
  ABORT_IF(maskId == unk, "BERT masking symbol {} not found in vocabulary", maskSymbol);
  ABORT_IF(sepId == unk, "BERT separator symbol {} not found in vocabulary", sepSymbol);
  ABORT_IF(clsId == unk, "BERT class symbol {} not found in vocabulary", clsSymbol);
  neverMasked_ = {clsId.toWordIndex(), sepId.toWordIndex(), v.getEosId().toWordIndex()};

  Words& words = front()->wordIds();
  std::vector<std::uint32_t> candidates;
  for(std::size_t i = 0; i < words.size(); ++i)
    if(neverMasked_.count(words[i].toWordIndex()) == 0)
      candidates.push_back(static_cast<std::uint32_t>(i));

  // A Fisher-Yates shuffle: entry i swaps with a random one from 0 to i, itself included, so the
  // first entries, kept below, are a random sample without repeats.
  for(std::size_t i = 1; i < candidates.size(); ++i) {
    std::uniform_int_distribution<std::size_t> pick(0, i);
    std::swap(candidates[i], candidates[pick(engine)]);
  }

  // A fraction outside 0 to 1 masks none or every candidate.
  const float wanted = std::ceil(static_cast<float>(candidates.size()) * maskFraction);
  // Rounding up means 10 candidates at 0.15 give 1.5 and so 2 masked words. A zero, negative or
  // NaN product leaves the count at 0 and skips the conversion to an unsigned type.
  std::size_t count = 0;
  if(wanted > 0.f)
    count = std::min(candidates.size(), static_cast<std::size_t>(std::min(wanted, 4294967295.f)));
  candidates.resize(count);

  for(std::uint32_t p : candidates) {
    // The original word is saved before it is overwritten. Both lists grow in step, so entry k of
    // one belongs to entry k of the other, which BertMaskedLM relies on to pair scores with
    // labels.
    maskedPositions_.push_back(p);
    maskedWords_.push_back(words[p]);
    words[p] = chooseReplacement(words[p], maskId, engine);
  }

  // Runs on the words after masking, yet gives the same numbers as before it: separators are never
  // candidates, and chooseReplacement never puts a new one in.
  annotateSentenceIndices(dimTypeVocab);
}

BertBatch::BertBatch(std::shared_ptr<CorpusBatch> batch, const std::string& sepSymbol, const std::string& clsSymbol,
                     int dimTypeVocab)
    : CorpusBatch(*batch), maskSymbol_("dummy"), sepSymbol_(sepSymbol), clsSymbol_(clsSymbol) {
  annotateSentenceIndices(dimTypeVocab);
}

BertBatch::~BertBatch() = default;

Word BertBatch::chooseReplacement(Word word, Word maskId, std::mt19937& engine) {
  // One draw decides the case: about 10% of chosen words stay, 10% become a random word and 80%
  // the mask. So 0.05 keeps the word, 0.15 draws again for a random one and 0.7 masks. A word that
  // stays is still predicted.
  const float r = (*percentDistribution_)(engine);
  if(r < 0.1f)
    return word;
  if(r < 0.2f) {
    const WordIndex w = (*wordDistribution_)(engine);
    // A random draw that hits the class, separator or end-of-sentence symbol becomes the mask
    // instead; a stray separator would shift the sentence numbers after it.
    return neverMasked_.count(w) ? maskId : Word::fromWordIndex(w);
  }
  return maskId;
}

void BertBatch::annotateSentenceIndices(int dimTypeVocab) {
  const Vocab& v = vocab();
  const Word sepId = v[sepSymbol_];
  ABORT_IF(sepId == v.getUnkId(), "BERT separator symbol {} not found in vocabulary", sepSymbol_);

  const auto& sub = *front();
  const Words& words = sub.wordIds();
  sentenceIndices_.assign(words.size(), 0);
  std::vector<std::uint32_t> counters(sub.sentences(), 0);
  for(std::size_t t = 0; t < sub.width(); ++t)
    for(std::size_t b = 0; b < sub.sentences(); ++b) {
      const std::size_t cell = sub.indexOf(b, t);
      // The number is stored before a separator can raise the counter. With dimTypeVocab 2, the
      // line class, a, separator, b, separator gets 0 0 0 1 1; at the last separator 1 + 1 is not
      // below 2, so the counter stays.
      sentenceIndices_[cell] = counters[b];
      // A separator belongs to the sentence it closes.
      if(words[cell] == sepId && static_cast<long long>(counters[b]) + 1 < dimTypeVocab)
        ++counters[b];
    }
}

// The seed is read here, so Config::seed must hold its final value before the model is
// constructed.
RNGEngine::RNGEngine() : engine(static_cast<std::mt19937::result_type>(Config::seed)) {}

}  // namespace data

NodePtr BertEncoder::addPositionAndTypeEmbeddings(NodePtr input, int start, std::shared_ptr<data::CorpusBatch> batch) {
  const bool learnedPositions = opt<bool>("transformer-train-position-embeddings", true);
  const bool learnedTypes = opt<bool>("bert-train-type-embeddings", true);
  NodePtr x = addPositionEncodings(input, start, learnedPositions);
  return addSentenceEmbeddings(x, batch, learnedTypes);
}

NodePtr BertEncoder::addSentenceEmbeddings(NodePtr input, std::shared_ptr<data::CorpusBatch> batch, bool learned) {
  auto bertBatch = std::dynamic_pointer_cast<data::BertBatch>(batch);
  ABORT_IF(!bertBatch, "Batch must be BertBatch for BERT training or fine-tuning");

  const int dimEmb = input->shape()[-1];
  const int dimBatch = input->shape()[-2];
  const int dimWords = input->shape()[-3];
  const int dimTypeVocab = opt<int>("bert-type-vocab-size", 2);
  const auto& indices = bertBatch->sentenceIndices();
  // One number per cell: 7 positions and 4 lines need 28. With a mismatch, words could receive the
  // sentence type of another cell.
  ABORT_IF(indices.size() != static_cast<std::size_t>(dimWords) * static_cast<std::size_t>(dimBatch),
           "BERT sentence indices ({}) do not match the embeddings ({} positions, {} sentences)", indices.size(),
           dimWords, dimBatch);

  auto graph = input->graph();
  NodePtr signal;
  if(learned) {
    auto typeLayer =
        ConstructingFactory<Embedding>("prefix", std::string("Wtype"), "dimVocab", dimTypeVocab, "dimEmb", dimEmb)
            .construct(graph);
    signal = typeLayer->applyIndices(indices, {dimWords, dimBatch, dimEmb});
  } else {
    // The fixed table has a row for the first two sentences only.
    for(std::uint32_t s : indices)
      ABORT_IF(s >= 2, "Sentence index {} has no row in the fixed type embeddings (2 rows)", s);
    NodePtr table = graph->constant({2, dimEmb}, inits::sinusoidalPositionEmbeddings(0));
    signal = reshape(index_select(table, 0, indices), {dimWords, dimBatch, dimEmb});
  }
  return add(input, signal);
}

std::shared_ptr<ClassifierState> BertClassifier::apply(
    std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch,
    const std::vector<std::shared_ptr<EncoderState>>& encoderStates) {
  ABORT_IF(encoderStates.size() != 1, "Currently we only support a single encoder BERT model");
  NodePtr context = encoderStates[0]->getContext();
  // Keeps the time axis with length 1, leaving one vector per line; the class symbol has to stand
  // at position 0 to be the one read.
  NodePtr classEmbeddings = slice(context, -3, Slice(0, 1, 1));
  const int dimModel = classEmbeddings->shape()[-1];
  const int dimClasses = dimOfStream(*this, batchIndex_);

  using namespace mlp;
  auto output = Accumulator<MLPFactory>("prefix", prefix_ + "_ff_logit_l2")
                    .appendLayer(Accumulator<DenseFactory>("prefix", prefix_ + "_ff_logit_l1", "dim", dimModel,
                                                           "activation", static_cast<int>(ActivationCode::tanh)))
                    .appendLayer(Accumulator<OutputFactory>("dim", dimClasses))
                    .construct(graph);
  NodePtr logits = output->applyAsLogits(classEmbeddings).getLogits();

  auto state = newShared<ClassifierState>();
  // No softmax is applied here: despite the setter's name, the state receives raw scores.
  state->setLogProbs(logits);
  state->setTargetWords((*batch)[batchIndex_]->wordIds());
  return state;
}

std::shared_ptr<ClassifierState> BertMaskedLM::apply(std::shared_ptr<ExpressionGraph> graph,
                                                     std::shared_ptr<data::CorpusBatch> batch,
                                                     const std::vector<std::shared_ptr<EncoderState>>& encoderStates) {
  auto bertBatch = std::dynamic_pointer_cast<data::BertBatch>(batch);
  ABORT_IF(!bertBatch, "Batch must be BertBatch for BERT training");
  ABORT_IF(encoderStates.size() != 1, "Currently we only support a single encoder BERT model");

  NodePtr context = encoderStates[0]->getContext();
  const int dimModel = context->shape()[-1];
  const int dimBatch = context->shape()[-2];
  const int dimTime = context->shape()[-3];

  // Row t × batch + b of the flattened context is position t of line b, the sub-batch's cell.
  NodePtr positions = graph->indices(bertBatch->maskedPositions());
  NodePtr maskedEmbeddings = index_select(reshape(context, {dimBatch * dimTime, dimModel}), 0, positions);
  const int dimVoc = dimOfStream(*this, batchIndex_);

  using namespace mlp;
  auto hidden = Accumulator<MLPFactory>()
                    .appendLayer(Accumulator<DenseFactory>("prefix", prefix_ + "_ff_logit_l1", "dim", dimModel))
                    .construct(graph);
  NodePtr h = hidden->apply(maskedEmbeddings);

  const auto activation = opt<std::string>("transformer-ffn-activation");
  if(activation == "relu")
    h = relu(h);
  else if(activation == "swish")
    h = swish(h);
  else if(activation == "gelu")
    h = gelu(h);
  else
    ABORT("Activation function {} not supported in BERT masked LM", activation);

  // Scale 1 and bias 0 make this start out as a plain normalization. Both are parameters found by
  // name, so renaming them would detach them from the values in saved models.
  NodePtr gamma = graph->param(prefix_ + "_ff_ln_scale", {1, dimModel}, inits::fromValue(1.f));
  NodePtr beta = graph->param(prefix_ + "_ff_ln_bias", {1, dimModel}, inits::fromValue(0.f));
  h = layerNorm(h, gamma, beta, 1e-9f);

  // The output weight is the parameter Wemb, transposed, so dimModel must equal its embedding
  // width and dimVoc its number of rows.
  auto output =
      Accumulator<MLPFactory>()
          .appendLayer(
              Accumulator<OutputFactory>("prefix", prefix_ + "_ff_logit_l2", "dim", dimVoc).tieTransposed("Wemb"))
          .construct(graph);
  NodePtr logits = output->applyAsLogits(h).getLogits();

  auto state = newShared<ClassifierState>();
  state->setLogProbs(logits);
  // The labels come from the saved list because masking has overwritten the sub-batch's own words.
  state->setTargetWords(bertBatch->maskedWords());
  return state;
}

std::vector<std::shared_ptr<ClassifierState>> BertEncoderClassifier::apply(std::shared_ptr<ExpressionGraph> graph,
                                                                           std::shared_ptr<data::CorpusBatch> batch,
                                                                           bool clearGraph) {
  const auto type = options_->get<std::string>("type");
  const int dimTypeVocab = options_->get<int>("bert-type-vocab-size");
  std::shared_ptr<data::CorpusBatch> bertBatch;
  if(type == "bert") {
    const float fraction = options_->get<float>("bert-masking-fraction", 0.15f);
    const auto clsSymbol = options_->get<std::string>("bert-class-symbol");
    const auto sepSymbol = options_->get<std::string>("bert-sep-symbol");
    const auto maskSymbol = options_->get<std::string>("bert-mask-symbol");
    // The engine is a member, so successive batches continue one random sequence instead of
    // repeating the same choices.
    bertBatch = newShared<data::BertBatch>(batch, engine, fraction, maskSymbol, sepSymbol, clsSymbol, dimTypeVocab);
  } else if(type == "bert-classifier") {
    const auto clsSymbol = options_->get<std::string>("bert-class-symbol");
    const auto sepSymbol = options_->get<std::string>("bert-sep-symbol");
    bertBatch = newShared<data::BertBatch>(batch, sepSymbol, clsSymbol, dimTypeVocab);
  } else {
    ABORT("Unknown BERT-style model: {}", type);
  }
  // The base class gets the wrapped batch, not the original, so that the casts to BertBatch in the
  // encoder and the masked-word predictor succeed.
  return EncoderClassifier::apply(graph, bertBatch, clearGraph);
}

}  // namespace tavrin
