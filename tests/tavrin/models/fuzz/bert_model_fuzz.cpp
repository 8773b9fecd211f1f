// Fuzz target: a BERT model folder (see model_input.h for the input), of type bert or
// bert-classifier, built over a one-sentence batch of a 24-word vocabulary and run: the masked
// words and sentence classes of the first, the classes of the second. Parameters the weights do
// not hold are drawn at random when no weights are given, and refused when some are. A fatal
// check or an exception of the YAML reader is the answer to a bad folder; anything else that
// stops the run is a finding.
#include <yaml-cpp/exceptions.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/models/bert.h"
#include "tavrin/models/model_factory.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"
#include "tests/tavrin/io/fuzz/scratch_file.h"
#include "tests/tavrin/models/fuzz/model_input.h"

namespace {

constexpr int kVocab = 24;

const std::vector<qn::fuzz::SizeCap> kCaps = {
    {"dim-emb", 32},       {"dim-vocabs", 64},           {"enc-depth", 3},   {"transformer-heads", 8},
    {"transformer-dim-ffn", 64}, {"transformer-ffn-depth", 3}, {"bert-type-vocab-size", 8},
    {"ulr-dim-emb", 16},   {"lemma-dim-emb", 16}};

// </s> 0, <unk> 1, [CLS] 2, [SEP] 3, [MASK] 4, then w5 ... w23.
std::shared_ptr<tavrin::Vocab> bertVocab() {
  std::string text = "</s>\n<unk>\n[CLS]\n[SEP]\n[MASK]\n";
  for(int i = 5; i < kVocab; ++i)
    text += "w" + std::to_string(i) + "\n";
  const qn::fuzz::ScratchFile file(".txt");
  auto vocab = std::make_shared<tavrin::Vocab>(std::make_shared<tavrin::Options>(), 0);
  vocab->load(file.write(text.data(), text.size()));
  return vocab;
}

std::shared_ptr<tavrin::Options> baseOptions() {
  auto o = std::make_shared<tavrin::Options>();
  o->set("type", std::string("bert"), "dim-emb", 8, "dim-vocabs", std::vector<int>{kVocab, 2}, "vocabs",
         std::vector<std::string>{"vocab.txt", "classes.txt"}, "enc-depth", 1, "dec-depth", 1);
  o->set("transformer-heads", 2, "transformer-dim-ffn", 16, "transformer-ffn-depth", 2, "transformer-ffn-activation",
         std::string("swish"), "transformer-preprocess", std::string(""), "transformer-postprocess",
         std::string("dan"), "transformer-postprocess-emb", std::string("d"));
  o->set("transformer-postprocess-top", std::string(""), "transformer-no-projection", false,
         "transformer-decoder-autoreg", std::string("self-attention"), "transformer-dim-aan", 8,
         "transformer-aan-depth", 2, "transformer-aan-activation", std::string("swish"), "transformer-aan-nogate",
         false);
  o->set("dec-cell", std::string("ssru"), "layer-normalization", false, "tied-embeddings", false,
         "tied-embeddings-src", false, "tied-embeddings-all", true, "inference", false, "max-length", 12);
  o->set("transformer-dropout", 0.f, "transformer-dropout-attention", 0.f, "transformer-dropout-ffn", 0.f,
         "bert-type-vocab-size", 2, "bert-class-symbol", std::string("[CLS]"), "bert-sep-symbol",
         std::string("[SEP]"), "bert-mask-symbol", std::string("[MASK]"), "bert-masking-fraction", 0.5f);
  return o;
}

// [CLS] w5 w6 [SEP] w7 [SEP], and its class.
std::shared_ptr<tavrin::data::CorpusBatch> oneSentence(const std::shared_ptr<tavrin::Vocab>& vocab) {
  const std::vector<std::uint32_t> ids{2, 5, 6, 3, 7, 3};
  auto words = std::make_shared<tavrin::data::SubBatch>(1, ids.size(), vocab);
  for(std::size_t k = 0; k < ids.size(); ++k) {
    words->wordIds()[words->indexOf(0, k)] = tavrin::Word::fromWordIndex(ids[k]);
    words->mask()[words->indexOf(0, k)] = 1.f;
  }
  words->setWords(ids.size());
  auto label = std::make_shared<tavrin::data::SubBatch>(1, 1, nullptr);
  label->wordIds()[0] = tavrin::Word::fromWordIndex(1);
  label->mask()[0] = 1.f;
  label->setWords(1);
  return std::make_shared<tavrin::data::CorpusBatch>(
      std::vector<std::shared_ptr<tavrin::data::SubBatch>>{words, label});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  static const auto vocab = bertVocab();
  try {
    auto options = baseOptions();
    qn::fuzz::ModelInput input;
    if(!input.read(data, size, *options, kCaps))
      return 0;
    const auto type = options->get<std::string>("type");
    if(type != "bert" && type != "bert-classifier")
      return 0;
    const auto vocabs = options->get<std::vector<int>>("dim-vocabs");
    if(vocabs.empty() || vocabs[0] != kVocab)
      return 0;  // the vocabulary's size comes from its file, not from the model
    auto model = std::dynamic_pointer_cast<tavrin::EncoderClassifier>(
        tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
    if(!model)
      __builtin_trap();
    auto graph = std::make_shared<tavrin::ExpressionGraph>(false);
    graph->setDevice({0, tavrin::DeviceType::cpu});
    graph->reserveWorkspaceMB(16);
    // What the classifier's load does with a file's items (mapping is for inference only).
    if(!input.items.empty())
      graph->load(input.items, /*markReloaded=*/true);
    model->apply(graph, oneSentence(vocab));
    graph->forward();
  } catch(const tavrin::TavrinRuntimeException&) {
  } catch(const YAML::Exception&) {
  }
  return 0;
}
