// Fuzz target: a recurrent s2s model folder (see model_input.h for the input), built for
// translation and run for a start state and two steps over a one-sentence batch. Parameters the
// weights do not hold are drawn at random when no weights are given, and refused when some
// are. A fatal check or an exception of the YAML reader is the answer to a bad folder; anything
// else that stops the run is a finding.
#include <yaml-cpp/exceptions.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/models/model_factory.h"
#include "tavrin/models/states.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"
#include "tests/tavrin/models/fuzz/model_input.h"

namespace {

const std::vector<qn::fuzz::SizeCap> kCaps = {
    {"dim-emb", 16},     {"dim-rnn", 16},          {"dim-vocabs", 64},          {"enc-depth", 3},
    {"enc-cell-depth", 3}, {"dec-depth", 3},       {"dec-cell-base-depth", 3}, {"dec-cell-high-depth", 3},
    {"ulr-dim-emb", 16}, {"lemma-dim-emb", 16}};

std::shared_ptr<tavrin::Options> baseOptions() {
  auto o = std::make_shared<tavrin::Options>();
  o->set("type", std::string("s2s"), "dim-emb", 4, "dim-rnn", 3, "dim-vocabs", std::vector<int>{10, 10}, "vocabs",
         std::vector<std::string>{"src.spm", "trg.spm"});
  o->set("enc-type", std::string("bidirectional"), "enc-cell", std::string("gru"), "enc-depth", 1, "enc-cell-depth", 1,
         "dec-cell", std::string("gru"), "dec-depth", std::size_t{1}, "dec-cell-base-depth", std::size_t{2},
         "dec-cell-high-depth", std::size_t{1});
  o->set("skip", false, "layer-normalization", false, "tied-embeddings", false, "tied-embeddings-src", false,
         "tied-embeddings-all", false, "inference", true, "skip-cost", false, "max-length", 20);
  return o;
}

std::shared_ptr<tavrin::data::CorpusBatch> oneSentence(std::uint32_t sourceVocab) {
  const std::vector<std::uint32_t> ids{1 % sourceVocab, 2 % sourceVocab, 0};
  auto sub = std::make_shared<tavrin::data::SubBatch>(1, ids.size(), nullptr);
  for(std::size_t k = 0; k < ids.size(); ++k) {
    sub->wordIds()[sub->indexOf(0, k)] = tavrin::Word::fromWordIndex(ids[k]);
    sub->mask()[sub->indexOf(0, k)] = 1.f;
  }
  sub->setWords(ids.size());
  return std::make_shared<tavrin::data::CorpusBatch>(std::vector<std::shared_ptr<tavrin::data::SubBatch>>{sub});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  try {
    auto options = baseOptions();
    qn::fuzz::ModelInput input;
    if(!input.read(data, size, *options, kCaps) || options->get<std::string>("type") != "s2s")
      return 0;
    const auto vocabs = options->get<std::vector<int>>("dim-vocabs");
    if(vocabs.size() != 2 || vocabs[0] <= 0 || vocabs[1] <= 0)
      return 0;  // the vocabularies' sizes come from their files, not from the model
    auto model = std::dynamic_pointer_cast<tavrin::IEncoderDecoder>(
        tavrin::models::createModelFromOptions(options, tavrin::models::usage::translation));
    if(!model)
      __builtin_trap();
    auto graph = std::make_shared<tavrin::ExpressionGraph>(true);
    graph->setDevice({0, tavrin::DeviceType::cpu});
    graph->reserveWorkspaceMB(16);
    model->load(graph, input.items, /*markReloaded=*/!input.items.empty());
    auto state = model->startState(graph, oneSentence(static_cast<std::uint32_t>(vocabs[0])));
    state = model->step(graph, state, {}, {}, {0}, 1);
    graph->forward();
    const tavrin::Words next{tavrin::Word::fromWordIndex(1 % static_cast<std::uint32_t>(vocabs[1]))};
    state = model->step(graph, state, {0}, next, {0}, 1);
    graph->forward();
  } catch(const tavrin::TavrinRuntimeException&) {
  } catch(const YAML::Exception&) {
  }
  return 0;
}
