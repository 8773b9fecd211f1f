/*
 * Turns a model type name and a usage into a built model object. Control runs from the type
 * through a dispatch by name to factories that hold descriptions of child parts; constructing such
 * a factory creates the model first, then completes the options of its children and builds and
 * attaches them in the order they were appended. A child takes from its parent whatever it does
 * not set itself, so a branch that rewrites "type" also decides what its children become, while
 * "original-type" keeps the requested name for later readers. Models are built here with a null
 * graph, and the real one arrives with later calls. For translation the result is wrapped in a
 * stepwise model.
 */
#include "tavrin/models/model_factory.h"

#include <string>

#include "tavrin/common/logging.h"
#include "tavrin/common/new_shared.h"
#include "tavrin/models/bert.h"
#include "tavrin/models/pooler.h"
#include "tavrin/models/legacy.h"
#include "tavrin/models/s2s.h"
#include "tavrin/models/stepwise.h"
#include "tavrin/models/transformer.h"

namespace tavrin::models {

namespace {

// Compares whole strings, so "s2s" does not match "multi-s2s"; an empty list gives false.
bool isOneOf(const std::string& text, std::initializer_list<const char*> names) {
  for(const char* name : names)
    if(text == name)
      return true;
  return false;
}

}  // namespace

// The type may be the encoder's own or one merged in from the parent model's options, so the merge
// has to come before this call. An unlisted name is fatal; no null pointer is returned for it.
std::shared_ptr<EncoderBase> EncoderFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  const auto type = opt<std::string>("type");
  if(type == "s2s")
    return newShared<EncoderS2S>(graph, options_);
  if(type == "laser" || type == "laser-sim")
    return newShared<EncoderLaser>(graph, options_);
  if(type == "transformer")
    return newShared<EncoderTransformer>(graph, options_);
  if(type == "bert-encoder")
    return newShared<BertEncoder>(graph, options_);
  ABORT("Unknown encoder type");
}

// Knows fewer names than the encoder side: a parent type such as "laser" can be inherited by an
// encoder but is fatal for a decoder.
std::shared_ptr<DecoderBase> DecoderFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  const auto type = opt<std::string>("type");
  if(type == "s2s")
    return newShared<DecoderS2S>(graph, options_);
  if(type == "transformer")
    return newShared<DecoderTransformer>(graph, options_);
  ABORT("Unknown decoder type");
}

// The returned copy is taken after the push, so it already holds the new encoder. Callers may
// therefore chain on the result, or drop it and go on with the named factory, as the multi-source
// branch below does.
Accumulator<EncoderDecoderFactory> EncoderDecoderFactory::appendEncoder(Accumulator<EncoderFactory> enc) {
  encoderFactories_.push_back(enc);
  return Accumulator<EncoderDecoderFactory>(*this);
}

Accumulator<EncoderDecoderFactory> EncoderDecoderFactory::appendDecoder(Accumulator<DecoderFactory> dec) {
  decoderFactories_.push_back(dec);
  return Accumulator<EncoderDecoderFactory>(*this);
}

// The factory's own "type" picks only the model class; names other than the two tested here give
// the plain EncoderDecoder. The layer kinds come from the children's types.
std::shared_ptr<IModel> EncoderDecoderFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  const auto type = opt<std::string>("type");
  std::shared_ptr<EncoderDecoder> encdec;
  if(type == "tolvar")
    encdec = newShared<Tolvar>(graph, options_);
  else if(type == "corlath")
    encdec = newShared<Corlath>(graph, options_);
  else
    encdec = newShared<EncoderDecoder>(graph, options_);
  for(auto& ef : encoderFactories_) {
    // Has to run before construct, which reads "type". A description with its own "type" keeps it;
    // one without, such as the language model's decoder, gets the model's.
    ef.mergeOptions(options_);
    encdec->addEncoder(ef.construct(graph));
  }
  for(auto& df : decoderFactories_) {
    df.mergeOptions(options_);
    encdec->addDecoder(df.construct(graph));
  }
  return encdec;
}

std::shared_ptr<ClassifierBase> ClassifierFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  const auto type = opt<std::string>("type");
  if(type == "bert-masked-lm")
    return newShared<BertMaskedLM>(graph, options_);
  if(type == "bert-classifier")
    return newShared<BertClassifier>(graph, options_);
  ABORT("Unknown classifier type");
}

Accumulator<EncoderClassifierFactory> EncoderClassifierFactory::appendEncoder(Accumulator<EncoderFactory> enc) {
  encoderFactories_.push_back(enc);
  return Accumulator<EncoderClassifierFactory>(*this);
}

Accumulator<EncoderClassifierFactory> EncoderClassifierFactory::appendClassifier(Accumulator<ClassifierFactory> cls) {
  classifierFactories_.push_back(cls);
  return Accumulator<EncoderClassifierFactory>(*this);
}

// Encoders are added before classifiers, and both keep their append order. Only the two BERT names
// select the BERT model class; the children are completed from this factory's options just before
// they are built.
std::shared_ptr<IModel> EncoderClassifierFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  const auto type = opt<std::string>("type");
  std::shared_ptr<EncoderClassifier> model;
  if(type == "bert" || type == "bert-classifier")
    model = newShared<BertEncoderClassifier>(options_);
  else
    model = newShared<EncoderClassifier>(options_);
  for(auto& ef : encoderFactories_) {
    ef.mergeOptions(options_);
    model->addEncoder(ef.construct(graph));
  }
  for(auto& cf : classifierFactories_) {
    cf.mergeOptions(options_);
    model->addClassifier(cf.construct(graph));
  }
  return model;
}

namespace {

// Poolers get a null graph here; the graph they work in is handed to their apply call.
std::shared_ptr<PoolerBase> newPooler(std::shared_ptr<Options> options) {
  const auto type = options->get<std::string>("type");
  if(type == "max-pooler")
    return newShared<MaxPooler>(nullptr, options);
  if(type == "slice-pooler")
    return newShared<SlicePooler>(nullptr, options);
  if(type == "sim-pooler")
    return newShared<SimPooler>(nullptr, options);
  ABORT("Unknown pooler type: {}", type);
}

// Sentence embedding and similarity: one encoder per input field over the model type's encoder,
// and the pooler the inputs call for.
std::shared_ptr<IModel> createEmbedder(const std::string& type, int useCode, std::shared_ptr<Options> options) {
  // Only the first entry is used: every input field of an embedder gets the same vocabulary size,
  // whatever the later entries say. The number of entries still matters for ranking, where it sets
  // the number of inputs.
  const auto dimVocabs = options->get<std::vector<int>>("dim-vocabs");
  ABORT_IF(dimVocabs.empty(), "Option 'dim-vocabs' has no entry for the embedder");
  const int dimVocab = dimVocabs[0];
  const bool similarity = options->get<bool>("compute-similarity", false);
  // Similarity wins over ranking when both options are set, so the model then has two inputs
  // however many vocabularies are listed.
  const bool rank = !similarity && options->hasAndNotEmpty("train-embedder-rank");
  std::size_t inputs = 1;
  if(similarity)
    inputs = 2;
  else if(rank)
    inputs = dimVocabs.size();

  // "original-type" has to be stored because the pooler's options get another "type" further down,
  // and SimPooler chooses its pooling by the model type. Example: ranking with dim-vocabs {32000,
  // 32000, 32000} gives inputs = 3, three "sequence" entries and three sizes of 32000.
  auto modelOptions = options->cloneWith("usage", useCode, "original-type", type, "input-types",
                                         std::vector<std::string>(inputs, "sequence"), "dim-vocabs",
                                         std::vector<int>(inputs, dimVocab));
  auto model = newShared<EncoderPooler>(modelOptions);
  if(rank)
    LOG(info, "Using {} input fields for embedder ranking training", inputs);
  // Each encoder gets its own clone that differs only in "index", the batch stream it reads.
  // "type" is still the model type here, so it must be a name EncoderFactory knows. The order of
  // adding is the order in which the pooler sees the encoder states.
  for(std::size_t i = 0; i < inputs; ++i)
    model->addEncoder(EncoderFactory(modelOptions->cloneWith("index", static_cast<int>(i))).construct(nullptr));
  // Two or more sentence vectors need SimPooler. A single encoder is pooled by maximum for "laser"
  // and by its first position otherwise.
  std::string pooler = "slice-pooler";
  if(similarity || rank)
    pooler = "sim-pooler";
  else if(type == "laser")
    pooler = "max-pooler";
  model->addPooler(newPooler(modelOptions->cloneWith("type", pooler)));
  return model;
}

// Both types share one encoder on stream 0. "bert" gets two heads, the masked-word head first and
// the next-sentence head second; "bert-classifier" gets a single head that keeps index 1 and sets
// no prefix of its own.
std::shared_ptr<IModel> createBert(const std::string& type, int useCode, std::shared_ptr<Options> options) {
  auto bert = Accumulator<EncoderClassifierFactory>()(options)("original-type", type)("usage", useCode);
  bert.appendEncoder(Accumulator<EncoderFactory>()("type", "bert-encoder")("index", 0));
  if(type == "bert")
    bert.appendClassifier(
        Accumulator<ClassifierFactory>()("prefix", "masked-lm")("type", "bert-masked-lm")("index", 0));
  if(type == "bert")
    bert.appendClassifier(
        Accumulator<ClassifierFactory>()("prefix", "next-sentence")("type", "bert-classifier")("index", 1));
  else
    bert.appendClassifier(Accumulator<ClassifierFactory>()("type", "bert-classifier")("index", 1));
  return bert.construct(nullptr);
}

}  // namespace

// The argument selects the branch, but the factories read "type" from the options, so the two must
// agree wherever a branch does not overwrite the option.
std::shared_ptr<IModel> createBaseModelByType(std::string type, usage use, std::shared_ptr<Options> options) {
  const int useCode = static_cast<int>(use);
  // The embedder arrangement comes first, whatever the type; the rank option is looked at for
  // every usage, so a malformed one is refused whatever is asked for.
  const bool rank = options->hasAndNotEmpty("train-embedder-rank");
  if(use == usage::embedding || rank)
    return createEmbedder(type, useCode, options);
  if(type == "bert" || type == "bert-classifier")
    return createBert(type, useCode, options);

  if(isOneOf(type, {"s2s", "tolvar", "corlath"})) {
    // "type" is left as it is in the clone, because the factory's construct needs "tolvar" or
    // "corlath" to pick the model class. The children therefore name "s2s" themselves.
    Accumulator<EncoderDecoderFactory> factory(
        EncoderDecoderFactory(options->cloneWith("usage", useCode, "original-type", type)));
    return factory.appendEncoder(Accumulator<EncoderFactory>()("type", "s2s"))
        .appendDecoder(Accumulator<DecoderFactory>()("type", "s2s"))
        .construct(nullptr);
  }

  // Mixed model: each child names its own layer kind, and the unchanged model type falls through
  // to the plain EncoderDecoder.
  if(type == "transformer_s2s") {
    return Accumulator<EncoderDecoderFactory>()(options)("usage", useCode)("original-type", "transformer_s2s")
        .appendEncoder(Accumulator<EncoderFactory>()("type", "transformer"))
        .appendDecoder(Accumulator<DecoderFactory>()("type", "s2s"))
        .construct(nullptr);
  }

  // A language model is a decoder without encoders. "type" becomes "s2s" so that the decoder
  // inherits a name DecoderFactory knows; "lm" itself would be fatal there.
  if(type == "lm") {
    const std::size_t index = options->has("index") ? options->get<std::size_t>("index") : 0;
    const auto dimVocabs = options->get<std::vector<int>>("dim-vocabs");
    ABORT_IF(dimVocabs.empty(), "Option 'dim-vocabs' has no entry for the language model");
    // The decoder looks up its vocabulary size by stream index, so the list must reach that index.
    // With index 2 and a first size of 32000 it becomes {32000, 32000, 32000}.
    std::vector<int> dims(index + 1, dimVocabs[0]);
    Accumulator<EncoderDecoderFactory> factory(
        EncoderDecoderFactory(options->cloneWith("usage", useCode, "type", std::string("s2s"), "original-type", type)));
    return factory.appendDecoder(Accumulator<DecoderFactory>()("index", index)("dim-vocabs", dims)).construct(nullptr);
  }
  // Built directly, without the factories, so no options are merged: both parts get clones of the
  // model's options with "type" set outright.
  if(type == "transformer") {
    auto newOptions = options->cloneWith("usage", useCode);
    auto res = newShared<EncoderDecoder>(nullptr, newOptions);
    res->addEncoder(newShared<EncoderTransformer>(nullptr, newOptions->cloneWith("type", std::string("transformer"))));
    res->addDecoder(newShared<DecoderTransformer>(nullptr, newOptions->cloneWith("type", std::string("transformer"))));
    return res;
  }

  // Same arrangement as "lm", with transformer layers: the decoder sets no type and inherits
  // "transformer" from the model.
  if(type == "lm-transformer") {
    const std::size_t index = options->has("index") ? options->get<std::size_t>("index") : 0;
    const auto dimVocabs = options->get<std::vector<int>>("dim-vocabs");
    ABORT_IF(dimVocabs.empty(), "Option 'dim-vocabs' has no entry for the language model");
    std::vector<int> dims(index + 1, dimVocabs[0]);
    return Accumulator<EncoderDecoderFactory>()(options)("usage", useCode)("type", "transformer")("original-type",
                                                                                                  "lm-transformer")
        .appendDecoder(Accumulator<DecoderFactory>()("index", index)("dim-vocabs", dims))
        .construct(nullptr);
  }

  if(isOneOf(type, {"multi-s2s", "shared-multi-s2s", "multi-transformer", "shared-multi-transformer"})) {
    const bool shared = type.compare(0, 7, "shared-") == 0;
    const char* layers = type.find("transformer") != std::string::npos ? "transformer" : "s2s";
    // The children below carry no type, so the layer kind is written into the model's options for
    // them to inherit.
    auto ms = Accumulator<EncoderDecoderFactory>()(options)("usage", useCode)("type", std::string(layers))(
        "original-type", type);
    for(std::size_t i = 0; i < 2; ++i) {
      // Equal prefixes make both encoders name their parameters alike, which is how the "shared-"
      // types share weights. The others use "encoder1" and "encoder2", while the stream indices
      // are 0 and 1 in either case.
      const std::string prefix = shared ? "encoder" : "encoder" + std::to_string(i + 1);
      ms.appendEncoder(Accumulator<EncoderFactory>()("prefix", prefix)("index", i));
    }
    // Streams 0 and 1 are the two sources, so the target is stream 2.
    ms.appendDecoder(Accumulator<DecoderFactory>()("index", std::size_t{2}));
    return ms.construct(nullptr);
  }

  ABORT("Unknown model type: {}", type);
}

// The base model is built before the usage is examined, so an unknown type is reported ahead of an
// unsupported usage. Usages other than translation, raw and embedding end in the fatal error at
// the bottom.
std::shared_ptr<IModel> createModelFromOptions(std::shared_ptr<Options> options, usage use) {
  const auto type = options->get<std::string>("type");
  auto baseModel = createBaseModelByType(type, use, options);
  if(use == usage::translation) {
    auto encdec = std::dynamic_pointer_cast<IEncoderDecoder>(baseModel);
    // Stepping needs a real encoder-decoder. BERT models fail this cast, and so does an embedder,
    // which the rank option can produce even when translation was asked for.
    ABORT_IF(!std::dynamic_pointer_cast<EncoderDecoder>(baseModel),
             "'usage' parameter 'translation' cannot be applied to model type: {}", type);
    std::shared_ptr<ILogProbStep> step;
    if(options->get<bool>("output-sampling", false))
      step = newShared<GumbelSoftmaxStep>();
    else
      step = newShared<LogSoftmaxStep>();
    return newShared<Stepwise>(encdec, step);
  }
  if(use == usage::raw || use == usage::embedding)
    return baseModel;
  ABORT("'Usage' parameter must be 'translation' or 'raw'");
}

}  // namespace tavrin::models
